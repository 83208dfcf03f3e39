/*
 * Puts the bus interface on top of the NATS C client, turning its statuses, messages and handles
 * into the program's own types. ClientOpts gathers settings, Connect opens a connection from them,
 * and each outgoing payload passes through one private publish that checks the subject and fits
 * the size. Async messages run from the client's delivery thread through onMsg to Deliver and the
 * handler; synchronous ones are taken by the caller. The connection, the subscription count and
 * the live async handles sit in one State, which subscriptions hold weakly. Close ends the burst
 * connection first, then its own, then waits for the delivery threads.
 */
#include "qnats/nats_wrapper.h"

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "helpers/excerpt.h"
#include "helpers/heap.h"
#include "helpers/hide_password.h"
#include "log/catch_all.h"
#include "log/log.h"
#include "qnats/fit_payload.h"
#include "qnats/subject.h"

namespace tulmar::qnats {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

// The client's detail text without the source position it puts in front
// ("(pub.c:130): Payload ..."): callers and API replies see only the words.
std::string_view withoutSourcePosition(std::string_view text) {
  // For "(pub.c:130): Payload", `end` is 10, `pos` is "pub.c:130" and the part after its last
  // colon is all digits, so the text from index 13 is returned. Text in parentheses without a
  // colon and digits at its end is left whole.
  if (!text.starts_with('(')) return text;
  const size_t end = text.find("): ");
  if (end == std::string_view::npos) return text;
  const std::string_view pos = text.substr(1, end - 1);
  const size_t colon = pos.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == pos.size()) return text;
  for (char c : pos.substr(colon + 1))
    if (c < '0' || c > '9') return text;
  return text.substr(end + 3);
}

// The client's error for a status, with the detail the client recorded for
// this thread when it belongs to the same status.
Error natsError(natsStatus s) {
  // The client keeps one last error per thread, so this must run on the thread of the failing
  // call, before another client call there fails.
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (last == s && text != nullptr && *text != '\0') return Error::New(std::string(withoutSourcePosition(text)));
  return Error::New(natsStatus_GetText(s));
}

// Whole milliseconds, rounded up so that a short positive wait still waits.
int64_t toMillis(Duration d) {
  // 1 ns gives 1 and 1,500,000 ns gives 2; zero and negative durations give 0.
  if (d.ns <= 0) return 0;
  return (d.ns + Duration::kMillisecond - 1) / Duration::kMillisecond;
}

// Grows the buffer fourfold while the client finds it too small: 256, 1024, 4096, 16384, 65536
// bytes. If that is not enough either, the result is empty, as for other errors.
std::string connectedUrl(natsConnection* nc) {
  std::string buf(256, '\0');
  for (;;) {
    natsStatus s = natsConnection_GetConnectedUrl(nc, buf.data(), buf.size());
    if (s == NATS_INSUFFICIENT_BUFFER && buf.size() < (1u << 16)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (s != NATS_OK) return {};
    // The client wrote a zero-terminated string; the unused tail of the buffer is cut off.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
  }
}

// The connection's last error as text; "<nil>" when there is none.
std::string lastErrorText(natsConnection* nc) {
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  if (s == NATS_OK) return "<nil>";
  if (text != nullptr && *text != '\0') return std::string(withoutSourcePosition(text));
  return natsStatus_GetText(s);
}

// Copies everything out, so the result does not depend on `m`, which stays the caller's to
// destroy. The length is asked for because a payload may contain zero bytes.
Msg toMsg(natsMsg* m) {
  Msg out;
  out.Subject = natsMsg_GetSubject(m);
  if (const char* r = natsMsg_GetReply(m)) out.Reply = r;
  if (const char* d = natsMsg_GetData(m)) out.Data.assign(d, natsMsg_GetDataLength(m));
  return out;
}

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

// Set while a subscription handler runs on its delivery thread.
thread_local bool tInDelivery = false;

// Delivery threads still running, so that closing can wait for them.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  // Async subscriptions whose completion callback is still to come, not handlers busy at this
  // moment.
  int running = 0;

  void add() {
    std::lock_guard lock(mu);
    ++running;
  }
  void done() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
  // Returns when the count is zero or `limit` has passed, without telling which.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return running == 0; });
  }
};

