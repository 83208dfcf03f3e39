#pragma once
// NatsHelper: everything the server does on the bus goes through this
// interface. Its implementation is NatsWrapper (qnats/nats_wrapper.h); tests
// may put their own in its place.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/duration.h"
#include "helpers/res.h"
#include "qnats/payload.h"

namespace tulmar::qnats {

// A message as the client delivers it. Headers are never used.
struct Msg {
  std::string Subject;
  std::string Reply;  // empty when the sender expects no reply
  std::string Data;   // the payload bytes
};

// Counters of the connection.
struct Statistics {
  uint64_t InMsgs = 0;
  uint64_t OutMsgs = 0;
  uint64_t InBytes = 0;
  uint64_t OutBytes = 0;
  uint64_t Reconnects = 0;
};

// A subscription of the client.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // The subject as subscribed (wildcards included).
  virtual const std::string& Subject() const = 0;
  // Ends the subscription; the client's error, if any (also when it has
  // ended already).
  virtual helpers::Error Unsubscribe() = 0;
  // Lets at most `msgs` messages and `bytes` bytes wait for the handler; the
  // client drops what comes beyond (slow consumer) and counts it in
  // Dropped. Subscriptions that queue nothing of their own accept and
  // ignore it.
  virtual helpers::Error SetPendingLimits(int /*msgs*/, int /*bytes*/) { return {}; }
  // Messages the client dropped for this subscription so far.
  virtual int64_t Dropped() { return 0; }
  // Ends the subscription at the bus server at once (a queue group's other
  // members take what comes next) but lets the handler finish every message
  // already received; WaitDrained waits for that, at most `timeout`.
  // Without a client queue of its own this is Unsubscribe.
  virtual helpers::Error Drain() { return Unsubscribe(); }
  virtual helpers::Error WaitDrained(helpers::Duration /*timeout*/) { return {}; }
};

// A synchronous subscription: messages wait in the client until taken.
class NatsSubHelper : public Subscription {
 public:
  // The next message, or the client's error when none arrives within
  // `timeout` (0 or less: only a message already queued).
  virtual helpers::Res<Msg> NextMsg(helpers::Duration timeout) = 0;
  // False once the subscription has ended: unsubscribed, drained to its
  // last message, or its connection closed.
  virtual bool Valid() = 0;
  // Messages waiting in the client to be taken.
  virtual int Pending() = 0;
};

// Runs on the subscription's own delivery thread, one message after another.
using MsgHandler = std::function<void(const Msg&)>;

// Runs `handler` for `m` under the delivery's one catch-all
// (log/catch_all.h), whose line names the handler when it named itself
// (log::HandlerName), else the subscribed `pattern`.
void Deliver(const MsgHandler& handler, const Msg& m, const std::string& pattern);

// Reads synchronous subscriptions on threads of its own and runs a handler
// for each message (tulmar's call pool).
class MsgServer {
 public:
  virtual ~MsgServer() = default;
  // Serves `sub` until it ends; the handle ends it as `sub` would.
  virtual std::shared_ptr<Subscription> Serve(std::shared_ptr<NatsSubHelper> sub, MsgHandler handler) = 0;
};

// Where Request puts the reply: a raw message (stored undecoded) or a value
// decoded from the reply's JSON. Holds a pointer; used only as a parameter.
class ReplyTarget {
 public:
  ReplyTarget(Msg* raw) : raw_(raw) {}  // NOLINT: implicit, like Go's interface{}
  template <class T>
  requires(!std::is_same_v<T, Msg> && !std::is_const_v<T>) ReplyTarget(T* value)  // NOLINT
      : value_(value), decode_([](std::string_view data, void* v) {
          return ds::UnmarshalInto(data, *static_cast<T*>(v));
        }) {}

  Msg* raw() const { return raw_; }
  helpers::Error Decode(std::string_view data) const { return decode_(data, value_); }

