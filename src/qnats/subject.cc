/*
 * Builds the dotted subject texts of bus messages and checks such texts. New validates a service
 * and a name and returns a read-only Subject, whose operations are stamped out from the shared
 * catalogue list and all end in Render. Catalogue expands the same list into rows, so methods and
 * rows cannot drift apart. ValidToken holds the rule for one token, which New, componentKey and
 * CheckSubject apply; Render checks nothing itself.
 */
#include "qnats/subject.h"

#include <fmt/format.h>

#include "qnats/nuid.h"

namespace tulmar::qnats {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

std::string Subject::Render(std::string_view scope, std::string_view task) const {
  std::string out;
  out.reserve(Version.size() + Service.size() + Name.size() + scope.size() + task.size() + 4);
  out += Version;
  // With scope "a" and task "b", "tulmar" gives "v1.tulmar.a.b", "any" gives "v1.a.b" and "agent"
  // named "x" gives "v1.agent.x.a.b".
  if (Service == "tulmar" || Service == "apigw") {
    out += '.';
    out += Service;
  } else if (Service != "any") {
    out += '.';
    out += Service;
    out += '.';
    out += Name;
  }
  out += '.';
  out += scope;
  out += '.';
  // An empty task leaves the dot before it at the end, so "v1.tulmar.a." is cut to "v1.tulmar.a"
  // below.
  out += task;
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// The variadic tail swallows the handler that API rows carry, so one macro serves plain, API and
// unserved rows.
#define TULMAR_QNATS_DEFINE_OP(name, scope, task, ...) \
  std::string Subject::name() const { return Render(scope, task); }
#define TULMAR_QNATS_DEFINE_ID(name, task)                         \
  std::string Subject::name(std::string_view component_id) const { \
    return Render(component_id, task);                             \
  }
TULMAR_QNATS_SUBJECTS(TULMAR_QNATS_DEFINE_OP, TULMAR_QNATS_DEFINE_ID, TULMAR_QNATS_DEFINE_OP,
                      TULMAR_QNATS_DEFINE_OP)
#undef TULMAR_QNATS_DEFINE_OP
#undef TULMAR_QNATS_DEFINE_ID

Res<std::shared_ptr<const SubjectGenerator>> New(std::string_view service, std::string_view name) {
  constexpr std::string_view kFormat = "{} name cannot be empty, subject text will be invalid";
  if (service.empty()) return Error::New(fmt::format(kFormat, "Service"));
  // Tested ahead of ValidToken, which also refuses an empty name but would lead to the other
  // message.
  if (service == "agent" && name.empty()) return Error::New(fmt::format(kFormat, "Agent"));
  if (service == "router" && name.empty()) return Error::New(fmt::format(kFormat, "Router"));
  // A component's name is one token of every subject made for it; the lone
  // wildcard stands for every component in a subscription.
  if ((service == "agent" || service == "router") && name != "*" && !ValidToken(name))
    return Error::New(fmt::format("{} name \"{}\" is not a valid subject token", service == "agent" ? "Agent" : "Router",
                                  name));
  auto s = std::make_shared<Subject>();
  s->Version = "v1";
  s->Service = std::string(service);
  s->Name = std::string(name);
  return std::shared_ptr<const SubjectGenerator>(std::move(s));
}

namespace {
Res<std::string> componentKey(std::string_view subject) {
  if (subject.empty()) return Error::New("Empty subject text");
  // Split into at most four parts: the key is the third, the fourth keeps
  // every further dot, so four parts need three dots.
  const size_t a = subject.find('.');
  // A missing dot is passed on as npos; searching from npos + 1 would wrap to 0 and find the first
  // dot again.
  const size_t b = a == std::string_view::npos ? a : subject.find('.', a + 1);
  const size_t c = b == std::string_view::npos ? b : subject.find('.', b + 1);
  if (c == std::string_view::npos)
    return Error::New("invalid subject format, too few subject parts");
  // In "v1.agent.12-edge1.agent.hb" the dots are at 2, 8 and 17, so this takes 8 characters from
  // position 9.
  const std::string_view key = subject.substr(b + 1, c - b - 1);
  // The key becomes a session's name and part of every subject sent to it.
  if (!ValidToken(key)) return Error::New("invalid subject format, component key is not a valid subject token");
  return std::string(key);
}
}  // namespace

bool ValidToken(std::string_view token) {
  if (token.empty()) return false;
  for (const char ch : token) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test against the
    // space; the cast lets UTF-8 text pass.
    const auto u = static_cast<unsigned char>(ch);
    if (u <= ' ' || u == 0x7f || ch == '.' || ch == '*' || ch == '>') return false;
  }
  return true;
}

Error CheckSubject(std::string_view subject) {
  std::string_view rest = subject;
  for (;;) {
    const size_t dot = rest.find('.');
    // With no dot left, substr takes the whole rest, so the last token is checked before the
    // return. After a trailing dot the rest is empty and is refused here.
    if (!ValidToken(rest.substr(0, dot)))
      return Error::New(fmt::format("invalid subject \"{}\": every token must be non-empty, without "
                                    "white space or wildcards",
                                    subject));
    if (dot == std::string_view::npos) return {};
    rest.remove_prefix(dot + 1);
  }
}

Error CheckPublish(std::string_view subject, const std::string* reply) {
  if (Error e = CheckSubject(subject)) return Errorf("publish refused, {}", e);
  if (reply != nullptr)
    if (Error e = CheckSubject(*reply)) return Errorf("publish on {} refused, reply {}", subject, e);
  return {};
}

Res<std::string> Agent(std::string_view subject) { return componentKey(subject); }
Res<std::string> Router(std::string_view subject) { return componentKey(subject); }

std::string ReplyAddress::Generate() const {
  const std::string id = NextNUID();
  // An empty name would leave an empty token between two dots, which CheckSubject refuses, so such
  // an address takes the short form.
  if (!Name.empty() && (Service == "agent" || Service == "router"))
    return fmt::format("{}.{}.{}.{}", kInboxPrefix, Service, Name, id);
  return fmt::format("{}.{}", kInboxPrefix, id);
}

std::span<const Operation> Catalogue() {
  using K = Operation::Kind;
#define TULMAR_QNATS_ROW_OP(name, scope, task) \
  Operation{#name, K::kPlain, scope, task, {}, &SubjectGenerator::name, nullptr},
#define TULMAR_QNATS_ROW_ID(name, task) \
  Operation{#name, K::kComponentID, {}, task, {}, nullptr, &SubjectGenerator::name},
#define TULMAR_QNATS_ROW_API(name, scope, task, handler) \
  Operation{#name, K::kAPI, scope, task, #handler, &SubjectGenerator::name, nullptr},
#define TULMAR_QNATS_ROW_UNSERVED(name, scope, task) \
  Operation{#name, K::kUnserved, scope, task, {}, &SubjectGenerator::name, nullptr},
  // Built once, on the first call, and kept until the program ends, so the returned span stays
  // valid. The macros must be passed in the order plain, component id, API, unserved.
  static const Operation kRows[] = {TULMAR_QNATS_SUBJECTS(
      TULMAR_QNATS_ROW_OP, TULMAR_QNATS_ROW_ID, TULMAR_QNATS_ROW_API, TULMAR_QNATS_ROW_UNSERVED)};
#undef TULMAR_QNATS_ROW_OP
#undef TULMAR_QNATS_ROW_ID
#undef TULMAR_QNATS_ROW_API
#undef TULMAR_QNATS_ROW_UNSERVED
  return kRows;
}

}  // namespace tulmar::qnats