// What an async subscription's callbacks need; freed by the client's
// completion callback, after the last message has been handled.
struct Closure {
  MsgHandler handler;
  std::string subject;
  // Shared, so the counter is still there if the completion callback runs after the connection's
  // State has gone.
  std::shared_ptr<Pending> pending;
};

// The message is copied and destroyed before the handler starts, so a slow handler holds no client
// message. The flag lets Close, when a handler calls it, skip waiting for the very thread it runs
// on.
void onMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* c = static_cast<Closure*>(closure);
  Msg msg = toMsg(m);
  natsMsg_Destroy(m);
  tInDelivery = true;
  Deliver(c->handler, msg, c->subject);
  tInDelivery = false;
}

}  // namespace

// The handler runs in an inner block, so the LargeMessageScope has ended before memory is given
// back. The last test uses `|` and not `||`, so that TakeLargeBufferNote is called for each
// message, also when the size alone decides.
void Deliver(const MsgHandler& handler, const Msg& m, const std::string& pattern) {
  {
    helpers::LargeMessageScope scope(m.Data.size());
    // One bad message must not end the process.
    log::CatchAll([&] { handler(m); },
                [&] {
                  if (const std::string* name = log::HandlerName::Take())
                    return fmt::format("handler {} failed for subject {}", *name, helpers::Excerpt(m.Subject));
                  return fmt::format("handler for subject {} failed", pattern);
                });
  }
  // A large message (as sent, inflated or decoded) leaves large blocks
  // freed in this thread's heap: they go back to the kernel soon after.
  if ((m.Data.size() >= helpers::kLargeBuffer) | helpers::TakeLargeBufferNote()) helpers::ReleaseFreedMemorySoon();
}

namespace {

// `pending` is moved out before the closure is deleted, because done() has to come last: it may
// wake Close, and the handler with all it captured should be gone by then.
void onComplete(void* closure) {
  auto* c = static_cast<Closure*>(closure);
  std::shared_ptr<Pending> pending = std::move(c->pending);
  delete c;
  pending->done();
}

// Event loggers; addresses and error texts are masked.
void onDisconnected(natsConnection* nc, void*) {
  log::Warning("Disconnected from NATS: {}", helpers::HidePassword(lastErrorText(nc)));
}
void onReconnected(natsConnection* nc, void*) {
  log::Info("Reconnected to NATS: {}", helpers::HidePassword(connectedUrl(nc)));
}
void onClosed(natsConnection* nc, void*) {
  log::Warning("Closed connection to NATS: {} {}", helpers::HidePassword(connectedUrl(nc)),
               helpers::HidePassword(lastErrorText(nc)));
}
void onAsyncError(natsConnection*, natsSubscription* sub, natsStatus err, void*) {
  if (err == NATS_OK) return;
  // An error may concern the connection as a whole; `sub` is then null and "(none)" is logged.
  const char* subject = sub != nullptr ? natsSubscription_GetSubject(sub) : nullptr;
  log::Warning("NATS async error on subject {} {}", subject != nullptr ? subject : "(none)",
               natsStatus_GetText(err));
}

}  // namespace

// ---- settings ---------------------------------------------------------------

struct ClientOptions::Impl {
  // Owned here. Destroying a null settings object does nothing, so an Impl whose creation failed
  // needs no special case.
  natsOptions* opts = nullptr;
  std::string name;
  ~Impl() { natsOptions_Destroy(opts); }
};

ClientOptions::ClientOptions() = default;
ClientOptions::ClientOptions(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientOptions::~ClientOptions() = default;
ClientOptions::ClientOptions(ClientOptions&&) noexcept = default;
ClientOptions& ClientOptions::operator=(ClientOptions&&) noexcept = default;

const std::string& ClientOptions::Name() const {
  // A reference is returned, so the empty name for settings without an Impl needs static storage.
  static const std::string kEmpty;
  return impl_ ? impl_->name : kEmpty;
}

namespace detail {
// "agent", "node1" and 42 give "agent-node1-42"; with an empty host they give "agent-42".
std::string clientName(std::string_view component, std::string_view host, long pid) {
  if (host.empty()) return fmt::format("{}-{}", component, pid);
  return fmt::format("{}-{}-{}", component, host, pid);
}
}  // namespace detail

namespace {
std::string hostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return {};
  // gethostname need not terminate a name it had to cut, so the last byte is set by hand.
  buf[sizeof buf - 1] = '\0';
  return buf;
}
}  // namespace

