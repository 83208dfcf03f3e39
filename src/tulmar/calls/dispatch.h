#pragma once
// The dispatch table: every subject the server receives, whether every
// instance sees it (plain) or one instance of the queue group "tulmar", the
// payload type its handler takes and the handler's name. The API rows come
// from the subject catalogue (qnats/catalogue.h), never from a second list.
//
// Subsystems register their handlers by name in the server object's
// `handlers` before Subscribe (the API handlers through one list,
// subsystems.cc); Subscribe binds every row whose handler is registered
// and leaves the others unsubscribed, with one warning per handler missing.
//
//   s.Handler("apiHandler.APILogEntries", &APILogEntries);  // apilog.cc
//   t.handlers.Register<ds::Ptr<ds::Heartbeat>>("AgentHandler.HeartbeatUpdate",
//       [ah](const std::string& s, const std::string& r, ds::Ptr<ds::Heartbeat> hb) {...});
//
// Handler names are the receiver and the method: "Tulmar.Ping",
// "AgentHandler.HeartbeatUpdate", "RouterHandler.StatsUpdate",
// "apiHandler.<handler of the catalogue row>".

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "ds/description.h"
#include "helpers/error.h"
#include "helpers/excerpt.h"
#include "log/catch_all.h"
#include "qnats/payload.h"
#include "qnats/registrar.h"
#include "qnats/subject.h"
#include "tulmar/calls/call_pool.h"

namespace tulmar::tulmar {

// The queue group of every queue row.
inline constexpr std::string_view kQueueGroup = "tulmar";

// The payload of the UI-server configuration request: any JSON object or
// null; its members are ignored.
struct EmptyPayload {
  static const ds::Description& Describe();
};

// One served subject.
struct Binding {
  enum class Kind { kPlain, kQueue };
  std::string_view operation;  // the catalogue's operation name
  std::string subject;
  Kind kind;
  std::type_index payload;  // the type the handler takes
  std::string handler;      // "<receiver>.<method>"
  // An API call: run on the call pool, side by side with the others of its
  // subject. Other rows run on their delivery thread, in arrival order.
  bool pooled = false;
};

// The generators the table is rendered with.
struct Generators {
  std::shared_ptr<const qnats::SubjectGenerator> agent;   // service "agent", name "*"
  std::shared_ptr<const qnats::SubjectGenerator> router;  // service "router", name "*"
  std::shared_ptr<const qnats::SubjectGenerator> own;     // service "tulmar"
  std::shared_ptr<const qnats::SubjectGenerator> any;     // service "any"
};

// Every row for the instance `componentID`, in subscription order: the four
// plain rows, the ten other queue rows, then one queue row per catalogue API
// operation that names a handler, in catalogue order.
std::vector<Binding> DispatchTable(const Generators& gens, std::string_view componentID);

class apiHandler;

// The one reply and the audit entry of an API call whose handler threw:
// 500 with the text of an unexpected failure, never the exception's (it
// may quote the input), through apiHandler::HandleError with the request
// and session as far as `payload` gives them. api_handler.cc.
void AnswerFailedCall(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload);

// The one reply and the audit entry of an API call whose payload did not
// decode (a damaged gzip payload, one that inflates past the bound): 400
// "request invalid, <error>", without request or session. api_handler.cc.
void AnswerRefusedCall(const apiHandler& h, const std::string& reply, const helpers::Error& err);

// Handlers by name. Filled on the start-up thread before Subscribe; read-only
// afterwards.
class Handlers {
 public:
  // Registers `fn` for payload type T under `name`. Each call of the handler
  // runs on its subscription's delivery thread, or for a pooled row on a
  // thread of the call pool; an exception it throws ends only that message:
  // the delivery's catch-all (qnats::Deliver) logs it with the handler's
  // name (an API handler's caller is answered too, see below). A name that
  // no row carries, a second registration of a name, or a payload type
  // other than the row's make Subscribe fail.
  // `refuse`, when given, answers a message with a reply subject whose
  // payload does not decode (qnats::Refusal); otherwise it is logged and
  // dropped.
  template <class T>
  void Register(std::string name, std::type_identity_t<qnats::PayloadHandler<T>> fn, qnats::Refusal refuse = {}) {
    if (entries_.contains(name)) {
      duplicates_.push_back(name);
      return;
    }
    Entry e{std::type_index(typeid(T)), qnats::payloadTypeName<T>(), nullptr};
    e.add = [name, fn = std::move(fn), refuse = std::move(refuse)](qnats::PayloadRegistrar& reg, const Binding& row,
                                                                   CallPool* pool) {
      qnats::PayloadHandler<T> named = [name, fn](const std::string& subject,
                                                  const std::string& reply, T value) {
        log::HandlerName running(name);
        fn(subject, reply, std::move(value));
      };
      if (row.kind == Binding::Kind::kPlain) {
        reg.AddPayload<T>(row.subject, std::move(named));
      } else if (row.pooled && pool != nullptr) {
        reg.AddServedQueuePayload<T>(row.subject, std::string(kQueueGroup), *pool, std::move(named), refuse);
      } else {
        reg.AddQueuePayload<T>(row.subject, std::string(kQueueGroup), std::move(named), refuse);
      }
    };
    entries_.emplace(std::move(name), std::move(e));
  }

