/*
 * Checks the Prometheus text that Response::OutputProm writes, and the formatting rules behind its
 * names, labels and values. The rule tests call the formatting functions directly with tables of
 * inputs. The output tests fill a Response by hand, turn it into text with promText, and then
 * compare a section, search for whole lines or count occurrences. Each output test also hands its
 * text to PromtoolCheck, so matching the expected strings is not enough. Fields left at their
 * defaults are part of the expectations too, since many of them show up as samples with value 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ds/json.h"
#include "monitoring/response.h"
#include "monitoring/types.h"
#include "promtool_check.h"

namespace tulmar::monitoring {
namespace {

using testsupport::PromtoolCheck;

// Every finding the output's fixed names bring: with certificates also
// those of certificate_renewal_retry_count and certificate_remaining_days.
const std::vector<std::string_view> kPromAllowedWithCerts{
    testsupport::kPromCounterWithoutTotal, testsupport::kPromGaugeWithTotal, testsupport::kPromGaugeWithCount,
    testsupport::kPromDaysNotSeconds};

const Time kPromAt = Time::FromUnix(1709647629, 500000000);

// A failed OutputProm is recorded as a test failure here, and the caller gets an empty string
// instead of a dereferenced error. The caller then runs on, and its own searches fail against the
// empty text. EXPECT is used because the ASSERT macros need a function that returns void.
std::string promText(const Response& r) {
  auto out = r.OutputProm();
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : std::string();
}

// Counts matches by searching again one character after each hit, so overlapping matches count as
// well: "aa" occurs twice in "aaa". Callers put a newline in front of a metric name to count
// sample lines only, because HELP and TYPE lines have "# HELP " or "# TYPE " before the name.
size_t promCount(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The text from the first line that begins with `from` up to, not
// including, the first line after it that begins with `to` (to the end when
// `to` is empty or absent).
std::string promSection(const std::string& text, std::string_view from, std::string_view to) {
  // The newline in front of the searched text ties the match to the start of a line. The first
  // line of the text has no newline before it, so it is tested separately with starts_with.
  size_t a = text.starts_with(from) ? 0 : text.find("\n" + std::string(from));
  // The marker text makes the caller's EXPECT_EQ fail with the missing line start in its message,
  // where an empty string would not say what was not found.
  if (a == std::string::npos) return "(missing " + std::string(from) + ")";
  // A match found by the search sits on the newline before the wanted line, so one step forward
  // drops that newline from the section.
  if (a != 0) ++a;
  // The search for the end starts at the section's own first character, so the newline before it
  // cannot match and the end lies on a later line. For "x\ny\nz\n" with from "y" and to "z", a is
  // 2 and b is 3, and substr(2, 2) gives "y\n": the newline that closes the last kept line stays
  // in.
  const size_t b = to.empty() ? std::string::npos : text.find("\n" + std::string(to), a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b + 1 - a);
}

// The collection figures of a default Response: not successful, and a duration of 0. They are
// written even when there is no record at all. With records present they come after the record
// samples, which is why the agent test can use their HELP line as the end of its section.
constexpr std::string_view kPromDataCollectionZero =
    "# HELP quellor_zaruzivara_data_collection_successful The data collection was successful. (1) successful, (0) "
    "unsuccessful\n"
    "# TYPE quellor_zaruzivara_data_collection_successful gauge\n"
    "quellor_zaruzivara_data_collection_successful 0\n"
    "# HELP quellor_zaruzivara_data_collection_duration_seconds The amount of seconds it took to collect all data "
    "for the Prometheus scrape.\n"
    "# TYPE quellor_zaruzivara_data_collection_duration_seconds gauge\n"
    "quellor_zaruzivara_data_collection_duration_seconds 0\n";

// The state totals of a Response without records: 26 rows, each written as 0 instead of being left
// out, ordered by component and then by state. Component values are label values and not metric
// names, so "api-gw" keeps its hyphen. There is no "unknown" row here; one appears only when a
// record holds a state outside the known ones, as in OddValuesStillParse.
constexpr std::string_view kPromEmptyStates =
    "# HELP quellor_zaruzivara_state_total Total amount of components with a specific state. Each component has "
    "also it's own state gauge.\n"
    "# TYPE quellor_zaruzivara_state_total gauge\n"
    "quellor_zaruzivara_state_total{component=\"agent\", state=\"down\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"agent\", state=\"failing\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"agent\", state=\"locked\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"agent\", state=\"readonly\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"agent\", state=\"running\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"api-gw\", state=\"down\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"api-gw\", state=\"running\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"certificate\", state=\"invalid\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"certificate\", state=\"renewal_enabled\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"certificate\", state=\"renewal_error\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"certificate\", state=\"valid\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"qtx_groups\", state=\"deployed\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"qtx_groups\", state=\"undeployed\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"quellor\", state=\"died_restarting\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"quellor\", state=\"running\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"quellor\", state=\"starting\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"quellor\", state=\"stopped\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"quellor\", state=\"stopping\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"router\", state=\"down\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"router\", state=\"failing\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"router\", state=\"locked\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"router\", state=\"running\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"routing_health\", state=\"down\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"routing_health\", state=\"running\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"tulmar\", state=\"down\"} 0\n"
    "quellor_zaruzivara_state_total{component=\"tulmar\", state=\"running\"} 0\n";

// The name rule lowers letters, turns each run of characters it does not keep into one underscore,
// and drops underscores at both ends. In "Died, restarting" the comma and the space together give
// one underscore. Letters a to z, digits, the colon and single inner underscores stay as they are.
TEST(PromRulesTest, NameRule) {
  struct Case {
    std::string_view in, want;
  };
  // Lowering comes before filtering and knows Unicode: the Kelvin sign becomes a plain k and is
  // kept, while the lowered ü is still not ASCII and is cut away. Bytes that are not valid UTF-8
  // count as characters to replace, and the two in "bad_utf8" share one underscore. One literal is
  // split in two because a hex escape takes every hex digit that follows, and the c of "code" is
  // one.
  const Case cases[] = {
      {"Died, restarting", "died_restarting"},
      {"api-gw_info", "api_gw_info"},
      {"__Agent--State__", "agent_state"},
      {"db_a-b", "db_a_b"},
      {"a:b_9", "a:b_9"},
      {"CamelCase", "camelcase"},
      {"\xC3\x9Cn\xC3\xAF"
       "code x",
       "n_code_x"},                     // Ünïcode x
      {"temp \xE2\x84\xAA", "temp_k"},  // KELVIN SIGN lowers to k
      {"\xC4\xB0stanbul", "istanbul"},  // I WITH DOT ABOVE lowers to i
      {"bad\xFF\xFEutf8", "bad_utf8"},
      {"", ""},
      {"___", ""},
  };
  // The input is added to the message because a failure inside a loop would otherwise not tell
  // which row it came from.
  for (const Case& c : cases) EXPECT_EQ(formattedString(c.in), c.want) << c.in;
}

// The label value rule drops double quotes, doubles backslashes and turns a newline into a space;
// case, other punctuation and UTF-8 text stay. The result can therefore stand between quotes on a
// single sample line.
TEST(PromRulesTest, LabelValueRule) {
  struct Case {
    std::string_view in, want;
  };
  // The last row is a backslash followed by the letter n, not a newline. Doubling the backslash
  // keeps it that way for a reader of the output, who would otherwise take the two characters for
  // an escaped newline.
  const Case cases[] = {
      {"a\"b\\c\n", "ab\\\\c "},
      {"Keep Case, ü & <tags>", "Keep Case, ü & <tags>"},
      {"\"\"", ""},
      {"\\n", "\\\\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatLabelValue(c.in), c.want) << c.in;
}

TEST(PromRulesTest, StateListsAndTimes) {
  using S = ds::NodeState;
  // The number in front of each state is the value of the enum, not its position in the list: Down
  // is second here and still reads (3). These are the numbers the state gauges write, so the help
  // text works as their legend.
  EXPECT_EQ(getFormattedStates({S::Running, S::Down}), "(1) running, (3) down");
  EXPECT_EQ(getFormattedStates({S::Running, S::Failing, S::Down, S::ReadOnly, S::Locked}),
            "(1) running, (2) failing, (3) down, (4) readonly, (5) locked");
  // Without ReadOnly the list jumps from 3 to 5. The router's help text has this gap, and a locked
  // router writes 5.
  EXPECT_EQ(getFormattedStates({S::Running, S::Failing, S::Down, S::Locked}),
            "(1) running, (2) failing, (3) down, (5) locked");
  // The last entry contains a comma of its own, so "died, restarting" is one state with the number
  // 5 and not two.
  EXPECT_EQ(getFormattedQuellorStates(), "(1) running, (2) stopped, (3) starting, (4) stopping, (5) died, restarting");

  // A time that was never set gives 0, so a gauge never shows whatever number an unset time holds
  // inside.
  EXPECT_EQ(getUnixOrZero(Time{}), 0);
  EXPECT_EQ(getUnixOrZero(kPromAt), 1709647629);
  // Minus one second plus 500000000 nanoseconds is half a second before 1970. The expected -1 is
  // the seconds part rounded down; rounding toward zero would give 0 and look like an unset time.
  EXPECT_EQ(getUnixOrZero(Time::FromUnix(-1, 500000000)), -1);
  // The start of 1970 is a real time but also gives 0, so in the output it cannot be told from a
  // time that was never set.
  EXPECT_EQ(getUnixOrZero(Time::FromUnix(0)), 0);
}

TEST(PromRulesTest, DeclarationAndValueLines) {
  // The rows below use pointers that KeepLabels returned, so this list has to stay in scope until
  // the loop has written the last row. KeepLabels is called again for a later row, and the first
  // pointer must still be good after that.
  PromSamples list;
  // Label names go through the name rule and label values through the value rule: Agent-ID with
  // a"b becomes agent_id="ab". The labels are given in reverse on purpose, as the expected line
  // has agent_id first.
  const PromLabels* l = list.KeepLabels({{"router_id", "3"}, {"Agent-ID", "a\"b"}});
  struct Case {
    // The braces in each row fill name, type, help text, labels and value, in that order.
    PrometheusStat s;
    // Either half can be missing: no help text means no HELP line, no type means no TYPE line, and
    // with neither the declaration is empty. A backslash in the help text is written as it is,
    // unlike in a label value.
    const char* declaration;
    const char* line;
  };
  // The type of the value decides how it prints. A double of one million becomes 1e+06, while the
  // same number as int64_t becomes 1000000. The largest uint64_t checks that the full unsigned
  // range survives, without a detour through a signed or floating type. A state prints as its
  // number. An empty label set gives no braces, just like a null pointer.
  const Case cases[] = {
      {{"agent_mbps", "gauge", "Mbit.", l, 12.5},
       "# HELP quellor_zaruzivara_agent_mbps Mbit.\n# TYPE quellor_zaruzivara_agent_mbps gauge\n",
       "quellor_zaruzivara_agent_mbps{agent_id=\"ab\", router_id=\"3\"} 12.5\n"},
      {{"x", "", "Only help, \\ unescaped.", nullptr, 1e6},
       "# HELP quellor_zaruzivara_x Only help, \\ unescaped.\n",
       "quellor_zaruzivara_x 1e+06\n"},
      {{"x", "counter", "", nullptr, 123456.0},
       "# TYPE quellor_zaruzivara_x counter\n",
       "quellor_zaruzivara_x 123456\n"},
      {{"x", "", "", nullptr, 2.5e-5}, "", "quellor_zaruzivara_x 2.5e-05\n"},
      {{"x", "", "", nullptr, int64_t{-42}}, "", "quellor_zaruzivara_x -42\n"},
      {{"x", "", "", nullptr, std::numeric_limits<uint64_t>::max()}, "", "quellor_zaruzivara_x 18446744073709551615\n"},
      {{"x", "", "", nullptr, ds::NodeState::Down}, "", "quellor_zaruzivara_x 3\n"},
      {{"x", "", "", nullptr, int64_t{1000000}}, "", "quellor_zaruzivara_x 1000000\n"},
      {{"x", "", "", list.KeepLabels({}), 0.1}, "", "quellor_zaruzivara_x 0.1\n"},
  };
  // Declaration and value are separate calls, which lets the output declare a name once and then
  // write a value line for each record that has it.
  for (const Case& c : cases) {
    std::string d, v;
    c.s.WriteDeclaration(d);
    c.s.WriteValue(v);
    // The message shows the expected value line, because eight of the nine rows share the name x
    // and several have an empty declaration.
    EXPECT_EQ(d, c.declaration) << c.line;
    EXPECT_EQ(v, c.line);
  }
}

// Compares the whole text, so a stray sample, a missing zero row or a changed order between the
// two blocks fails here. A new fixed metric or a new state needs its lines added to the constants
// above.
TEST(PromOutputTest, EmptySnapshot) {
  const std::string text = promText(Response{});
  EXPECT_EQ(text, std::string(kPromDataCollectionZero) + std::string(kPromEmptyStates));
  EXPECT_TRUE(PromtoolCheck(text));
}

// Two agents whose bus is down: common and own samples only, each name
// declared once before its first sample.
TEST(PromOutputTest, TwoDisconnectedAgents) {
  Response r;
  // Neither agent sets NatsConnected, and the default is not connected. That alone decides that
  // their info and memory samples are left out.
  Agent a7, a8;
  a7.ID = 7;
  // Only the first agent has a heartbeat time, so the expected text holds both a real timestamp
  // and the 0 of an unset one.
  a7.LastHB = kPromAt;
  a7.State = ds::NodeState::Running;
  a7.QuellorState = ds::QuellorState::Running;
  a7.Mbps = 12.5;
  // The info map is filled to show that a disconnected agent gets no info sample: the exact
  // comparison below has no agent_info line and no "never-written".
  a7.Info = std::map<std::string, std::string>{{"agent_id", "never-written"}};
  a8.ID = 8;
  a8.State = ds::NodeState::Down;
  a8.QuellorState = ds::QuellorState::DiedRestarting;
  // One million is stored in a floating field and so has to print as 1e+06, while the 123456 on
  // the next line prints in full.
  a8.Mbps = 1000000;
  a8.MaxMbps = 123456;
  a8.StopRouting = true;
  a8.AgentDebug.Memory.TotalAlloc = 99;  // not written: the agent is not connected
  r.Agents = std::vector<Agent>{a7, a8};
  const std::string text = promText(r);
  // The section runs from the first record sample to the collection figures. It holds 21 declared
  // samples for agent 7 and then 21 bare ones for agent 8: output goes record by record, not
  // metric by metric, and a name is declared just where it first occurs. A new agent metric has to
  // be added in both halves, at the same place in the order.
  EXPECT_EQ(promSection(text, "# HELP quellor_zaruzivara_start_time_unix", "# HELP quellor_zaruzivara_data_collection"),
            "# HELP quellor_zaruzivara_start_time_unix The UNIX UTC timestamp in seconds of when the component "
            "started.\n"
            "# TYPE quellor_zaruzivara_start_time_unix gauge\n"
            "quellor_zaruzivara_start_time_unix{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_hb_time_unix The UNIX UTC timestamp in seconds of when the last heartbeat "
            "came in.\n"
            "# TYPE quellor_zaruzivara_hb_time_unix gauge\n"
            "quellor_zaruzivara_hb_time_unix{agent_id=\"7\"} 1709647629\n"
            "# HELP quellor_zaruzivara_error_total The total amount of errors registered in the logs.\n"
            "# TYPE quellor_zaruzivara_error_total counter\n"
            "quellor_zaruzivara_error_total{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_warning_total The total amount of warnings registered in the logs.\n"
            "# TYPE quellor_zaruzivara_warning_total counter\n"
            "quellor_zaruzivara_warning_total{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_nats_connected Indicates if NATS is connected. (1) connected, (0) "
            "disconnected\n"
            "# TYPE quellor_zaruzivara_nats_connected gauge\n"
            "quellor_zaruzivara_nats_connected{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_nats_reconnects_total The total amount of NATS reconnects that have "
            "occurred.\n"
            "# TYPE quellor_zaruzivara_nats_reconnects_total counter\n"
            "quellor_zaruzivara_nats_reconnects_total{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_nats_payload_max The maximum payload of a single NATS message.\n"
            "# TYPE quellor_zaruzivara_nats_payload_max gauge\n"
            "quellor_zaruzivara_nats_payload_max{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_nats_servers_total The total amount of NATS servers that are known to this "
            "component.\n"
            "# TYPE quellor_zaruzivara_nats_servers_total gauge\n"
            "quellor_zaruzivara_nats_servers_total{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_nats_subscriptions_total The total amount of NATS subscriptions that this "
            "component has.\n"
            "# TYPE quellor_zaruzivara_nats_subscriptions_total gauge\n"
            "quellor_zaruzivara_nats_subscriptions_total{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_nats_incoming_messages The total amount of incoming messages to NATS to this "
            "component.\n"
            "# TYPE quellor_zaruzivara_nats_incoming_messages counter\n"
            "quellor_zaruzivara_nats_incoming_messages{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_nats_outgoing_messages The total amount of outgoing messages from NATS from "
            "this component.\n"
            "# TYPE quellor_zaruzivara_nats_outgoing_messages counter\n"
            "quellor_zaruzivara_nats_outgoing_messages{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_nats_incoming_bytes The total amount of incoming bytes to NATS to this "
            "component.\n"
            "# TYPE quellor_zaruzivara_nats_incoming_bytes counter\n"
            "quellor_zaruzivara_nats_incoming_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_nats_outgoing_bytes The total amount of outgoing bytes from NATS from this "
            "component.\n"
            "# TYPE quellor_zaruzivara_nats_outgoing_bytes counter\n"
            "quellor_zaruzivara_nats_outgoing_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_routines The total amount of running concurrent tasks in this "
            "component.\n"
            "# TYPE quellor_zaruzivara_cxx_routines gauge\n"
            "quellor_zaruzivara_cxx_routines{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_agent_state The current state of the agent component. (1) running, (2) "
            "failing, (3) down, (4) readonly, (5) locked\n"
            "# TYPE quellor_zaruzivara_agent_state gauge\n"
            "quellor_zaruzivara_agent_state{agent_id=\"7\"} 1\n"
            "# HELP quellor_zaruzivara_agent_quellor_state The current state of Quellor known to the agent. (1) "
            "running, (2) stopped, (3) starting, (4) stopping, (5) died, restarting\n"
            "# TYPE quellor_zaruzivara_agent_quellor_state gauge\n"
            "quellor_zaruzivara_agent_quellor_state{agent_id=\"7\"} 1\n"
            "# HELP quellor_zaruzivara_agent_qtx_reloads_total The total amount of QTX reloads.\n"
            "# TYPE quellor_zaruzivara_agent_qtx_reloads_total counter\n"
            "quellor_zaruzivara_agent_qtx_reloads_total{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_agent_root_qtx_reloads_total The total amount of root QTX reloads.\n"
            "# TYPE quellor_zaruzivara_agent_root_qtx_reloads_total counter\n"
            "quellor_zaruzivara_agent_root_qtx_reloads_total{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_agent_mbps The amount of Mbit per second the agent is sending out as "
            "traffic.\n"
            "# TYPE quellor_zaruzivara_agent_mbps gauge\n"
            "quellor_zaruzivara_agent_mbps{agent_id=\"7\"} 12.5\n"
            "# HELP quellor_zaruzivara_agent_max_mbps The maximum amount of Mbit per second the agent will send out "
            "as traffic before the traffic router cuts this agent off.\n"
            "# TYPE quellor_zaruzivara_agent_max_mbps gauge\n"
            "quellor_zaruzivara_agent_max_mbps{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_agent_stop_routing Indicates if the agent is in the stop routing mode. (1) "
            "stop routing, (0) receive routing traffic\n"
            "# TYPE quellor_zaruzivara_agent_stop_routing gauge\n"
            "quellor_zaruzivara_agent_stop_routing{agent_id=\"7\"} 0\n"
            "quellor_zaruzivara_start_time_unix{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_hb_time_unix{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_error_total{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_warning_total{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_nats_connected{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_nats_reconnects_total{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_nats_payload_max{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_nats_servers_total{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_nats_subscriptions_total{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_nats_incoming_messages{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_nats_outgoing_messages{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_nats_incoming_bytes{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_nats_outgoing_bytes{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_cxx_routines{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_agent_state{agent_id=\"8\"} 3\n"
            "quellor_zaruzivara_agent_quellor_state{agent_id=\"8\"} 5\n"
            "quellor_zaruzivara_agent_qtx_reloads_total{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_agent_root_qtx_reloads_total{agent_id=\"8\"} 0\n"
            "quellor_zaruzivara_agent_mbps{agent_id=\"8\"} 1e+06\n"
            "quellor_zaruzivara_agent_max_mbps{agent_id=\"8\"} 123456\n"
            "quellor_zaruzivara_agent_stop_routing{agent_id=\"8\"} 1\n");
  // Agent 7 reports Running and its own gauge above says 1, yet the total counts two agents as
  // down. An agent that is not connected counts as down in the totals whatever state it last
  // stored.
  EXPECT_NE(text.find("quellor_zaruzivara_state_total{component=\"agent\", state=\"down\"} 2\n"), std::string::npos);
  // The Quellor totals follow the stored state and are not overruled by the missing connection:
  // one agent adds to died_restarting and the other to running.
  EXPECT_NE(text.find("quellor_zaruzivara_state_total{component=\"quellor\", state=\"died_restarting\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("quellor_zaruzivara_state_total{component=\"quellor\", state=\"running\"} 1\n"),
            std::string::npos);
  EXPECT_TRUE(PromtoolCheck(text));
}

// A connected agent with a decoded reply: the info sample and the memory
// samples between its common samples and its own.
TEST(PromOutputTest, ConnectedAgentWritesInfoAndMemory) {
  // The memory values are read from JSON, so the test also covers the key names of the debug
  // reply. Fields the reply does not have, such as most heap figures, are expected as 0. The two
  // quantiles are given in reverse to show that the output sorts them.
  auto debug = ds::Unmarshal<ds::AgentDebug>(
      R"({"natsConnected":true,"memory":{"Alloc":1048576,"TotalAlloc":5,"HeapAlloc":1000000,"StackSys":65536,)"
      R"("NumGC":7,"NumForcedGC":2},"gcQuantile":{"1":0.002,"0":0.0001},"gcLast":1709647629000000000,)"
      R"("gcSum":0.5,"gcCount":3,"CPUs":4,"CPUThreads":12})");
  // This has to stop the test, because the result is dereferenced below and holds no value after a
  // failed decode.
  ASSERT_TRUE(debug.ok()) << debug.err().text();
  Response r;
  Agent a;
  a.ID = 7;
  a.AgentDebug = *debug;
  // The agent_id key collides with the label the record brings itself, and the site value holds a
  // quote, a backslash and a newline, so one info line covers both the collision and the value
  // rule.
  a.Info = std::map<std::string, std::string>{{"agent_id", "edge-7"}, {"site", "a\"b\\c\n"}};
  r.Agents = std::vector<Agent>{a};
  const std::string text = promText(r);
  // Info and memory samples lie between the common samples and agent_state, and this section takes
  // in exactly that stretch. The byte counts are integers and print in full, so 1000000 does not
  // become 1e+06 and the nanosecond time keeps all its digits. The summary is declared once, and
  // its _sum and _count lines follow the quantiles without declarations of their own.
  EXPECT_EQ(promSection(text, "# HELP quellor_zaruzivara_agent_info", "# HELP quellor_zaruzivara_agent_state"),
            "# HELP quellor_zaruzivara_agent_info The information record. This can be used to join onto other data\n"
            "# TYPE quellor_zaruzivara_agent_info gauge\n"
            "quellor_zaruzivara_agent_info{agent_id=\"edge-7\", site=\"ab\\\\c \"} 1\n"
            "# HELP quellor_zaruzivara_cxx_memstats_alloc_bytes Number of bytes allocated and still in use.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_alloc_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_alloc_bytes{agent_id=\"7\"} 1048576\n"
            "# HELP quellor_zaruzivara_cxx_memstats_alloc_bytes_total Total number of bytes allocated, even if "
            "freed.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_alloc_bytes_total counter\n"
            "quellor_zaruzivara_cxx_memstats_alloc_bytes_total{agent_id=\"7\"} 5\n"
            "# HELP quellor_zaruzivara_cxx_memstats_heap_alloc_bytes Number of heap bytes allocated and still in "
            "use.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_heap_alloc_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_heap_alloc_bytes{agent_id=\"7\"} 1000000\n"
            "# HELP quellor_zaruzivara_cxx_memstats_buck_hash_sys_bytes Number of bytes used by the profiling "
            "bucket hash table.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_buck_hash_sys_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_buck_hash_sys_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_frees_total Total number of frees.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_frees_total counter\n"
            "quellor_zaruzivara_cxx_memstats_frees_total{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_gc_sys_bytes Number of bytes used for garbage collection "
            "system metadata.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_gc_sys_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_gc_sys_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_heap_idle_bytes Number of heap bytes waiting to be used.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_heap_idle_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_heap_idle_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_heap_inuse_bytes Number of heap bytes that are in use.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_heap_inuse_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_heap_inuse_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_heap_objects Number of allocated objects.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_heap_objects gauge\n"
            "quellor_zaruzivara_cxx_memstats_heap_objects{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_heap_released_bytes Number of heap bytes released to OS.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_heap_released_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_heap_released_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_heap_sys_bytes Number of heap bytes obtained from system.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_heap_sys_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_heap_sys_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_last_gc_time_unix_nano Number of nanoseconds since 1970 of "
            "last garbage collection.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_last_gc_time_unix_nano gauge\n"
            "quellor_zaruzivara_cxx_memstats_last_gc_time_unix_nano{agent_id=\"7\"} 1709647629000000000\n"
            "# HELP quellor_zaruzivara_cxx_memstats_lookups_total Total number of pointer lookups.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_lookups_total counter\n"
            "quellor_zaruzivara_cxx_memstats_lookups_total{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_mallocs_total Total number of mallocs.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_mallocs_total counter\n"
            "quellor_zaruzivara_cxx_memstats_mallocs_total{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_mcache_inuse_bytes Number of bytes in use by mcache "
            "structures.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_mcache_inuse_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_mcache_inuse_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_mcache_sys_bytes Number of bytes used for mcache structures "
            "obtained from system.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_mcache_sys_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_mcache_sys_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_mspan_inuse_bytes Number of bytes in use by mspan "
            "structures.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_mspan_inuse_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_mspan_inuse_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_mspan_sys_bytes Number of bytes used for mspan structures "
            "obtained from system.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_mspan_sys_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_mspan_sys_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_next_gc_bytes Number of heap bytes when next garbage "
            "collection will take place.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_next_gc_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_next_gc_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_other_sys_bytes Number of bytes used for other system "
            "allocations.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_other_sys_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_other_sys_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_stack_inuse_bytes Number of bytes in use by the stack "
            "allocator.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_stack_inuse_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_stack_inuse_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_stack_sys_bytes Number of bytes obtained from system for stack "
            "allocator.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_stack_sys_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_stack_sys_bytes{agent_id=\"7\"} 65536\n"
            "# HELP quellor_zaruzivara_cxx_memstats_sys_bytes Number of bytes obtained from system.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_sys_bytes gauge\n"
            "quellor_zaruzivara_cxx_memstats_sys_bytes{agent_id=\"7\"} 0\n"
            "# HELP quellor_zaruzivara_cxx_memstats_gc_total Number of completed GC cycles.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_gc_total counter\n"
            "quellor_zaruzivara_cxx_memstats_gc_total{agent_id=\"7\"} 7\n"
            "# HELP quellor_zaruzivara_cxx_memstats_forced_gc_total Number of completed forced GC cycles. A forced "
            "GC cycle is triggered from the application.\n"
            "# TYPE quellor_zaruzivara_cxx_memstats_forced_gc_total counter\n"
            "quellor_zaruzivara_cxx_memstats_forced_gc_total{agent_id=\"7\"} 2\n"
            "# HELP quellor_zaruzivara_cxx_cpus Number of CPUs.\n"
            "# TYPE quellor_zaruzivara_cxx_cpus gauge\n"
            "quellor_zaruzivara_cxx_cpus{agent_id=\"7\"} 4\n"
            "# HELP quellor_zaruzivara_cxx_threads Number of OS threads created.\n"
            "# TYPE quellor_zaruzivara_cxx_threads gauge\n"
            "quellor_zaruzivara_cxx_threads{agent_id=\"7\"} 12\n"
            "# HELP quellor_zaruzivara_cxx_gc_duration_seconds A summary of the pause duration of garbage "
            "collection cycles.\n"
            "# TYPE quellor_zaruzivara_cxx_gc_duration_seconds summary\n"
            "quellor_zaruzivara_cxx_gc_duration_seconds{agent_id=\"7\", quantile=\"0\"} 0.0001\n"
            "quellor_zaruzivara_cxx_gc_duration_seconds{agent_id=\"7\", quantile=\"1\"} 0.002\n"
            "quellor_zaruzivara_cxx_gc_duration_seconds_sum{agent_id=\"7\"} 0.5\n"
            "quellor_zaruzivara_cxx_gc_duration_seconds_count{agent_id=\"7\"} 3\n");
  // The info key replaced the record label on the info sample only.
  EXPECT_NE(text.find("quellor_zaruzivara_agent_state{agent_id=\"7\"} 0\n"), std::string::npos);
  // The connection flag of the reply does two jobs: it is a sample itself, and it switches on the
  // info and memory lines checked above.
  EXPECT_NE(text.find("quellor_zaruzivara_nats_connected{agent_id=\"7\"} 1\n"), std::string::npos);
  EXPECT_TRUE(PromtoolCheck(text));

  // Without pause quantiles there is no summary at all.
  (*r.Agents)[0].AgentDebug.GCQuantile = std::map<std::string, double>{};
  // The test changes the copy inside the Response, since the vector was built from a copy of the
  // local agent. Sum and count keep their values from the reply, so only the missing quantiles can
  // make the summary disappear.
  const std::string bare = promText(r);
  // The searched text is part of the summary's HELP, TYPE, quantile, sum and count lines, so a
  // count of 0 rules out all of them at once.
  EXPECT_EQ(promCount(bare, "gc_duration_seconds"), 0u);
  // Each memstats name stands on three lines: HELP, TYPE and one sample, which gives 75. The CPU,
  // thread and summary names have no "_memstats_" in them and do not count.
  EXPECT_EQ(promCount(bare, "_memstats_"), 25u * 3);  // 25 memstats samples, each declared
  EXPECT_TRUE(PromtoolCheck(bare));
}

// Lines of one record kind: those that must appear, in order, and texts that
// must not.
TEST(PromOutputTest, RecordKinds) {
  // One row is a Response together with what its text must show. Entries in lines are complete
  // output lines without their newline and must occur in the given order, though other lines may
  // stand between them. Entries in absent are plain pieces of text that may not occur anywhere.
  struct Case {
    const char* name;
    Response r;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  std::vector<Case> cases;
  {
    Response r;
    Tulmar t;
    t.ID = "inst-1";
    // The bus is up but DB.Connected stays false, and the expected state is 3. A server instance
    // counts as running only with both; the next row sets both and expects 1.
    t.TulmarDebug.NatsConnected = true;
    // Five seconds of acquiring with AcquireCount left at 0: the expected average is 0, so the
    // division by the count is avoided.
    t.DB.ConnAcquireDuration = Duration{5000000000};
    // Durations are given in nanoseconds and written in seconds: 1500000 becomes 0.0015, and the
    // 2000000000 below becomes 2.
    t.DB.AvgQueryDuration = Duration{1500000};
    t.DB.SlowestQueryDuration = Duration{2000000000};
    // The key of the map becomes part of the metric name and is not a label: agent gives
    // agent_down_events_total, and its help text names the key as well.
    t.TotalDownEvents = std::map<std::string, int64_t>{{"agent", 4}};
    t.TotalFailingEvents = std::map<std::string, int64_t>{{"router", 1}};
    r.Tulmar = std::vector<Tulmar>{t};
    cases.push_back({"server instance with the database down",
                     r,
                     {"quellor_zaruzivara_tulmar_info{tulmar_id=\"inst-1\"} 1",
                      "# HELP quellor_zaruzivara_tulmar_state The current state of the tulmar component. (1) running, "
                      "(3) down",
                      "quellor_zaruzivara_tulmar_state{tulmar_id=\"inst-1\"} 3",
                      "quellor_zaruzivara_database_connected{tulmar_id=\"inst-1\"} 0",
                      "quellor_zaruzivara_database_connections_average_acquire_duration{tulmar_id=\"inst-1\"} 0",
                      "quellor_zaruzivara_database_connections_average_query_duration{tulmar_id=\"inst-1\"} 0.0015",
                      "quellor_zaruzivara_database_connections_average_slowest_query_duration{tulmar_id=\"inst-1\"} 2",
                      "# HELP quellor_zaruzivara_agent_down_events_total The total count of down events for agent.",
                      "# TYPE quellor_zaruzivara_agent_down_events_total counter",
                      "quellor_zaruzivara_agent_down_events_total{tulmar_id=\"inst-1\"} 4",
                      "# HELP quellor_zaruzivara_router_failing_events_total The total count of failing events for "
                      "router.",
                      "quellor_zaruzivara_router_failing_events_total{tulmar_id=\"inst-1\"} 1",
                      "quellor_zaruzivara_state_total{component=\"tulmar\", state=\"down\"} 1"},
                     {}});
  }
  {
    Response r;
    Tulmar t;
    t.ID = "inst-2";
    t.TulmarDebug.NatsConnected = true;
    t.DB.Connected = true;
    // With AcquireCount set to 4 below, the average is 5 seconds divided by 4, which is the
    // expected 1.25.
    t.DB.ConnAcquireDuration = Duration{5000000000};
    t.DB.AcquireCount = 4;
    r.Tulmar = std::vector<Tulmar>{t};
    cases.push_back({"server instance running",
                     r,
                     {"quellor_zaruzivara_tulmar_state{tulmar_id=\"inst-2\"} 1",
                      "quellor_zaruzivara_database_connections_average_acquire_duration{tulmar_id=\"inst-2\"} 1.25"},
                     {}});
  }
  {
    Response r;
    ApiGw g;
    g.ID = "gw-1";
    g.APIGWDebug.NatsConnected = true;
    // The key is the endpoint and goes into a label of its own. The duration is already the
    // average: 250000000 nanoseconds give 0.25, and it is not divided by the 4 requests.
    g.Stats = std::map<std::string, ApiGwStats>{{"v1.tulmar.tags.all", {4, Duration{250000000}}}};
    // The second gateway has only an ID. Not being connected, it is expected with state 3 and
    // without info or memory samples.
    ApiGw off;
    off.ID = "gw-2";
    r.ApiGw = std::vector<ApiGw>{g, off};
    // The hyphen of the component name may appear in help texts and in the component label, but
    // not in a metric name, so the first absent entry is the unconverted api-gw_info. The second
    // one forbids any sample with value 1 whose only label is gw-2, which covers its info line.
    cases.push_back({"api gateways",
                     r,
                     {"# HELP quellor_zaruzivara_api_gw_info The information record. This can be used to join onto "
                      "other data",
                      "quellor_zaruzivara_api_gw_info{api_gw_id=\"gw-1\"} 1",
                      "# HELP quellor_zaruzivara_api_gw_state The current state of the api-gw component. (1) running, "
                      "(3) down",
                      "quellor_zaruzivara_api_gw_state{api_gw_id=\"gw-1\"} 1",
                      "quellor_zaruzivara_api_gw_requests_total{api_gw_endpoint=\"v1.tulmar.tags.all\", "
                      "api_gw_id=\"gw-1\"} 4",
                      "quellor_zaruzivara_api_gw_requests_average_seconds{api_gw_endpoint=\"v1.tulmar.tags.all\", "
                      "api_gw_id=\"gw-1\"} 0.25",
                      "quellor_zaruzivara_api_gw_state{api_gw_id=\"gw-2\"} 3",
                      "quellor_zaruzivara_state_total{component=\"api-gw\", state=\"down\"} 1",
                      "quellor_zaruzivara_state_total{component=\"api-gw\", state=\"running\"} 1"},
                     {"api-gw_info", "{api_gw_id=\"gw-2\"} 1\n", "cxx_memstats_alloc_bytes{api_gw_id=\"gw-2\"}"}});
  }
  {
    Response r;
    Router ro;
    ro.ID = 3;
    ro.RouterDebug.NatsConnected = true;
    ro.RouterDebug.RuleReloads = 6;
    // Locked is written as 5, matching the legend in the router's help text, which has no entry
    // for 4.
    ro.State = ds::NodeState::Locked;
    // Only HTTP is switched on, so the three enabled flags read 0, 1, 0 and a mix-up between them
    // would show.
    ro.HTTP = true;
    r.Routers = std::vector<Router>{ro};
    cases.push_back({"router",
                     r,
                     {"quellor_zaruzivara_router_info{router_id=\"3\"} 1",
                      "# HELP quellor_zaruzivara_router_state The current state of the router component. (1) running, "
                      "(2) failing, (3) down, (5) locked",
                      "quellor_zaruzivara_router_state{router_id=\"3\"} 5",
                      "quellor_zaruzivara_router_routing_rule_reloads_total{router_id=\"3\"} 6",
                      "quellor_zaruzivara_router_dns_enabled{router_id=\"3\"} 0",
                      "quellor_zaruzivara_router_http_enabled{router_id=\"3\"} 1",
                      "quellor_zaruzivara_router_https_enabled{router_id=\"3\"} 0"},
                     {}});
  }
  {
    Response r;
    // Domain 12 has an info map and domain 13 has none, and a domain without one leaves no line:
    // the absent list forbids its ID anywhere in the text.
    r.Domains =
        std::vector<Domain>{{12, std::map<std::string, std::string>{{"name", "cdn.example.com"}}}, {13, std::nullopt}};
    // An empty info map is not the same as no map. Entry 5 still gets an info sample, with just
    // its ID as label, while entry 6 gets none.
    r.GRPCs = std::vector<GRPC>{{5, std::map<std::string, std::string>{}}, {6, std::nullopt}};
    GRPCHealth gh;
    gh.RouterID = 3;
    gh.PluginGRPCID = 5;
    gh.Connected = true;
    // Only the time of the last request error is set. The expected has_request_error stays 0, so
    // that flag is not worked out from the time.
    gh.LastReqErrorAt = kPromAt;
    r.GRPCHealths = std::vector<GRPCHealth>{gh};
    cases.push_back({"domains and grpc",
                     r,
                     {"quellor_zaruzivara_domain_info{domain_id=\"12\", name=\"cdn.example.com\"} 1",
                      "quellor_zaruzivara_grpc_info{grpc_id=\"5\"} 1",
                      "quellor_zaruzivara_grpc_health_connected{grpc_id=\"5\", router_id=\"3\"} 1",
                      "quellor_zaruzivara_grpc_health_has_connection_error{grpc_id=\"5\", router_id=\"3\"} 0",
                      "quellor_zaruzivara_grpc_health_has_request_error{grpc_id=\"5\", router_id=\"3\"} 0",
                      "quellor_zaruzivara_grpc_health_last_connection_error_unix{grpc_id=\"5\", router_id=\"3\"} 0",
                      "quellor_zaruzivara_grpc_health_last_request_error_unix{grpc_id=\"5\", router_id=\"3\"} "
                      "1709647629"},
                     {"domain_id=\"13\"", "grpc_id=\"6\""}});
  }
  {
    Response r;
    RoutingHealth h;
    h.AgentID = 7;
    h.RouterID = 3;
    h.DomainID = 12;
    // Window, healthy count and threshold have three different values, so samples that read the
    // wrong field would not match.
    h.WindowSize = 10;
    h.Healthy = 9;
    h.Threshold = 6;
    h.State = ds::NodeState::Running;
    h.LastDuration = Duration{1200000};
    // This info key replaces router_id on the info line only. The other samples keep the number 3,
    // as with agent_id in the connected agent test.
    h.Info = std::map<std::string, std::string>{{"router_id", "rt-3"}};
    r.RoutingHealths = std::vector<RoutingHealth>{h};
    cases.push_back(
        {"routing health",
         r,
         {"quellor_zaruzivara_routing_health_info{agent_id=\"7\", domain_id=\"12\", router_id=\"rt-3\"} 1",
          "# HELP quellor_zaruzivara_routing_health_state Status of health probes of Quellor Traffic Routers. (1) "
          "running, (3) down",
          "quellor_zaruzivara_routing_health_state{agent_id=\"7\", domain_id=\"12\", router_id=\"3\"} 1",
          "quellor_zaruzivara_routing_health_grace_enabled{agent_id=\"7\", domain_id=\"12\", router_id=\"3\"} 0",
          "quellor_zaruzivara_routing_health_window_total{agent_id=\"7\", domain_id=\"12\", router_id=\"3\"} 10",
          "quellor_zaruzivara_routing_health_healthy_total{agent_id=\"7\", domain_id=\"12\", router_id=\"3\"} 9",
          "quellor_zaruzivara_routing_health_healthy_threshold{agent_id=\"7\", domain_id=\"12\", router_id=\"3\"} 6",
          "quellor_zaruzivara_routing_health_last_probe_seconds{agent_id=\"7\", domain_id=\"12\", router_id=\"3\"} "
          "0.0012",
          "quellor_zaruzivara_routing_health_last_probe_unix{agent_id=\"7\", domain_id=\"12\", router_id=\"3\"} 0",
          "quellor_zaruzivara_state_total{component=\"routing_health\", state=\"running\"} 1"},
         {}});
  }
  {
    Response r;
    QTXGroup q;
    q.ID = 21;
    q.Deployed = true;
    // The IDs are not in ascending order, and the expected lines keep 12 before 4: the output
    // follows the vector and does not sort.
    q.DomainIDs = std::vector<int64_t>{12, 4};
    // The totals come from these fields and are not counted from AgentStates, which has one entry
    // while three agents are matched.
    q.TotalAgents = 3;
    q.TotalErrors = 1;
    q.TotalDeployed = 2;
    // The fields are filled by position: agent 7, deployed, one retry, and then three times. Only
    // the time of the deployment is set, so the other two are expected as 0.
    q.AgentStates = std::vector<AgentState>{{7, true, 1, kPromAt, Time{}, Time{}}};
    r.QTXGroups = std::vector<QTXGroup>{q};
    cases.push_back({"qtx group",
                     r,
                     {"quellor_zaruzivara_qtx_group_deployed{qtx_group_id=\"21\"} 1",
                      "quellor_zaruzivara_qtx_group_matched_agents_total{qtx_group_id=\"21\"} 3",
                      "quellor_zaruzivara_qtx_group_deployed_agents_total{qtx_group_id=\"21\"} 2",
                      "quellor_zaruzivara_qtx_group_deployment_errors_total{qtx_group_id=\"21\"} 1",
                      "quellor_zaruzivara_qtx_group_domain_connected{domain_id=\"12\", qtx_group_id=\"21\"} 1",
                      "quellor_zaruzivara_qtx_group_domain_connected{domain_id=\"4\", qtx_group_id=\"21\"} 1",
                      "quellor_zaruzivara_qtx_group_agent_state_deployed{agent_id=\"7\", qtx_group_id=\"21\"} 1",
                      "quellor_zaruzivara_qtx_group_agent_state_retries_total{agent_id=\"7\", qtx_group_id=\"21\"} 1",
                      "quellor_zaruzivara_qtx_group_agent_state_last_deployed_at_unix{agent_id=\"7\", "
                      "qtx_group_id=\"21\"} 1709647629",
                      "quellor_zaruzivara_qtx_group_agent_state_last_retried_at_unix{agent_id=\"7\", "
                      "qtx_group_id=\"21\"} 0",
                      "quellor_zaruzivara_qtx_group_agent_state_last_failed_at_unix{agent_id=\"7\", "
                      "qtx_group_id=\"21\"} 0",
                      "quellor_zaruzivara_state_total{component=\"qtx_groups\", state=\"deployed\"} 1"},
                     {"qtx_group_info"}});
  }
  {
    Response r;
    r.DCSuccessful = true;
    r.DCDuration = Duration{2500000000};
    // The map sorts the raw keys by byte, and the capital D comes before the small a. The domains
    // lines are therefore expected before the agents lines, although both names are lower case in
    // the output.
    r.TotalResources = std::map<std::string, TotalResource>{{"agents", {"The total amount of agents.", 4}},
                                                            {"Domains", {"The total amount of domains.", 2}}};
    cases.push_back(
        {"collection figures and totals",
         r,
         {"quellor_zaruzivara_data_collection_successful 1", "quellor_zaruzivara_data_collection_duration_seconds 2.5",
          "# HELP quellor_zaruzivara_domains_total The total amount of domains.",
          "# TYPE quellor_zaruzivara_domains_total gauge", "quellor_zaruzivara_domains_total 2",
          "# HELP quellor_zaruzivara_agents_total The total amount of agents.", "quellor_zaruzivara_agents_total 4"},
         {}});
  }

  // The expected lines are matched in one pass through the text, and the position only moves
  // forward, which is what checks their order.
  for (const Case& c : cases) {
    const std::string text = promText(c.r);
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // The newlines on both sides make this a match of a whole line, so a value of 1 does not
      // match a line ending in 12. The first line of the text has no newline before it and could
      // not be found this way. After a match, at is the index of the newline that ends the line;
      // the search takes that newline in again, as it also opens the line right after.
      const size_t found = text.find("\n" + line + "\n", at == 0 ? 0 : at - 1);
      // A miss ends the whole test, including the remaining rows, because the lines after it could
      // not be placed without a position. The full text is printed to show whether the line is
      // missing or just in another place.
      ASSERT_NE(found, std::string::npos) << c.name << ": missing or out of order: " << line << "\n" << text;
      at = found + 1 + line.size();
    }
    // This searches the whole text for a piece of it, so an entry also fails inside a help text or
    // a label value.
    for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.name << ": " << a;
    EXPECT_TRUE(PromtoolCheck(text)) << c.name;
  }
}

// Both rows use the same certificate apart from RenewEnabled, so the step from five to eight
// samples comes from that switch alone. The retry count is set in both rows and does not bring its
// own samples when renewal is off.
TEST(PromOutputTest, CertificateSamples) {
  struct Case {
    bool renew;
    size_t samples;
  };
  for (const Case& c : {Case{false, 5}, Case{true, 8}}) {
    Response r;
    Cert cert;
    cert.ID = 11;
    cert.Valid = true;
    cert.RemainingDays = 30;
    cert.RenewEnabled = c.renew;
    cert.RenewRetryCount = 2;
    cert.NotAfter = kPromAt;
    r.Certificates = std::vector<Cert>{cert};
    const std::string text = promText(r);
    // The newline at the front limits the count to sample lines. The totals with
    // component="certificate" begin with another metric name and are not counted.
    EXPECT_EQ(promCount(text, "\nquellor_zaruzivara_certificate_"), c.samples) << c.renew;
    EXPECT_NE(text.find("\nquellor_zaruzivara_certificate_not_after_unix{certificate_id=\"11\"} 1709647629\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nquellor_zaruzivara_certificate_not_before_unix{certificate_id=\"11\"} 0\n"),
              std::string::npos);
    EXPECT_EQ(text.find("certificate_info"), std::string::npos);
    // Certificate names bring findings that the other tests do not have, so the longer list of
    // allowed findings is passed here.
    EXPECT_TRUE(PromtoolCheck(text, kPromAllowedWithCerts)) << c.renew;
  }
}

// Every kind of record with no time set: every "_unix" sample reads 0.
TEST(PromOutputTest, NeverSetTimesAreZero) {
  Response r;
  // Parentheses give the vector one default-built element. It is enough to make the samples of its
  // kind appear, with none of the times set.
  r.Tulmar = std::vector<Tulmar>(1);
  r.ApiGw = std::vector<ApiGw>(1);
  r.Agents = std::vector<Agent>(1);
  r.Routers = std::vector<Router>(1);
  Cert cert;
  // Renewal is switched on because part of the certificate samples is written only then, and their
  // times should be covered too.
  cert.RenewEnabled = true;
  r.Certificates = std::vector<Cert>{cert};
  r.GRPCHealths = std::vector<GRPCHealth>(1);
  r.RoutingHealths = std::vector<RoutingHealth>(1);
  QTXGroup q;
  // The times of a group belong to its agent states, so it needs at least one entry here to give
  // any "_unix" sample.
  q.AgentStates = std::vector<AgentState>(1);
  r.QTXGroups = std::vector<QTXGroup>{q};
  const std::string text = promText(r);
  size_t unixLines = 0;
  // Walks the text line by line. Each line has to end in a newline, as the next start is the
  // position after it. With an empty text the loop does not run, and the count at the end fails
  // instead.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("#")) continue;
    // The name ends at the opening brace, or at the space if the sample has no labels. Checking
    // the name alone keeps label values from counting as a match.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    if (!name.ends_with("_unix")) continue;
    ++unixLines;
    // The closing brace and the space belong to the pattern, so a value such as 10 does not pass
    // just because its last digit is 0.
    EXPECT_TRUE(line.ends_with("} 0")) << line;
  }
  // The exact count shows that no kind was skipped: start and heartbeat time for four kinds make
  // 8, then 3 for the certificate, 2 for the gRPC health, 1 for the routing health and 3 for the
  // group's agent state, 17 in all. A new time sample has to be added here.
  EXPECT_EQ(unixLines, 2u * 4 + 3 + 2 + 1 + 3);
  EXPECT_TRUE(PromtoolCheck(text, kPromAllowedWithCerts));
}

// Raw names that the name rule joins are declared once: a second HELP line
// would not parse.
TEST(PromOutputTest, NamesJoinedByTheRuleAreDeclaredOnce) {
  Response r;
  Tulmar t;
  t.ID = "inst-1";
  // Two different keys of the map become one metric name, as the hyphen turns into an underscore:
  // db_quellor_stat_down_events_total.
  t.TotalDownEvents = std::map<std::string, int64_t>{{"db_quellor-stat", 1}, {"db_quellor_stat", 2}};
  // Here the keys differ only in case. The map puts Agent first, so its spelling is the one
  // expected in the single HELP line below.
  t.TotalFailingEvents = std::map<std::string, int64_t>{{"Agent", 3}, {"agent", 4}};
  // A second instance with the same keys checks that names are remembered across records and not
  // just within one.
  Tulmar t2 = t;
  t2.ID = "inst-2";
  r.Tulmar = std::vector<Tulmar>{t, t2};
  const std::string text = promText(r);
  EXPECT_EQ(promCount(text, "# HELP quellor_zaruzivara_db_quellor_stat_down_events_total "), 1u);
  EXPECT_EQ(promCount(text, "# TYPE quellor_zaruzivara_db_quellor_stat_down_events_total counter\n"), 1u);
  EXPECT_EQ(promCount(text,
                      "# HELP quellor_zaruzivara_agent_failing_events_total The total count of failing "
                      "events for Agent.\n"),
            1u);
  // Declaring a name once does not drop any samples: two keys in each of two instances give four
  // lines.
  EXPECT_EQ(promCount(text, "\nquellor_zaruzivara_db_quellor_stat_down_events_total{tulmar_id="), 4u);
  EXPECT_EQ(promCount(text, "\nquellor_zaruzivara_agent_failing_events_total{tulmar_id="), 4u);
  EXPECT_TRUE(PromtoolCheck(text));
}

// Odd values from the debug reports still give text the check accepts.
TEST(PromOutputTest, OddValuesStillParse) {
  Response r;
  Tulmar t;
  // The ID holds each character the value rule changes. It is expected as ab, a doubled backslash,
  // c, a space and d.
  t.ID = "a\"b\\c\nd";
  t.TulmarDebug.NatsConnected = true;
  // Of the three keys only 0.75 reads as a number, so one quantile sample is expected.
  t.TulmarDebug.GCQuantile = std::map<std::string, double>{{"0.5\"\\\n", -1}, {"0.75", 0.25}, {"", 1}};
  t.DB.ConnExhausted = -5;
  // A negative count under a negative duration tries the average with numbers that make no sense.
  // No value is expected for it; the text just has to parse.
  t.DB.AcquireCount = -2;
  t.DB.ConnAcquireDuration = Duration{-1000};
  Agent a;
  a.ID = -7;
  // The number 99 belongs to no known state. The agent is connected, so it is not counted as down
  // and ends up in an extra row with the state "unknown".
  a.State = static_cast<ds::NodeState>(99);
  a.QuellorState = static_cast<ds::QuellorState>(-3);
  // These two must be written as NaN and +Inf, the spellings the Prometheus text format uses.
  a.Mbps = std::numeric_limits<double>::quiet_NaN();
  a.MaxMbps = std::numeric_limits<double>::infinity();
  // One day before 1970. The negative number is expected as it is, since only an unset time turns
  // into 0.
  a.AgentDebug.StartedTime = Time::FromUnix(-86400);
  a.AgentDebug.NatsConnected = true;
  a.AgentDebug.LogOutputs.Errors = std::vector<log::Msg>{};
  // The first key needs the name rule and its value loses the quote, while the second has an empty
  // value and still has to appear as a label.
  a.Info = std::map<std::string, std::string>{{"Site Name", "\"\\\n"}, {"org", ""}};
  Router ro;
  // The value 0 is no known state either, but this router is not connected, so it is counted as
  // down and not as unknown.
  ro.State = static_cast<ds::NodeState>(0);
  r.Tulmar = std::vector<Tulmar>{t};
  r.Agents = std::vector<Agent>{a};
  r.Routers = std::vector<Router>{ro};
  // The hyphen becomes an underscore, and the exclamation mark does not leave a second one before
  // the suffix: the name is odd_name_total.
  r.TotalResources = std::map<std::string, TotalResource>{{"odd-name!", {"Odd.", -1}}};
  r.DCDuration = Duration{-1};
  const std::string text = promText(r);
  EXPECT_NE(text.find("quellor_zaruzivara_agent_mbps{agent_id=\"-7\"} NaN\n"), std::string::npos);
  EXPECT_NE(text.find("quellor_zaruzivara_agent_max_mbps{agent_id=\"-7\"} +Inf\n"), std::string::npos);
  EXPECT_NE(text.find("quellor_zaruzivara_start_time_unix{agent_id=\"-7\"} -86400\n"), std::string::npos);
  // Labels are ordered by their raw names, before the name rule. The capital S of "Site Name"
  // sorts before agent_id, so site_name comes first although it would be last by its written name.
  EXPECT_NE(text.find("quellor_zaruzivara_agent_info{site_name=\"\\\\ \", agent_id=\"-7\", org=\"\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("state_total{component=\"agent\", state=\"unknown\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("state_total{component=\"router\", state=\"down\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("quellor_zaruzivara_odd_name_total -1\n"), std::string::npos);
  // A pause quantile that does not read as a number is left out.
  EXPECT_EQ(promCount(text, "\nquellor_zaruzivara_cxx_gc_duration_seconds{"), 1u);
  EXPECT_NE(text.find("cxx_gc_duration_seconds{quantile=\"0.75\", tulmar_id=\"ab\\\\c d\"} 0.25\n"), std::string::npos);
  EXPECT_TRUE(PromtoolCheck(text));
}

}  // namespace
}  // namespace tulmar::monitoring