// Name, TLS and token are applied before the durations are checked, so an unreadable certificate
// is reported ahead of a zero duration. An error can come together with partly filled settings:
// callers must look at the error first.
Res<ClientOptions> ClientOpts(Duration connect_timeout, Duration reconnect_wait,
                              Duration ping_interval, const std::string& ca_file,
                              const std::string& client_cert, const std::string& client_key,
                              const std::string& token, const std::string& component_name,
                              bool insecure_tls, int pings_outstanding) {
  auto impl = std::make_shared<ClientOptions::Impl>();
  natsStatus s = natsOptions_Create(&impl->opts);
  if (s != NATS_OK) return natsError(s);
  natsOptions* o = impl->opts;
  impl->name = detail::clientName(component_name, hostName(), static_cast<long>(::getpid()));
  // Every way out returns the settings made so far beside its error.
  auto finish = [&impl](Error err) {
    // Moves `impl` away, so nothing may use it after this call.
    return Res<ClientOptions>(ClientOptions(std::move(impl)), std::move(err));
  };

  // Converts the status right after its call, while the client's detail text still belongs to it.
  auto step = [](natsStatus st) { return st == NATS_OK ? Error() : natsError(st); };
  if (Error e = step(natsOptions_SetName(o, impl->name.c_str()))) return finish(e);
  if (!ca_file.empty()) {
    // Each of the TLS blocks switches secure mode on for itself, because it may be the only one
    // that applies.
    if (Error e = step(natsOptions_SetSecure(o, true))) return finish(e);
    if (Error e = step(natsOptions_LoadCATrustedCertificates(o, ca_file.c_str()))) return finish(e);
  }
  // A client certificate is of use only with its key, so with just one of the two given this step
  // is skipped.
  if (!client_cert.empty() && !client_key.empty()) {
    if (Error e = step(natsOptions_SetSecure(o, true))) return finish(e);
    if (Error e =
            step(natsOptions_LoadCertificatesChain(o, client_cert.c_str(), client_key.c_str())))
      return finish(e);
  }
  if (insecure_tls) {
    if (Error e = step(natsOptions_SetSecure(o, true))) return finish(e);
    if (Error e = step(natsOptions_SkipServerVerification(o, true))) return finish(e);
  }
  if (!token.empty()) {
    if (Error e = step(natsOptions_SetToken(o, token.c_str()))) return finish(e);
  }

  if (reconnect_wait.ns == 0) return finish(Error::New("time between reconnects cannot be 0"));
  if (ping_interval.ns == 0) return finish(Error::New("ping interval cannot be 0"));
  if (connect_timeout.ns == 0) return finish(Error::New("connect timeout cannot be 0"));

  // The calls run in the order written while the array is filled, and a failure does not stop the
  // later ones; the loop below reports the first that failed. A reconnect maximum of -1 means the
  // client keeps trying without end.
  const natsStatus rest[] = {
      natsOptions_SetMaxReconnect(o, -1),
      natsOptions_SetReconnectWait(o, toMillis(reconnect_wait)),
      natsOptions_SetTimeout(o, toMillis(connect_timeout)),
      natsOptions_SetPingInterval(o, toMillis(ping_interval)),
      natsOptions_SetMaxPingsOut(o, pings_outstanding),
      natsOptions_SetDisconnectedCB(o, onDisconnected, nullptr),
      natsOptions_SetReconnectedCB(o, onReconnected, nullptr),
      natsOptions_SetClosedCB(o, onClosed, nullptr),
      natsOptions_SetErrorHandler(o, onAsyncError, nullptr),
      natsOptions_SetCustomInboxPrefix(o, std::string(kInboxPrefix).c_str()),
      // Without it every publish waits for the client's flusher, which costs
      // a round trip on both legs of a request.
      natsOptions_SetSendAsap(o, true),
      // One delivery thread per subscription: a slow handler holds up only
      // its own subject.
      natsOptions_UseGlobalMessageDelivery(o, false),
      // A request nobody serves runs into its time-out instead of getting an
      // empty "no responders" reply.
      natsOptions_DisableNoResponders(o, true),
  };
  for (natsStatus st : rest)
    if (st != NATS_OK) return finish(natsError(st));
  return finish({});
}

// ---- connection -------------------------------------------------------------

