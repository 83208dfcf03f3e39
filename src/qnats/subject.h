#pragma once
// Bus subjects: "v1", the service, the component key, the scope and the task
// joined by dots. One generator value per service and component; each subject
// operation adds its scope and task (the catalogue in qnats/catalogue.h).
//
//   auto gen = qnats::New("agent", "12-edge1");
//   (*gen)->AgentHeartbeat();   // "v1.agent.12-edge1.agent.hb"

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "helpers/res.h"
#include "qnats/catalogue.h"

namespace tulmar::qnats {

// One operation per message kind. Rendering never fails. Implementations are
// immutable and safe to share between threads.
class SubjectGenerator {
 public:
  virtual ~SubjectGenerator() = default;

#define TULMAR_QNATS_DECLARE_OP(name, ...) virtual std::string name() const = 0;
#define TULMAR_QNATS_DECLARE_ID(name, task) \
  virtual std::string name(std::string_view component_id) const = 0;
  TULMAR_QNATS_SUBJECTS(TULMAR_QNATS_DECLARE_OP, TULMAR_QNATS_DECLARE_ID, TULMAR_QNATS_DECLARE_OP,
                        TULMAR_QNATS_DECLARE_OP)
#undef TULMAR_QNATS_DECLARE_OP
#undef TULMAR_QNATS_DECLARE_ID
};

// The generator value. Scope and Task stay empty in a stored value; each
// operation fills them on its own copy.
struct Subject final : SubjectGenerator {
  std::string Version;
  std::string Service;
  std::string Name;
  std::string Scope;
  std::string Task;

  // The subject for this value's service and name with the given scope and
  // task: "tulmar" and "apigw" leave the name out, "any" leaves out service
  // and name, every other service keeps both. Values go in verbatim; trailing
  // dots are removed, empty tokens inside stay.
  std::string Render(std::string_view scope, std::string_view task) const;

#define TULMAR_QNATS_OVERRIDE_OP(name, ...) std::string name() const override;
#define TULMAR_QNATS_OVERRIDE_ID(name, task) \
  std::string name(std::string_view component_id) const override;
  TULMAR_QNATS_SUBJECTS(TULMAR_QNATS_OVERRIDE_OP, TULMAR_QNATS_OVERRIDE_ID,
                        TULMAR_QNATS_OVERRIDE_OP, TULMAR_QNATS_OVERRIDE_OP)
#undef TULMAR_QNATS_OVERRIDE_OP
#undef TULMAR_QNATS_OVERRIDE_ID
};

// A generator for `service` and `name`. An empty service, or service "agent"
// or "router" without a name, fails ("%s name cannot be empty, subject text
// will be invalid" with Service, Agent or Router); the value beside the error
// is null. A name of "agent" or "router" that ValidToken refuses fails too
// ("Agent name \"%s\" is not a valid subject token"), except "*", the
// wildcard of a subscription to every component.
helpers::Res<std::shared_ptr<const SubjectGenerator>> New(std::string_view service,
                                                          std::string_view name);

// Whether `token` can stand as one token of a subject the server sends on:
// not empty, without a dot, a wildcard character ('*', '>'), white space or
// a control character.
bool ValidToken(std::string_view token);

// Refuses a subject with a token that is not valid (an empty subject, an
// empty token, white space, a wildcard): a subject the bus server would
// misread or reject, closing the connection. The error names the subject.
helpers::Error CheckSubject(std::string_view subject);

// The check before every publish: the subject and the reply subject (when
// there is one). A refused publish sends nothing and leaves the connection
// as it was.
helpers::Error CheckPublish(std::string_view subject, const std::string* reply);

// The component key (third dot-separated part) of an agent or router
// subject. Errors: "Empty subject text"; "invalid subject format, too few
// subject parts" below four parts; "invalid subject format, component key
// is not a valid subject token" for a key that ValidToken refuses. The service word is not checked; the two
// are the same, the name says which kind of subject the caller handles.
helpers::Res<std::string> Agent(std::string_view subject);
helpers::Res<std::string> Router(std::string_view subject);

// Who asks for a reply subject.
struct ReplyAddress {
  std::string Service;
  std::string Name;

  // "_INBOX.zaruzivara.<service>.<name>.<nuid>" for an agent or router with
  // a name, else "_INBOX.zaruzivara.<nuid>"; the NUID is 22 characters of
  // [0-9A-Za-z] from the process-wide source. Thread-safe.
  std::string Generate() const;
};

// The inbox prefix of every reply subject the server makes.
inline constexpr std::string_view kInboxPrefix = "_INBOX.zaruzivara";

// One row of the catalogue, for tables that bind subjects (and for checks).
struct Operation {
  enum class Kind {
    kPlain,        // no argument
    kComponentID,  // the component identifier is the scope
    kAPI,          // API call served by `handler`
    kUnserved,     // API call the server does not serve
  };
  std::string_view name;
  Kind kind;
  std::string_view scope;  // empty for kComponentID
  std::string_view task;
  std::string_view handler;                                            // kAPI only
  std::string (SubjectGenerator::*render)() const;                     // null for kComponentID
  std::string (SubjectGenerator::*render_id)(std::string_view) const;  // kComponentID only
};

// Every operation in catalogue order.
std::span<const Operation> Catalogue();

}  // namespace tulmar::qnats
