#pragma once
// Typed subscriptions: each message is decoded into the handler's payload
// type before the handler sees it (qnats/payload.h has the rule). A message
// that does not decode is logged with the subscribed pattern and dropped.
//
//   qnats::PayloadRegistrar reg(nc);
//   reg.AddPayload<ds::Ptr<Heartbeat>>(agents->AgentHeartbeatUpdate(), onHeartbeat)
//      .AddQueuePayload<ds::Bytes>(own->APIAgentRead(), "tulmar", onReadAgent);
//   if (reg.err) return reg.err;
//
// Payload types: ds::Bytes (raw), std::string (text), ds::Ptr<R> or
// std::optional<T> (by reference: null gives none), or any described value.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "helpers/res.h"
#include "log/log.h"
#include "qnats/nats_helper.h"
#include "qnats/payload.h"

namespace tulmar::qnats {

// (message subject, reply subject or empty, decoded payload). The message
// subject is the concrete one, also under a wildcard subscription.
template <class T>
using PayloadHandler =
    std::function<void(const std::string& subject, const std::string& reply, T value)>;

// The answer to a message that did not decode, for a caller that waits for
// one (an API call): called with the message's reply subject and the
// decoding error (a gzip payload past the bound carries
// InflateBoundExceeded). Empty: the message is only logged and dropped.
using Refusal = std::function<void(const std::string& reply, const helpers::Error& err)>;

namespace detail {
template <class T>
MsgHandler decodingHandler(std::string pattern, PayloadHandler<T> handler, Refusal refuse = {}) {
  return [pattern = std::move(pattern), handler = std::move(handler), refuse = std::move(refuse)](const Msg& m) {
    auto value = decodePayload<T>(m.Data);
    if (!value.ok()) {
      // The pattern, not the concrete subject: its tokens are the sender's.
      // Decoder and gzip errors quote no input.
      const std::string type = payloadTypeName<T>();
      log::Error("could not unmarshal JSON for subject {} into type {}: {}", pattern, type,
                 value.err());
      if (refuse && !m.Reply.empty()) refuse(m.Reply, value.err());
      return;
    }
    handler(m.Subject, m.Reply, std::move(value).value());
  };
}
}  // namespace detail

// Logs "subscribed to: %s" at debug level, then subscribes.
template <class T>
helpers::Res<std::shared_ptr<Subscription>> SubscribePayload(
    NatsHelper& nc, const std::string& subject, std::type_identity_t<PayloadHandler<T>> handler) {
  log::Debug("subscribed to: {}", subject);
  return nc.Subscribe(subject, detail::decodingHandler<T>(subject, std::move(handler)));
}

template <class T>
helpers::Res<std::shared_ptr<Subscription>> QueueSubscribePayload(
    NatsHelper& nc, const std::string& subject, const std::string& queue,
    std::type_identity_t<PayloadHandler<T>> handler, Refusal refuse = {}) {
  log::Debug("subscribed to: {}", subject);
  return nc.QueueSubscribe(subject, queue, detail::decodingHandler<T>(subject, std::move(handler), std::move(refuse)));
}

// As QueueSubscribePayload, read synchronously by `server`, which runs the
// handler on threads of its own.
template <class T>
helpers::Res<std::shared_ptr<Subscription>> ServedQueueSubscribePayload(
    NatsHelper& nc, const std::string& subject, const std::string& queue, MsgServer& server,
    std::type_identity_t<PayloadHandler<T>> handler, Refusal refuse = {}) {
  log::Debug("subscribed to: {}", subject);
  auto sub = nc.QueueSubscribeSync(subject, queue);
  if (!sub.ok()) return sub.err();
  return server.Serve(std::move(sub).value(),
                      [subject, decode = detail::decodingHandler<T>(subject, std::move(handler), std::move(refuse))](
                          const Msg& m) { Deliver(decode, m, subject); });
}

// Collects typed subscriptions. After the first failure every later
// registration is skipped and `err` keeps that failure; the subscriptions
// made before it stay active. Used by one thread.
struct PayloadRegistrar {
  NatsHelper* nc;
  std::vector<std::shared_ptr<Subscription>> subs;
  helpers::Error err;

  explicit PayloadRegistrar(NatsHelper& helper) : nc(&helper) {}

  template <class T>
  PayloadRegistrar& AddPayload(const std::string& subject,
                               std::type_identity_t<PayloadHandler<T>> handler) {
    if (err) return *this;
    return keep(SubscribePayload<T>(*nc, subject, std::move(handler)));
  }

  template <class T>
  PayloadRegistrar& AddQueuePayload(const std::string& subject, const std::string& queue,
                                    std::type_identity_t<PayloadHandler<T>> handler, Refusal refuse = {}) {
    if (err) return *this;
    return keep(QueueSubscribePayload<T>(*nc, subject, queue, std::move(handler), std::move(refuse)));
  }

  template <class T>
  PayloadRegistrar& AddServedQueuePayload(const std::string& subject, const std::string& queue,
                                          MsgServer& server,
                                          std::type_identity_t<PayloadHandler<T>> handler, Refusal refuse = {}) {
    if (err) return *this;
    return keep(ServedQueueSubscribePayload<T>(*nc, subject, queue, server, std::move(handler), std::move(refuse)));
  }

 private:
  PayloadRegistrar& keep(helpers::Res<std::shared_ptr<Subscription>> sub) {
    if (!sub.ok()) {
      err = sub.err();
    } else {
      subs.push_back(std::move(sub).value());
    }
    return *this;
  }
};

}  // namespace tulmar::qnats