struct NatsWrapper::State {
  natsConnection* nc = nullptr;
  // Sub handles that have not ended plus Request calls in progress.
  std::atomic<int> subs{0};
  // Set by Close and not cleared again: NumSubscriptions then gives 0 and Burst opens no new
  // connection.
  std::atomic<bool> closed{false};
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  // Async subscriptions live until unsubscribed or closed, like the client's.
  std::mutex mu;
  // Keyed by the handle's address, so that Sub::end finds its own entry. The entry owns the
  // handle, which keeps a subscription alive when the caller drops its copy.
  std::unordered_map<const void*, std::shared_ptr<Subscription>> live;
  // The settings this connection was made from, for its burst connection.
  std::shared_ptr<ClientOptions::Impl> opts;
  // Separate from `mu`, since Burst holds it during a whole connect, and subscribing should not
  // wait for that.
  std::mutex burstMu;
  // Its own State has no `opts`, so calling Burst on the burst connection returns that connection
  // itself.
  std::shared_ptr<NatsWrapper> burst;
};

namespace {

// Serves both kinds of subscription; `async_` marks those that are also in the live set. State is
// held weakly because the live set owns async handles: a strong pointer back would form a cycle
// that keeps both alive.
class Sub final : public NatsSubHelper {
 public:
  Sub(natsSubscription* sub, std::string subject, std::weak_ptr<NatsWrapper::State> st, bool async)
      : sub_(sub), subject_(std::move(subject)), st_(std::move(st)), async_(async) {}
  ~Sub() override {
    // A handle still in the live set cannot be destroyed, so there is no entry to remove here,
    // only the count to lower.
    end(false);
    natsSubscription_Destroy(sub_);  // also unsubscribes a subscription still active
  }

  const std::string& Subject() const override { return subject_; }

  Error Unsubscribe() override {
    // end runs whatever the client answers, so a subscription that had already ended leaves the
    // count as well. The caller must hold its own reference during the call, as end lets go of the
    // live set's.
    natsStatus s = natsSubscription_Unsubscribe(sub_);
    end(true);
    return s == NATS_OK ? Error() : natsError(s);
  }

  Error Drain() override {
    // The count stays as it is, because received messages are still to be handled; WaitDrained,
    // Unsubscribe or the destructor lowers it.
    natsStatus s = natsSubscription_Drain(sub_);
    return s == NATS_OK ? Error() : natsError(s);
  }

  Error WaitDrained(Duration timeout) override {
    // The wait is at least 1 ms, also for a timeout of zero or less.
    natsStatus s = natsSubscription_WaitForDrainCompletion(sub_, std::max<int64_t>(1, toMillis(timeout)));
    // The wait tells only that draining is over; this call tells whether it went well.
    if (s == NATS_OK) s = natsSubscription_DrainCompletionStatus(sub_);
    // Done after a time-out too, so the handle leaves the count and the live set in either case.
    end(true);
    return s == NATS_OK ? Error() : natsError(s);
  }

  Error SetPendingLimits(int msgs, int bytes) override {
    natsStatus s = natsSubscription_SetPendingLimits(sub_, msgs, bytes);
    return s == NATS_OK ? Error() : natsError(s);
  }

  int64_t Dropped() override {
    int64_t n = 0;
    return natsSubscription_GetDropped(sub_, &n) == NATS_OK ? n : 0;
  }

  Res<Msg> NextMsg(Duration timeout) override {
    natsMsg* m = nullptr;
    natsStatus s = natsSubscription_NextMsg(&m, sub_, toMillis(timeout));
    // The client reports dropped messages once, on the next read; the ones it
    // kept are still there. The drop itself goes to the async-error logger.
    if (s == NATS_SLOW_CONSUMER) s = natsSubscription_NextMsg(&m, sub_, toMillis(timeout));
    if (s != NATS_OK) return natsError(s);
    // Destroys the client's message on return, after toMsg has copied it.
    MsgPtr hold(m);
    return toMsg(m);
  }

  bool Valid() override { return natsSubscription_IsValid(sub_); }

  int Pending() override {
    int msgs = 0, bytes = 0;
    return natsSubscription_GetPending(sub_, &msgs, &bytes) == NATS_OK ? msgs : 0;
  }