  // A method (subject, reply, payload) of `obj`, which must outlive the
  // subscriptions.
  template <class C, class A>
  void Register(std::string name, C& obj,
                void (C::*method)(const std::string&, const std::string&, A)) {
    using T = std::remove_cvref_t<A>;
    C* self = &obj;
    Register<T>(std::move(name),
                [self, method](const std::string& subject, const std::string& reply, T value) {
                  (self->*method)(subject, reply, std::move(value));
                });
  }

  // A function (context, subject, reply, payload) called with `ctx`, which
  // must outlive the subscriptions: the form of the API handlers, whose
  // context is the apiHandler. The caller waits for a reply, so one that
  // throws is logged as the delivery's catch-all would and still answered
  // (AnswerFailedCall). A request envelope that does not decode (damaged
  // gzip, or one that inflates past the bound) is answered with 400
  // (AnswerRefusedCall).
  template <class C, class A>
  void Register(std::string name, const C& ctx,
                void (*fn)(const C&, const std::string&, const std::string&, A)) {
    using T = std::remove_cvref_t<A>;
    const C* self = &ctx;
    // Only a request envelope (raw bytes) is owed this answer: a typed
    // payload that does not decode stays unanswered, as before.
    qnats::Refusal refuse;
    if constexpr (std::is_same_v<T, qnats::Bytes>)
      refuse = [self](const std::string& reply, const helpers::Error& err) { AnswerRefusedCall(*self, reply, err); };
    Register<T>(name, [self, fn, name](const std::string& subject, const std::string& reply, T value) {
      // The handler gets a copy: the answer to a failure reads the request.
      if (log::CatchAll([&] { fn(*self, subject, reply, value); },
                        [&] { return fmt::format("handler {} failed for subject {}", name, helpers::Excerpt(subject)); }))
        return;
      // Only a request envelope comes as raw bytes; other payloads give no request.
      if constexpr (std::is_same_v<T, qnats::Bytes>) {
        AnswerFailedCall(*self, reply, value);
      } else {
        AnswerFailedCall(*self, reply, qnats::Bytes());
      }
    }, std::move(refuse));
  }

  bool Has(std::string_view name) const { return entries_.find(name) != entries_.end(); }

  // The registrations that do not fit `table`: duplicates, names no row
  // carries, payload types other than the row's. None: no error.
  helpers::Error Check(const std::vector<Binding>& table) const;

  // Subscribes `row` with its registered handler, a pooled row's calls
  // run on `pool` (null: on the delivery thread); false (and nothing done)
  // when none is registered.
  bool Bind(qnats::PayloadRegistrar& reg, const Binding& row, CallPool* pool = nullptr) const;

  // A handler that rows of the table name but nobody registered, with the
  // subjects it leaves unsubscribed.
  struct Missing {
    std::string handler;
    std::vector<std::string> subjects;  // in table order, each once
  };
  // Every such handler once, in the order of its first row.
  std::vector<Missing> Unregistered(const std::vector<Binding>& table) const;

 private:
  struct Entry {
    std::type_index type;
    std::string typeName;
    std::function<void(qnats::PayloadRegistrar&, const Binding&, CallPool*)> add;
  };

  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::string> duplicates_;
};

}  // namespace tulmar::tulmar