 private:
  Msg* raw_ = nullptr;
  void* value_ = nullptr;
  helpers::Error (*decode_)(std::string_view, void*) = nullptr;
};

class NatsHelper {
 public:
  virtual ~NatsHelper() = default;

  // Closes the connection. Async subscriptions end with it.
  virtual void Close() = 0;
  // Waits at most 10 s until the server has confirmed everything published.
  virtual helpers::Error Flush() = 0;
  // As Flush, waiting at most `timeout` (at least a millisecond).
  virtual helpers::Error FlushWithin(helpers::Duration timeout) = 0;
  // A connection with the same settings that holds publishes in its buffer
  // until Flush (or until the buffer is full), for sending many messages at
  // once; this one where there is none.
  virtual NatsHelper& Burst() { return *this; }
  virtual bool IsConnected() = 0;
  // The largest payload in bytes the server accepts.
  virtual int64_t MaxPayload() = 0;
  // A fresh inbox in the client's default form "_INBOX.<nuid>" (the
  // configured prefix is not used).
  virtual std::string NewRespInbox() = 0;
  // Subscriptions made through this helper that have not ended.
  virtual int NumSubscriptions() = 0;
  // Encodes the payload (an encoding error fails the call before anything is
  // sent) and publishes it without reply subject. Every publish and request
  // follows FitPayload (qnats/fit_payload.h): past MaxPayload the bytes go
  // gzip-compressed, and what does not fit so is refused with
  // PayloadTooLarge.
  virtual helpers::Error Publish(const std::string& subject, const Payload& payload) = 0;
  // As Publish, with the encoded bytes gzip-compressed.
  virtual helpers::Error PublishGzip(const std::string& subject, const Payload& payload) = 0;
  // As Publish, with a reply subject.
  virtual helpers::Error PublishRequest(const std::string& subject, const std::string& reply,
                                        const Payload& payload) = 0;
  // Each message goes to one member of the queue group. The subscription
  // lasts until it is unsubscribed or the connection closes, whether or not
  // the handle is kept.
  virtual helpers::Res<std::shared_ptr<Subscription>> QueueSubscribe(const std::string& subject,
                                                                     const std::string& queue,
                                                                     MsgHandler handler) = 0;
  // Publishes `payload` on `subject` with reply subject `reply` and waits at
  // most `timeout` for one reply on a private synchronous subscription,
  // removed again on every way out. A gzip reply is decompressed, an empty
  // one leaves `out` unchanged, a raw-message `out` gets the message as is.
  virtual helpers::Error Request(const std::string& subject, const Payload& payload,
                                 const ReplyTarget& out, const std::string& reply,
                                 helpers::Duration timeout) = 0;
  // The server addresses the client knows.
  virtual std::vector<std::string> Servers() = 0;
  virtual Statistics Stats() = 0;
  // Synchronous subscription; ends when unsubscribed or when the last handle
  // goes away.
  virtual helpers::Res<std::shared_ptr<NatsSubHelper>> SubSync(const std::string& subject) = 0;
  // As SubSync, but at most `n` messages wait; the client drops the rest.
  virtual helpers::Res<std::shared_ptr<NatsSubHelper>> SubSyncWithBuffer(const std::string& subject,
                                                                         int n) = 0;
  // Plain subscription; lasts as QueueSubscribe's does.
  virtual helpers::Res<std::shared_ptr<Subscription>> Subscribe(const std::string& subject,
                                                                MsgHandler handler) = 0;
  // The client's synchronous subscription (the same kind SubSync gives).
  virtual helpers::Res<std::shared_ptr<NatsSubHelper>> SubscribeSync(
      const std::string& subject) = 0;
  // A synchronous member of the queue group: each message goes to one
  // member; ends as SubSync's does.
  virtual helpers::Res<std::shared_ptr<NatsSubHelper>> QueueSubscribeSync(const std::string& subject,
                                                                          const std::string& queue) = 0;
};

}  // namespace tulmar::qnats