 private:
  // Takes the subscription out of the count (and the live set) once.
  void end(bool from_handle) {
    // Only the first caller gets past this line, so Unsubscribe followed by the destructor lowers
    // the count once.
    if (ended_.exchange(true)) return;
    // A handle may outlive its connection; there is then no count or live set left to update.
    auto st = st_.lock();
    if (!st) return;
    st->subs.fetch_sub(1);
    if (async_ && from_handle) {
      std::shared_ptr<Subscription> keep;  // released outside the lock
      // Declared after `keep`, so it unlocks first. If `keep` is the last reference, ~Sub then
      // runs without `mu` held.
      std::lock_guard lock(st->mu);
      auto it = st->live.find(this);
      if (it != st->live.end()) {
        keep = std::move(it->second);
        st->live.erase(it);
      }
    }
  }

  // Owned; the destructor releases it.
  natsSubscription* sub_;
  std::string subject_;
  std::weak_ptr<NatsWrapper::State> st_;
  bool async_;
  std::atomic<bool> ended_{false};
};

}  // namespace

namespace {

// Guards the settings objects: a connect reads them while the burst
// connection's open flips their send mode.
std::mutex gSettingsMu;

// Immediate sending belongs to the settings object, not to a single connect. For the burst
// connection it is switched off, copied by the connect and switched on again, all under the lock,
// so that no other connect picks up the buffered mode. The lock is one for the process: connects
// run one at a time.
Res<natsConnection*> openConnection(natsOptions* o, bool send_asap) {
  std::lock_guard lock(gSettingsMu);
  natsStatus s = NATS_OK;
  if (!send_asap) s = natsOptions_SetSendAsap(o, false);
  natsConnection* nc = nullptr;
  // The client copies the settings into the connection.
  if (s == NATS_OK) s = natsConnection_Connect(&nc, o);
  // Done after a failed connect as well, or later connections from these settings would buffer
  // their publishes.
  if (!send_asap) (void)natsOptions_SetSendAsap(o, true);
  if (s != NATS_OK) return natsError(s);
  return nc;
}

}  // namespace

// The server list is written into the shared settings object, which is how the burst connection,
// opened later without a list, knows where to connect.
Res<std::shared_ptr<NatsWrapper>> Connect(std::string_view servers, const ClientOptions& opts) {
  if (opts.impl() == nullptr) return Error::New("bus client settings are missing");
  natsOptions* o = opts.impl()->opts;
  {
    std::lock_guard lock(gSettingsMu);
    natsStatus s = natsOptions_SetURL(o, std::string(servers).c_str());
    if (s != NATS_OK) return natsError(s);
  }
  auto nc = openConnection(o, true);
  if (!nc.ok()) return nc.err();
  log::Info("Connected to NATS: {}", helpers::HidePassword(connectedUrl(*nc)));
  auto st = std::make_shared<NatsWrapper::State>();
  st->nc = *nc;
  // Shared, so the client's settings stay alive for Burst after the caller's ClientOptions has
  // gone.
  st->opts = opts.shared();
  return std::shared_ptr<NatsWrapper>(new NatsWrapper(std::move(st)));
}

NatsWrapper::NatsWrapper(std::shared_ptr<State> state) : st_(std::move(state)) {}

NatsWrapper::~NatsWrapper() {
  Close();
  natsConnection_Destroy(st_->nc);
}

// Closing the connection ends the subscriptions, and their completion callbacks lower the count
// that is waited for next, so the wait must come after it. The wait gives up after five seconds,
// so a stuck handler delays closing but does not block it for ever. The destructor calls this too,
// so it has to bear being run twice.
void NatsWrapper::Close() {
  std::shared_ptr<NatsWrapper> burst;
  {
    std::lock_guard lock(st_->burstMu);
    // Copied under the lock and closed outside it, because closing can take time and Burst needs
    // the same lock.
    burst = st_->burst;
  }
  if (burst) burst->Close();
  natsConnection_Close(st_->nc);
  st_->closed = true;
  // No handler runs after Close returns, unless Close is called from one.
  if (!tInDelivery) st_->pending->wait(std::chrono::seconds(5));
  // Handles are swapped out under the lock and released after it, since releasing the last
  // reference runs ~Sub and calls into the client.
  std::unordered_map<const void*, std::shared_ptr<Subscription>> live;
  {
    std::lock_guard lock(st_->mu);
    live.swap(st_->live);
  }
}

Error NatsWrapper::Flush() { return FlushWithin(Duration{10 * Duration::kSecond}); }

