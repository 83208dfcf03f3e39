#pragma once
// The bus connection on the NATS C client: the client settings made from the
// bus options, the connect call and NatsWrapper, the one NatsHelper the
// server uses.
//
//   auto opts = qnats::ClientOpts(timeout, reconnect, ping, "", "", "", token,
//                                 "tulmar", false, 2);
//   if (!opts.ok()) return opts.err();
//   auto nc = qnats::Connect("nats://127.0.0.1:4222", *opts);

#include <memory>
#include <string>
#include <string_view>

#include "helpers/duration.h"
#include "helpers/res.h"
#include "qnats/nats_helper.h"

namespace tulmar::qnats {

class NatsWrapper;

// The client settings; movable, not copyable.
class ClientOptions {
 public:
  struct Impl;  // the client's settings object; defined in the source

  ClientOptions();
  explicit ClientOptions(std::shared_ptr<Impl> impl);
  ~ClientOptions();
  ClientOptions(ClientOptions&&) noexcept;
  ClientOptions& operator=(ClientOptions&&) noexcept;

  // The client name given to the server (also logged at start-up).
  const std::string& Name() const;

  Impl* impl() const { return impl_.get(); }
  // Shared with the connections made from it, which open their burst
  // connection from the same settings.
  const std::shared_ptr<Impl>& shared() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Settings, in this order: the name "<component>-<host>-<pid>" (or
// "<component>-<pid>" when the host name cannot be read); the CA file, the
// client certificate and key (both needed) and the insecure flag, each of
// which requires TLS; the token. Then the checks: a zero reconnect wait
// ("time between reconnects cannot be 0"), ping interval ("ping interval
// cannot be 0") or connect timeout ("connect timeout cannot be 0") returns
// that one error with the settings made so far. Then unlimited reconnects,
// the waits, the pings, the event loggers, the inbox prefix
// "_INBOX.zaruzivara", immediate sending of every publish, one delivery
// thread per subscription and requests that wait for their time-out when
// nobody serves the subject. A CA or certificate file that cannot be loaded
// is the client's error.
helpers::Res<ClientOptions> ClientOpts(helpers::Duration connect_timeout,
                                       helpers::Duration reconnect_wait,
                                       helpers::Duration ping_interval, const std::string& ca_file,
                                       const std::string& client_cert,
                                       const std::string& client_key, const std::string& token,
                                       const std::string& component_name, bool insecure_tls,
                                       int pings_outstanding);

// Connects to the comma-separated server list with the settings and logs
// "Connected to NATS: %s" with the masked address. The client's error is
// returned unchanged.
helpers::Res<std::shared_ptr<NatsWrapper>> Connect(std::string_view servers,
                                                   const ClientOptions& opts);

// The connection and its subscriptions. Safe for use from any thread; adds
// no lock on the publish and request paths. Closing it (or destroying it)
// ends every subscription, its burst connection's too.
class NatsWrapper final : public NatsHelper {
 public:
  ~NatsWrapper() override;
  NatsWrapper(const NatsWrapper&) = delete;
  NatsWrapper& operator=(const NatsWrapper&) = delete;

  void Close() override;
  helpers::Error Flush() override;
  helpers::Error FlushWithin(helpers::Duration timeout) override;
  // Opened on first use; while it cannot be opened, this connection.
  NatsHelper& Burst() override;
  bool IsConnected() override;
  int64_t MaxPayload() override;
  std::string NewRespInbox() override;
  int NumSubscriptions() override;
  helpers::Error Publish(const std::string& subject, const Payload& payload) override;
  helpers::Error PublishGzip(const std::string& subject, const Payload& payload) override;
  helpers::Error PublishRequest(const std::string& subject, const std::string& reply,
                                const Payload& payload) override;
  helpers::Res<std::shared_ptr<Subscription>> QueueSubscribe(const std::string& subject,
                                                             const std::string& queue,
                                                             MsgHandler handler) override;
  helpers::Error Request(const std::string& subject, const Payload& payload, const ReplyTarget& out,
                         const std::string& reply, helpers::Duration timeout) override;
  std::vector<std::string> Servers() override;
  Statistics Stats() override;
  helpers::Res<std::shared_ptr<NatsSubHelper>> SubSync(const std::string& subject) override;
  helpers::Res<std::shared_ptr<NatsSubHelper>> SubSyncWithBuffer(const std::string& subject,
                                                                 int n) override;
  helpers::Res<std::shared_ptr<Subscription>> Subscribe(const std::string& subject,
                                                        MsgHandler handler) override;
  helpers::Res<std::shared_ptr<NatsSubHelper>> SubscribeSync(const std::string& subject) override;
  helpers::Res<std::shared_ptr<NatsSubHelper>> QueueSubscribeSync(const std::string& subject,
                                                                  const std::string& queue) override;

  struct State;  // defined in the source

 private:
  friend helpers::Res<std::shared_ptr<NatsWrapper>> Connect(std::string_view, const ClientOptions&);
  explicit NatsWrapper(std::shared_ptr<State> state);

  helpers::Res<std::shared_ptr<Subscription>> subscribeAsync(const std::string& subject,
                                                             const std::string* queue,
                                                             MsgHandler handler);
  helpers::Res<std::shared_ptr<NatsSubHelper>> subscribeSync(const std::string& subject, const std::string* queue,
                                                             int limit);
  helpers::Error publish(const std::string& subject, const std::string* reply,
                         std::string_view data);

  std::shared_ptr<State> st_;
};

namespace detail {
// The client name for a component; an empty host gives "<component>-<pid>".
std::string clientName(std::string_view component, std::string_view host, long pid);
}  // namespace detail

}  // namespace tulmar::qnats