Error NatsWrapper::FlushWithin(Duration timeout) {
  // 0 becomes 1 ms, and 2.5 ms becomes 3.
  natsStatus s = natsConnection_FlushTimeout(st_->nc, std::max<int64_t>(1, toMillis(timeout)));
  return s == NATS_OK ? Error() : natsError(s);
}

// Opens the second connection on first use, holding the lock so that two callers cannot open two.
// A failure is not remembered: the caller gets this connection and the next call tries again. The
// reference stays good as long as this wrapper, because `burst` is not replaced once set.
NatsHelper& NatsWrapper::Burst() {
  std::lock_guard lock(st_->burstMu);
  if (st_->burst) return *st_->burst;
  if (st_->closed || !st_->opts) return *this;
  // Without immediate sending: a publish waits in the buffer for Flush,
  // the buffer filling up or the client's flusher, so many go out in few
  // writes.
  auto nc = openConnection(st_->opts->opts, false);
  if (!nc.ok()) {
    log::Warning("cannot open the burst connection to NATS, sending one by one: {}", nc.err());
    return *this;
  }
  auto st = std::make_shared<State>();
  st->nc = *nc;
  st_->burst = std::shared_ptr<NatsWrapper>(new NatsWrapper(std::move(st)));
  return *st_->burst;
}

bool NatsWrapper::IsConnected() {
  // False while the client is reconnecting, although the connection may come back by itself.
  return natsConnection_Status(st_->nc) == NATS_CONN_STATUS_CONNECTED;
}

// The server announces this value when a connection is made, so it can change with a reconnect;
// publish reads it anew for each payload.
int64_t NatsWrapper::MaxPayload() { return natsConnection_GetMaxPayload(st_->nc); }

std::string NatsWrapper::NewRespInbox() {
  natsInbox* inbox = nullptr;
  // An empty string reports the failure; callers must not use it as a subject.
  if (natsInbox_Create(&inbox) != NATS_OK) return {};
  std::string out = inbox;
  natsInbox_Destroy(inbox);
  return out;
}

// After Close this is 0 even if handles still exist that have not been ended.
int NatsWrapper::NumSubscriptions() { return st_->closed ? 0 : st_->subs.load(); }

// The common end of Publish, PublishGzip, PublishRequest and Request, so subject check, size rule
// and refusal log apply to them alike. A null `reply` means that no reply subject is sent.
Error NatsWrapper::publish(const std::string& subject, const std::string* reply,
                           std::string_view encoded) {
  if (Error e = CheckPublish(subject, reply)) return e;
  // `fitted` may be a view into this string, so it has to live until the client call has returned.
  std::string zipped;
  auto fitted = FitPayload(encoded, MaxPayload(), zipped);
  if (!fitted.ok()) {
    // The one place that sees every refused payload with its subject.
    if (const auto* sizes = fitted.err().As<PayloadTooLarge>()) {
      const std::string zippedSize = sizes->compressed > 0 ? fmt::format(" ({} compressed)", sizes->compressed) : "";
      log::Error("payload of {} bytes{} on subject {} exceeds the bus maximum of {} bytes", sizes->size, zippedSize,
                 subject, sizes->max);
    }
    // A gzip failure also leaves here, without a log line, because it carries no sizes.
    return fitted.err();
  }
  const std::string_view data = *fitted;
  natsStatus s = reply == nullptr
                     ? natsConnection_Publish(st_->nc, subject.c_str(), data.data(),
                                              static_cast<int>(data.size()))
                     : natsConnection_PublishRequest(st_->nc, subject.c_str(), reply->c_str(),
                                                     data.data(), static_cast<int>(data.size()));
  return s == NATS_OK ? Error() : natsError(s);
}

Error NatsWrapper::Publish(const std::string& subject, const Payload& payload) {
  std::string_view data;
  // When direct succeeds, its view is sent without encoding into `buf`.
  if (payload.direct(data)) return publish(subject, nullptr, data);
  std::string buf;
  if (Error e = payload.AppendTo(buf)) return e;
  return publish(subject, nullptr, buf);
}

Error NatsWrapper::PublishGzip(const std::string& subject, const Payload& payload) {
  // The result is gzip already and FitPayload does not compress it twice, so if it is over the
  // maximum it is refused with a compressed size of 0.
  auto data = encodeGzipPayload(payload);
  if (!data.ok()) return data.err();
  return publish(subject, nullptr, *data);
}

Error NatsWrapper::PublishRequest(const std::string& subject, const std::string& reply,
                                  const Payload& payload) {
  std::string_view data;
  if (payload.direct(data)) return publish(subject, &reply, data);
  std::string buf;
  if (Error e = payload.AppendTo(buf)) return e;
  return publish(subject, &reply, buf);
}

// Subscribes to `reply` before publishing; the other way round, a quick answer could arrive with
// nobody listening. It uses a bare client subscription and no Sub, so Cleanup does the
// unsubscribing, destroying and counting down itself.
Error NatsWrapper::Request(const std::string& subject, const Payload& payload,
                           const ReplyTarget& out, const std::string& reply, Duration timeout) {
  // Encode first: a payload that cannot be encoded sends nothing.
  std::string buf;
  std::string_view data;
  if (!payload.direct(data)) {
    if (Error e = payload.AppendTo(buf)) return e;
    data = buf;
  }

  // The reply subject is the client's to check when it is subscribed.
  if (Error e = CheckPublish(subject, nullptr)) return e;
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_SubscribeSync(&sub, st_->nc, reply.c_str());
  if (s != NATS_OK) return Errorf("error subscribing to reply subject {}: {}", reply, natsError(s));
  st_->subs.fetch_add(1);
  // Covers each return below, also those for a failed publish or a time-out, so the count raised
  // above is lowered once.
  struct Cleanup {
    natsSubscription* sub;
    std::atomic<int>& subs;
    ~Cleanup() {
      natsSubscription_Unsubscribe(sub);  // gone already after the reply; the error is moot
      natsSubscription_Destroy(sub);
      subs.fetch_sub(1);
    }
  } cleanup{sub, st_->subs};

  // Ends the subscription after one message, so replies from further responders are not delivered.
  s = natsSubscription_AutoUnsubscribe(sub, 1);
  if (s != NATS_OK)
    return Errorf("error setting auto-unsubscribe on reply subject {}: {}", reply, natsError(s));
  if (Error e = publish(subject, &reply, data)) return e;

  natsMsg* m = nullptr;
  // `timeout` covers this wait alone, not the subscribing and publishing before it.
  s = natsSubscription_NextMsg(&m, sub, toMillis(timeout));
  // A time-out has its own text; other failures, such as a connection that closes during the wait,
  // share the next one.
  if (s == NATS_TIMEOUT) return Errorf("timeout waiting for reply on subject {}", reply);
  if (s != NATS_OK || m == nullptr) return Errorf("no message received on reply subject {}", reply);
  MsgPtr hold(m);

  if (Msg* raw = out.raw()) {
    *raw = toMsg(m);
    return {};
  }
  std::string_view body;
  // A view into the client's message, good while `hold` lives.
  if (const char* d = natsMsg_GetData(m)) body = std::string_view(d, natsMsg_GetDataLength(m));
  if (body.empty()) return {};
  // Declared outside the block because `body` may still point into it when it is decoded.
  std::string unzipped;
  if (isGzip(body)) {
    // The process-wide inflate bound applies: a reply that passes it is an error and `out` is left
    // alone.
    auto u = gunzipData(body);
    if (!u.ok()) return Errorf("gzip decompress reply on subject {}: {}", reply, u.err());
    unzipped = std::move(*u);
    body = unzipped;
  }
  return out.Decode(body);
}

std::vector<std::string> NatsWrapper::Servers() {
  char** servers = nullptr;
  int count = 0;
  std::vector<std::string> out;
  if (natsConnection_GetServers(st_->nc, &servers, &count) != NATS_OK) return out;
  // The client hands over the array and the strings in it, so each string is freed after copying
  // and the array last.
  for (int i = 0; i < count; ++i) {
    out.emplace_back(servers[i]);
    free(servers[i]);
  }
  free(servers);
  return out;
}

// Counters stay 0 when the client cannot make or fill its statistics object.
// natsStatistics_GetCounts takes messages and bytes in before messages and bytes out, which is not
// the order of the fields in Statistics.
Statistics NatsWrapper::Stats() {
  Statistics out;
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) != NATS_OK) return out;
  if (natsConnection_GetStats(st_->nc, stats) == NATS_OK)
    natsStatistics_GetCounts(stats, &out.InMsgs, &out.InBytes, &out.OutMsgs, &out.OutBytes,
                             &out.Reconnects);
  natsStatistics_Destroy(stats);
  return out;
}

Res<std::shared_ptr<Subscription>> NatsWrapper::subscribeAsync(const std::string& subject,
                                                               const std::string* queue,
                                                               MsgHandler handler) {
  // Belongs to the client once subscribing has succeeded, and onComplete then frees it; only a
  // failed subscribe deletes it here.
  auto* closure = new Closure{std::move(handler), subject, st_->pending};
  natsSubscription* sub = nullptr;
  natsStatus s = queue == nullptr
                     ? natsConnection_Subscribe(&sub, st_->nc, subject.c_str(), onMsg, closure)
                     : natsConnection_QueueSubscribe(&sub, st_->nc, subject.c_str(), queue->c_str(),
                                                     onMsg, closure);
  if (s != NATS_OK) {
    Error e = natsError(s);
    delete closure;
    return e;
  }
  // Raised before the completion callback is set, because that callback may run at once on another
  // thread; raising later could let the count fall below zero.
  st_->pending->add();
  if (natsSubscription_SetOnCompleteCB(sub, onComplete, closure) != NATS_OK) {
    // Closed at once (the connection is closing): a last message may still be
    // in its handler, so the closure is left to the process.
    st_->pending->done();
  }
  st_->subs.fetch_add(1);
  // Messages may already be arriving by now, so a handler must not rely on the returned handle
  // being there.
  auto handle = std::make_shared<Sub>(sub, subject, st_, true);
  {
    std::lock_guard lock(st_->mu);
    // Taken out again by Sub::end, or by Close for whatever is left.
    st_->live.emplace(handle.get(), handle);
  }
  return std::shared_ptr<Subscription>(std::move(handle));
}

// Shared by the four synchronous methods. A `limit` of 0 keeps the client's own limits. The handle
// does not go into the live set, so the subscription ends with its last reference.
Res<std::shared_ptr<NatsSubHelper>> NatsWrapper::subscribeSync(const std::string& subject,
                                                               const std::string* queue, int limit) {
  natsSubscription* sub = nullptr;
  natsStatus s = queue == nullptr
                     ? natsConnection_SubscribeSync(&sub, st_->nc, subject.c_str())
                     : natsConnection_QueueSubscribeSync(&sub, st_->nc, subject.c_str(), queue->c_str());
  if (s != NATS_OK) return natsError(s);
  if (limit > 0) {
    // -1 lifts the limit on bytes, so the number of messages alone decides what is dropped.
    s = natsSubscription_SetPendingLimits(sub, limit, -1);
    if (s != NATS_OK) {
      Error e = natsError(s);
      // No Sub owns the subscription yet, so it is destroyed here, before it has been counted.
      natsSubscription_Destroy(sub);
      return e;
    }
  }
  st_->subs.fetch_add(1);
  return std::shared_ptr<NatsSubHelper>(std::make_shared<Sub>(sub, subject, st_, false));
}

Res<std::shared_ptr<Subscription>> NatsWrapper::QueueSubscribe(const std::string& subject,
                                                               const std::string& queue,
                                                               MsgHandler handler) {
  return subscribeAsync(subject, &queue, std::move(handler));
}

Res<std::shared_ptr<Subscription>> NatsWrapper::Subscribe(const std::string& subject,
                                                          MsgHandler handler) {
  return subscribeAsync(subject, nullptr, std::move(handler));
}

Res<std::shared_ptr<NatsSubHelper>> NatsWrapper::SubSync(const std::string& subject) {
  return subscribeSync(subject, nullptr, 0);
}

Res<std::shared_ptr<NatsSubHelper>> NatsWrapper::SubSyncWithBuffer(const std::string& subject,
                                                                   int n) {
  // 0 would mean "no limit given" to subscribeSync, so 0 and negative values become 1.
  return subscribeSync(subject, nullptr, n < 1 ? 1 : n);
}

Res<std::shared_ptr<NatsSubHelper>> NatsWrapper::SubscribeSync(const std::string& subject) {
  return subscribeSync(subject, nullptr, 0);
}

Res<std::shared_ptr<NatsSubHelper>> NatsWrapper::QueueSubscribeSync(const std::string& subject,
                                                                   const std::string& queue) {
  return subscribeSync(subject, &queue, 0);
}

}  // namespace tulmar::qnats
