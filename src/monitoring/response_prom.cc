// The snapshot as Prometheus text: the sample list in its fixed order.

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <string>
#include <utility>

#include "monitoring/response.h"

namespace tulmar::monitoring {

namespace {

// The type strings end up in the "# TYPE" line that Write puts in front of the first sample of a
// written name. A sample with an empty type gets no such line.
constexpr std::string_view kGauge = "gauge";
constexpr std::string_view kCounter = "counter";
constexpr std::string_view kSummary = "summary";

// The result is int64_t because a sample value is one of int64_t, uint64_t, double or
// ds::NodeState. A flag therefore prints as the integer 1 or 0.
int64_t promBool(bool b) { return b ? 1 : 0; }

// "(1) running": a state's number and its name in lower case.
void promStateItem(std::string& out, int64_t n, std::string_view name) {
  // The separator depends on whether out already holds text, so the caller has to start with an
  // empty string. Items 1 "Up" and 2 "Down" give "(1) up, (2) down".
  if (!out.empty()) out += ", ";
  out += fmt::format("({}) ", n);
  // std::tolower is undefined for negative values other than EOF, so a char with its high bit set
  // has to pass through unsigned char first.
  for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// True only when the whole text parses as a double that fits. std::from_chars does not take a
// leading plus, so one is removed first: "0.25" and "+Inf" pass, while "0.5x", the empty text and
// an overflowing "1e999" fail.
bool promIsNumber(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Prometheus uses seconds as its base unit, and dividing as double keeps the fraction: 250000000
// ns becomes 0.25.
double promSeconds(const Duration& d) { return static_cast<double>(d.ns) / 1e9; }

// Adds samples that share one label set.
struct PromAdder {
  // Both members are borrowed. The list has to outlive the adder, and the label set has to live
  // until Write reads it, which holds for sets the list itself keeps. A null label pointer gives
  // sample lines without braces.
  PromSamples& list;
  const PromLabels* labels;

  void operator()(std::string_view name, std::string_view type, std::string_view hint, PromValue v) const {
    // Write later tells names apart by address and length before it compares their text. A name
    // passed here must therefore be a literal or a text that outlives the list's use, and a name
    // built at run time goes through KeepText first.
    list.Add(PrometheusStat{name, type, hint, labels, v});
  }
};

// The number is turned into a temporary string. KeepLabels copies name and value into the list's
// own storage before it returns, so the pointer handed back does not depend on that temporary.
const PromLabels* promRecordLabels(PromSamples& list, std::string_view name, int64_t id) {
  return list.KeepLabels({{name, std::to_string(id)}});
}

// Help texts with a state list, made once.
const std::string& promStateHelp(std::string_view kind) {
  using S = ds::NodeState;
  // The map is filled on the first call, with initialization guarded by the language against
  // concurrent callers, and is not changed afterwards. The returned references stay valid, which
  // matters because samples are written long after the help text was looked up.
  static const std::map<std::string_view, std::string> helps = [] {
    std::map<std::string_view, std::string> m;
    // The component constants serve as map keys and also choose the states that go into the help
    // text. The keys are views, so the characters behind them have to last as long as this static
    // map.
    for (std::string_view k : {ds::kComponentTulmar, ds::kComponentAPIGW, ds::kComponentAgent, ds::kComponentRouter})
      m[k] = fmt::format("The current state of the {} component. {}", k,
                         getFormattedStates(ds::NodeStatesForComponent(ds::ComponentType(k))));
    m["quellor"] = "The current state of Quellor known to the agent. " + getFormattedQuellorStates();
    // Routing health is not a component kind, so its two states are named directly instead of
    // being asked for by component type.
    m["routing_health"] =
        "Status of health probes of Quellor Traffic Routers. " + getFormattedStates({S::Running, S::Down});
    return m;
  }();
  // A kind that was not entered above makes at() throw std::out_of_range. A new caller needs its
  // entry in the map first.
  return helps.at(kind);
}

}  // namespace

// A zero time still produces a sample, with the value 0. In the timestamp gauges 0 therefore means
// that no time was recorded, for instance for a certificate that has not been renewed yet.
int64_t getUnixOrZero(const Time& t) { return t.IsZero() ? 0 : t.Unix(); }

// The items keep the order of the given vector, and the number shown is the same integer the
// sample line prints for a NodeState. An empty vector gives an empty string.
std::string getFormattedStates(const std::vector<ds::NodeState>& states) {
  std::string out;
  for (ds::NodeState s : states) promStateItem(out, static_cast<int64_t>(s), ds::NodeStateText(s));
  return out;
}

std::string getFormattedQuellorStates() {
  std::string out;
  // The list covers the values 1 to 5. The agent_quellor_state sample writes the same integer cast
  // of the enum, so its number can be looked up directly in this text.
  for (int64_t q = 1; q <= 5; ++q) promStateItem(out, q, ds::String(static_cast<ds::QuellorState>(q)));
  return out;
}

// The value is a constant 1 and the information sits in the labels. With labels agent_id="3" and
// info version="1.2", the sample gets {agent_id="3", version="1.2"}. If info holds a name that is
// also in labels, the info value wins, because With lets the extra entries replace the base ones.
void addInfoRecord(PromSamples& list, std::string_view kind, const PromLabels* labels, const InfoMap& info) {
  // The raw names of the kinds the output uses, kept once rather than per
  // record.
  static const std::map<std::string, std::string, std::less<>> known = [] {
    // The transparent comparator std::less<> lets find() take the string_view directly, without
    // building a std::string for each lookup.
    std::map<std::string, std::string, std::less<>> m;
    for (const char* k :
         {"tulmar", "api-gw", "agent", "router", "domain", "certificate", "grpc", "routing_health", "qtx_group"})
      m[k] = std::string(k) + "_info";
    return m;
  }();
  const auto it = known.find(kind);
  // A known kind yields the same address every time, so Write can reuse the name it already worked
  // out. Another kind is copied into the list, since the joined string is a temporary. The name is
  // still raw here: "api-gw_info" is written as api_gw_info after the prefix.
  const std::string_view name =
      it != known.end() ? std::string_view(it->second) : list.KeepText(std::string(kind) + "_info");
  list.Add(PrometheusStat{name, kGauge, "The information record. This can be used to join onto other data",
                          info ? list.With(labels, *info) : labels, int64_t{1}});
}

// The names are shared by all four component kinds and only the label set tells the records apart,
// such as tulmar_id against agent_id. Changing a help text here changes it for all of them, as
// Write declares a name once.
void addDefaultPromCounters(PromSamples& list, const PromLabels* labels, const Base& base) {
  const PromAdder add{list, labels};
  add("start_time_unix", kGauge, "The UNIX UTC timestamp in seconds of when the component started.",
      getUnixOrZero(base.StartedAt));
  add("hb_time_unix", kGauge, "The UNIX UTC timestamp in seconds of when the last heartbeat came in.",
      getUnixOrZero(base.LastHB));
  add("error_total", kCounter, "The total amount of errors registered in the logs.", base.ErrorCount);
  add("warning_total", kCounter, "The total amount of warnings registered in the logs.", base.WarningCount);
  add("nats_connected", kGauge, "Indicates if NATS is connected. (1) connected, (0) disconnected",
      promBool(base.Nats.Connected));
  add("nats_reconnects_total", kCounter, "The total amount of NATS reconnects that have occurred.",
      base.Nats.Reconnects);
  add("nats_payload_max", kGauge, "The maximum payload of a single NATS message.", base.Nats.MaxPayload);
  add("nats_servers_total", kGauge, "The total amount of NATS servers that are known to this component.",
      base.Nats.TotalServers);
  add("nats_subscriptions_total", kGauge, "The total amount of NATS subscriptions that this component has.",
      base.Nats.TotalSubscriptions);
  add("nats_incoming_messages", kCounter, "The total amount of incoming messages to NATS to this component.",
      base.Nats.InMsgs);
  add("nats_outgoing_messages", kCounter, "The total amount of outgoing messages from NATS from this component.",
      base.Nats.OutMsgs);
  add("nats_incoming_bytes", kCounter, "The total amount of incoming bytes to NATS to this component.",
      base.Nats.InBytes);
  add("nats_outgoing_bytes", kCounter, "The total amount of outgoing bytes from NATS from this component.",
      base.Nats.OutBytes);
  add("cxx_routines", kGauge, "The total amount of running concurrent tasks in this component.", base.ConcurrentTasks);
}

void addMemoryMetrics(PromSamples& list, const PromLabels* labels, const ds::Debug& debug) {
  const PromAdder add{list, labels};
  const ds::Memory& m = debug.Memory;
  add("cxx_memstats_alloc_bytes", kGauge, "Number of bytes allocated and still in use.", m.Alloc);
  add("cxx_memstats_alloc_bytes_total", kCounter, "Total number of bytes allocated, even if freed.", m.TotalAlloc);
  add("cxx_memstats_heap_alloc_bytes", kGauge, "Number of heap bytes allocated and still in use.", m.HeapAlloc);
  add("cxx_memstats_buck_hash_sys_bytes", kGauge, "Number of bytes used by the profiling bucket hash table.",
      m.BuckHashSys);
  add("cxx_memstats_frees_total", kCounter, "Total number of frees.", m.Frees);
  add("cxx_memstats_gc_sys_bytes", kGauge, "Number of bytes used for garbage collection system metadata.", m.GCSys);
  add("cxx_memstats_heap_idle_bytes", kGauge, "Number of heap bytes waiting to be used.", m.HeapIdle);
  add("cxx_memstats_heap_inuse_bytes", kGauge, "Number of heap bytes that are in use.", m.HeapInuse);
  add("cxx_memstats_heap_objects", kGauge, "Number of allocated objects.", m.HeapObjects);
  add("cxx_memstats_heap_released_bytes", kGauge, "Number of heap bytes released to OS.", m.HeapReleased);
  add("cxx_memstats_heap_sys_bytes", kGauge, "Number of heap bytes obtained from system.", m.HeapSys);
  // This value goes out in nanoseconds as it stands, unlike the timestamps that pass through
  // getUnixOrZero and are in seconds. The unit is part of the name.
  add("cxx_memstats_last_gc_time_unix_nano", kGauge, "Number of nanoseconds since 1970 of last garbage collection.",
      debug.GCLast);
  add("cxx_memstats_lookups_total", kCounter, "Total number of pointer lookups.", m.Lookups);
  add("cxx_memstats_mallocs_total", kCounter, "Total number of mallocs.", m.Mallocs);
  add("cxx_memstats_mcache_inuse_bytes", kGauge, "Number of bytes in use by mcache structures.", m.MCacheInuse);
  add("cxx_memstats_mcache_sys_bytes", kGauge, "Number of bytes used for mcache structures obtained from system.",
      m.MCacheSys);
  add("cxx_memstats_mspan_inuse_bytes", kGauge, "Number of bytes in use by mspan structures.", m.MSpanInuse);
  add("cxx_memstats_mspan_sys_bytes", kGauge, "Number of bytes used for mspan structures obtained from system.",
      m.MSpanSys);
  add("cxx_memstats_next_gc_bytes", kGauge, "Number of heap bytes when next garbage collection will take place.",
      m.NextGC);
  add("cxx_memstats_other_sys_bytes", kGauge, "Number of bytes used for other system allocations.", m.OtherSys);
  add("cxx_memstats_stack_inuse_bytes", kGauge, "Number of bytes in use by the stack allocator.", m.StackInuse);
  add("cxx_memstats_stack_sys_bytes", kGauge, "Number of bytes obtained from system for stack allocator.", m.StackSys);
  add("cxx_memstats_sys_bytes", kGauge, "Number of bytes obtained from system.", m.Sys);
  // The counter is widened so that it matches the uint64_t alternative of the sample value
  // exactly. The braces make the compiler reject a source type that would not fit without
  // narrowing.
  add("cxx_memstats_gc_total", kCounter, "Number of completed GC cycles.", uint64_t{m.NumGC});
  add("cxx_memstats_forced_gc_total", kCounter,
      "Number of completed forced GC cycles. A forced GC cycle is triggered from the application.",
      uint64_t{m.NumForcedGC});
  add("cxx_cpus", kGauge, "Number of CPUs.", debug.CPUs);
  add("cxx_threads", kGauge, "Number of OS threads created.", debug.CPUThreads);

  // Without quantiles the whole summary is left out, including its sum and count. The samples
  // above have already been added by then, so new unrelated metrics belong before this return.
  if (!debug.GCQuantile || debug.GCQuantile->empty()) return;
  for (const auto& [q, seconds] : *debug.GCQuantile) {
    // A scraper reads the quantile label as a number; one that is not would
    // make the whole text unreadable.
    if (!promIsNumber(q)) continue;
    // With builds a new label set for each quantile and leaves the record's own set unchanged. For
    // agent 3 and quantile 0.5 the labels are {agent_id="3", quantile="0.5"}.
    list.Add(PrometheusStat{"cxx_gc_duration_seconds", kSummary,
                            "A summary of the pause duration of garbage collection cycles.",
                            list.With(labels, "quantile", q), seconds});
  }
  // In the Prometheus format the _sum and _count lines belong to the summary declared under the
  // base name. Their type and help are empty so that Write puts no declaration of their own in
  // front of them.
  add("cxx_gc_duration_seconds_sum", {}, {}, debug.GCSum);
  add("cxx_gc_duration_seconds_count", {}, {}, debug.GCCount);
}

namespace {

// The samples every component starts with: the common ones, then, while its
// bus is connected, its info sample and its memory samples.
void promComponentHead(PromSamples& list, const PromLabels* labels, std::string_view kind, const Base& base,
                       const ds::Debug& debug) {
  // The common samples come before the connection test, so a disconnected component still appears,
  // with nats_connected at 0.
  addDefaultPromCounters(list, labels, base);
  if (!base.Nats.Connected) return;
  // A component gets its info sample even when Info is null, and it then carries just the record's
  // labels. Domains, certificates and the other records below test Info first and leave the sample
  // out.
  addInfoRecord(list, kind, labels, base.Info);
  addMemoryMetrics(list, labels, debug);
}

}  // namespace

// The copy is what prepareBase and prepareStates run on, so a caller holding a const response can
// ask for the text without its object being touched.
helpers::Res<std::string> Response::OutputProm() const& { return Response(*this).OutputProm(); }

helpers::Res<std::string> Response::OutputProm() && {
  prepareBase();
  // An error ends the call before any sample is collected, so the caller gets either the full text
  // or the error and not a partial text.
  if (helpers::Error err = prepareStates()) return err;

  // The list owns the kept texts and label sets that the samples point to, so it has to stay alive
  // until Write has copied everything into the returned string.
  PromSamples list;
  {
    // About 60 samples per component, fewer per other record.
    auto n = [](const auto& l) { return l ? l->size() : 0; };
    // A null list counts as zero. Two agents and ten certificates reserve 64 * 2 + 9 * 10 + 64 =
    // 282 places. Nine is the most a certificate adds: its info sample, five plain samples and
    // three for renewal. The total is an estimate, because endpoints, domain links and agent
    // states add further samples.
    list.Reserve(64 * (n(Tulmar) + n(ApiGw) + n(Agents) + n(Routers)) + 9 * n(Certificates) + 8 * n(RoutingHealths) +
                 6 * (n(GRPCHealths) + n(QTXGroups)) + n(Domains) + n(GRPCs) + 64);
  }
  if (Tulmar)
    for (const auto& t : *Tulmar) {
      const PromLabels* l = list.KeepLabels({{"tulmar_id", t.ID}});
      const PromAdder add{list, l};
      promComponentHead(list, l, ds::kComponentTulmar, t, t.TulmarDebug);
      const DB& db = t.DB;
      // The state is derived here and not read from the record: it is Running only when both NATS
      // and the database are connected. With NATS up and the database down, the sample shows Down.
      add("tulmar_state", kGauge, promStateHelp(ds::kComponentTulmar),
          t.Nats.Connected && db.Connected ? ds::NodeState::Running : ds::NodeState::Down);
      add("certificate_renewal_retries_max", kGauge,
          "The maximum amount of retries the Zaruzivara will do for certificate renewals.", t.CertMaxRenewal);
      add("database_connected", kGauge, "Indicates if the database is connected. (1) connected, (0) disconnected",
          promBool(db.Connected));
      add("database_connections_max", kGauge,
          "The configured maximum database connections, if not defined the default is the amount of CPUs with a "
          "minimum of 4.",
          db.ConnMax);
      add("database_current_connections_total", kGauge, "The current amount of active database connections.",
          db.ConnAcquired);
      add("database_idle_connections_total", kGauge, "The current amount of idle database connections.", db.ConnIdle);
      add("database_connections_exhausted_total", kCounter,
          "The total count of failures trying to acquire a database connection.", db.ConnExhausted);
      // The accumulated acquire time is divided by the number of acquires, so 3 s over 6 acquires
      // gives 0.5. Without the test for zero, an instance that has acquired nothing yet would
      // divide 0.0 by 0.0 and write NaN.
      add("database_connections_average_acquire_duration", kGauge,
          "The average duration to acquire a database connection in seconds, including nanoseconds.",
          db.AcquireCount == 0 ? 0.0 : promSeconds(db.ConnAcquireDuration) / static_cast<double>(db.AcquireCount));
      // This duration and the next one are only converted to seconds, with no division by a count.
      add("database_connections_average_query_duration", kGauge,
          "The average query duration in seconds, including nanoseconds.", promSeconds(db.AvgQueryDuration));
      add("database_connections_average_slowest_query_duration", kGauge,
          "The average duration of the slowest query in seconds, including nanoseconds.",
          promSeconds(db.SlowestQueryDuration));
      // Turns a map of counts by kind into one counter per kind. An entry "agent" with 3 and the
      // suffix _down_events_total gives agent_down_events_total 3. The help text must hold a valid
      // {} place for the kind, as fmt checks a runtime format only when it runs and throws on a
      // bad one.
      auto events = [&](const Map<std::string, int64_t>& byKind, std::string_view suffix, std::string_view help) {
        if (!byKind) return;
        // Name and help are temporaries, so both are copied into the list. A second record with
        // the same kind stores the name at another address, and Write still declares it once
        // because it also compares the written text.
        for (const auto& [kind, n] : *byKind)
          add(list.KeepText(kind + std::string(suffix)), kCounter, list.KeepText(fmt::format(fmt::runtime(help), kind)),
              n);
      };
      events(t.TotalDownEvents, "_down_events_total", "The total count of down events for {}.");
      events(t.TotalFailingEvents, "_failing_events_total", "The total count of failing events for {}.");
    }

  if (ApiGw)
    for (const auto& g : *ApiGw) {
      const PromLabels* l = list.KeepLabels({{"api_gw_id", g.ID}});
      promComponentHead(list, l, ds::kComponentAPIGW, g, g.APIGWDebug);
      // The gateway state depends on the NATS connection alone, while agents and routers further
      // down supply a state of their own.
      PromAdder{list, l}("api_gw_state", kGauge, promStateHelp(ds::kComponentAPIGW),
                         g.Nats.Connected ? ds::NodeState::Running : ds::NodeState::Down);
      if (g.Stats)
        for (const auto& [endpoint, st] : *g.Stats) {
          // The endpoint label is merged into the gateway's set in name order, so it is written
          // before api_gw_id.
          const PromAdder add{list, list.With(l, "api_gw_endpoint", endpoint)};
          add("api_gw_requests_total", kCounter, "The total amount of requests to the endpoint in the API-GW.",
              st.Requests);
          add("api_gw_requests_average_seconds", kGauge,
              "The average amount of seconds for the endpoint in the API-GW.", promSeconds(st.Avg));
        }
    }

  if (Agents)
    for (const auto& a : *Agents) {
      const PromLabels* l = promRecordLabels(list, "agent_id", a.ID);
      const PromAdder add{list, l};
      promComponentHead(list, l, ds::kComponentAgent, a, a.AgentDebug);
      add("agent_state", kGauge, promStateHelp(ds::kComponentAgent), a.State);
      // The enum is cast because QuellorState is not among the sample value types. NodeState is
      // one of them, so the line above can pass a.State directly.
      add("agent_quellor_state", kGauge, promStateHelp("quellor"), static_cast<int64_t>(a.QuellorState));
      add("agent_qtx_reloads_total", kCounter, "The total amount of QTX reloads.", a.QTXReloads);
      add("agent_root_qtx_reloads_total", kCounter, "The total amount of root QTX reloads.", a.RootQTXReloads);
      add("agent_mbps", kGauge, "The amount of Mbit per second the agent is sending out as traffic.", a.Mbps);
      add("agent_max_mbps", kGauge,
          "The maximum amount of Mbit per second the agent will send out as traffic before the traffic router cuts "
          "this agent off.",
          a.MaxMbps);
      add("agent_stop_routing", kGauge,
          "Indicates if the agent is in the stop routing mode. (1) stop routing, (0) receive routing traffic",
          promBool(a.StopRouting));
    }

  if (Routers)
    for (const auto& r : *Routers) {
      const PromLabels* l = promRecordLabels(list, "router_id", r.ID);
      const PromAdder add{list, l};
      promComponentHead(list, l, ds::kComponentRouter, r, r.RouterDebug);
      add("router_state", kGauge, promStateHelp(ds::kComponentRouter), r.State);
      add("router_routing_rule_reloads_total", kCounter, "The total amount of routing rule reloads.", r.RuleReloads);
      add("router_dns_enabled", kGauge, "Indicates if the router is setup for DNS routing. (1) enabled, (0) disabled",
          promBool(r.DNS));
      add("router_http_enabled", kGauge, "Indicates if the router is setup for HTTP routing. (1) enabled, (0) disabled",
          promBool(r.HTTP));
      add("router_https_enabled", kGauge,
          "Indicates if the router is setup for HTTPS routing. (1) enabled, (0) disabled", promBool(r.HTTPS));
    }

  // The info sample is all a domain contributes, so a domain without Info leaves no trace in the
  // text.
  if (Domains)
    for (const auto& d : *Domains)
      if (d.Info) addInfoRecord(list, "domain", promRecordLabels(list, "domain_id", d.ID), d.Info);

  if (Certificates)
    for (const auto& c : *Certificates) {
      const PromLabels* l = promRecordLabels(list, "certificate_id", c.ID);
      const PromAdder add{list, l};
      // The info entries go into a merged copy of the label set. The samples after it use the
      // plain set l and carry just certificate_id, which keeps changes in the info from starting
      // new series for them.
      if (c.Info) addInfoRecord(list, "certificate", l, c.Info);
      add("certificate_valid", kGauge, "Indicates if the certificate is valid. (1) valid, (0) invalid",
          promBool(c.Valid));
      add("certificate_remaining_days", kGauge, "The total remaining days the certificate is valid for.",
          c.RemainingDays);
      add("certificate_not_before_unix", kGauge,
          "The UNIX timestamp of when the certificate should not be used before.", getUnixOrZero(c.NotBefore));
      add("certificate_not_after_unix", kGauge, "The UNIX timestamp of when the certificate should not be used after.",
          getUnixOrZero(c.NotAfter));
      add("certificate_renewal_enabled", kGauge,
          "Indicates if the certificate is automatically being renewed by the Quellor Zaruzivara. (1) enabled, (0) "
          "disabled",
          promBool(c.RenewEnabled));
      // Samples added below this line exist only for certificates with renewal enabled. One that
      // applies to every certificate has to be added above it.
      if (!c.RenewEnabled) continue;
      add("certificate_renewal_error", kGauge,
          "Only exposed when it is a renewable certificate. Indicates if the certificate has a renewal error. (1) "
          "error, (0) no error",
          promBool(c.HasRenewalError));
      add("certificate_renewal_retry_count", kGauge,
          "Only exposed when it is a renewable certificate. The total amount if times the certificate has been "
          "retried to be renewed.",
          c.RenewRetryCount);
      add("certificate_renewed_at_unix", kGauge,
          "Only exposed when it is a renewable certificate. The UNIX timestamp of when the certificate was last "
          "renewed.",
          getUnixOrZero(c.RenewedAt));
    }

  // As with domains, a record without Info adds nothing.
  if (GRPCs)
    for (const auto& g : *GRPCs)
      if (g.Info) addInfoRecord(list, "grpc", promRecordLabels(list, "grpc_id", g.ID), g.Info);

  if (GRPCHealths)
    for (const auto& h : *GRPCHealths) {
      // A probe is identified by the pair of plugin and router, so both IDs are needed to keep the
      // lines of one plugin on several routers distinct.
      const PromAdder add{list, list.KeepLabels({{"grpc_id", std::to_string(h.PluginGRPCID)},
                                                 {"router_id", std::to_string(h.RouterID)}})};
      add("grpc_health_connected", kGauge,
          "Status of GRPC health probes of Quellor Traffic Routers. (1) connected, (0) disconnected",
          promBool(h.Connected));
      add("grpc_health_has_connection_error", kGauge,
          "Determine if the GRPC health probe has a connection error. (1) error, (0) no error",
          promBool(h.HasConnError));
      add("grpc_health_has_request_error", kGauge,
          "Determine if the GRPC health probe has a request error. (1) error, (0) no error", promBool(h.HasReqError));
      add("grpc_health_last_connection_error_unix", kGauge,
          "The UNIX timestamp of when the GRPC health probe had the last connection error.",
          getUnixOrZero(h.LastConnErrorAt));
      add("grpc_health_last_request_error_unix", kGauge,
          "The UNIX timestamp of when the GRPC health probe had the last request error.",
          getUnixOrZero(h.LastReqErrorAt));
    }

  if (RoutingHealths)
    for (const auto& h : *RoutingHealths) {
      // KeepLabels sorts by name, so the order given here is not the order written: agent 1,
      // router 2, domain 3 become {agent_id="1", domain_id="3", router_id="2"}. The merge in With
      // relies on that sorting when info labels are added to the set.
      const PromLabels* l = list.KeepLabels({{"agent_id", std::to_string(h.AgentID)},
                                             {"router_id", std::to_string(h.RouterID)},
                                             {"domain_id", std::to_string(h.DomainID)}});
      const PromAdder add{list, l};
      if (h.Info) addInfoRecord(list, "routing_health", l, h.Info);
      add("routing_health_state", kGauge, promStateHelp("routing_health"), h.State);
      add("routing_health_grace_enabled", kGauge,
          "Indicates if the grace period is enabled or disabled. (1) enabled, (0) disabled", promBool(h.Grace));
      add("routing_health_window_total", kGauge, "The total amount of health checks being kept.", h.WindowSize);
      add("routing_health_healthy_total", kGauge, "The total amount of healthy health checks.", h.Healthy);
      add("routing_health_healthy_threshold", kGauge,
          "The threshold of how many healthy health checks there need to be.", h.Threshold);
      add("routing_health_last_probe_seconds", kGauge,
          "Last health probe duration of Quellor Traffic Routers in seconds.", promSeconds(h.LastDuration));
      add("routing_health_last_probe_unix", kGauge,
          "The UNIX UTC timestamp in seconds of when the last probe was executed.", getUnixOrZero(h.LastStarted));
    }

  if (QTXGroups)
    for (const auto& q : *QTXGroups) {
      const PromLabels* l = promRecordLabels(list, "qtx_group_id", q.ID);
      const PromAdder add{list, l};
      if (q.Info) addInfoRecord(list, "qtx_group", l, q.Info);
      add("qtx_group_deployed", kGauge,
          "A boolean indicating if the QTXGroup is deployed. (1) deployed, (0) undeployed", promBool(q.Deployed));
      add("qtx_group_matched_agents_total", kGauge, "The total amount of agents this QTXGroup should be deployed to.",
          q.TotalAgents);
      add("qtx_group_deployed_agents_total", kGauge, "The total amount of agents this QTXGroup has been deployed to.",
          q.TotalDeployed);
      add("qtx_group_deployment_errors_total", kGauge,
          "The total amount of agents in this QTXGroup that has a deployment error.", q.TotalErrors);
      // Each listed domain gives one sample with the value 1, and a domain that is not in the list
      // has no sample. The group's own label stays on it, as in {domain_id="5", qtx_group_id="4"}.
      if (q.DomainIDs)
        for (int64_t id : *q.DomainIDs)
          PromAdder{list, list.With(l, "domain_id", std::to_string(id))}(
              "qtx_group_domain_connected", kGauge,
              "A boolean indicating if the domain is connected to the QTXGroup. (1) connected, (0) not connected",
              int64_t{1});
      if (q.AgentStates)
        for (const auto& s : *q.AgentStates) {
          // These samples describe a pair of group and agent, so agent_id joins qtx_group_id in
          // the label set. The separate adder keeps that label away from the group's own samples.
          const PromAdder sadd{list, list.With(l, "agent_id", std::to_string(s.AgentID))};
          sadd("qtx_group_agent_state_deployed", kGauge,
               "A boolean indicating if the QTXGroup is deployed to this specific agent. (1) deployed, (0) "
               "undeployed",
               promBool(s.Deployed));
          sadd("qtx_group_agent_state_retries_total", kGauge,
               "The amount of deployment retries per agent and QTXGroup.", s.Retries);
          sadd("qtx_group_agent_state_last_deployed_at_unix", kGauge,
               "The timestamp of when the last deployment took place as a UNIX timestamp.",
               getUnixOrZero(s.DeployedAt));
          sadd("qtx_group_agent_state_last_retried_at_unix", kGauge,
               "The timestamp of when the deployment was last retried as a UNIX timestamp.",
               getUnixOrZero(s.RetriedAt));
          sadd("qtx_group_agent_state_last_failed_at_unix", kGauge,
               "The timestamp of when the deployment was last failed as a UNIX timestamp.", getUnixOrZero(s.FailedAt));
        }
    }

  {
    // These two samples do not depend on any of the lists above, so they are present even when no
    // record was collected. The null label set leaves the braces out.
    const PromAdder add{list, nullptr};
    add("data_collection_successful", kGauge, "The data collection was successful. (1) successful, (0) unsuccessful",
        promBool(DCSuccessful));
    add("data_collection_duration_seconds", kGauge,
        "The amount of seconds it took to collect all data for the Prometheus scrape.", promSeconds(DCDuration));
  }

  // States is dereferenced without a null test, so it has to be set once the two prepare calls
  // have succeeded. The inner maps may be null and are then skipped. State names go through the
  // metric name rule before they become label values, so "Not Ready" turns into "not_ready".
  for (const auto& [kind, names] : *States) {
    if (!names) continue;
    for (const auto& [state, n] : *names)
      list.Add(PrometheusStat{
          "state_total", kGauge,
          "Total amount of components with a specific state. Each component has also it's own state gauge.",
          list.KeepLabels({{"component", kind}, {"state", formattedString(state)}}), n});
  }

  // Name and help come from data, so both are copied into the list: "domains" becomes
  // domains_total. An empty help text leaves out the HELP line, while the TYPE line stays.
  if (TotalResources)
    for (const auto& [name, r] : *TotalResources)
      list.Add(PrometheusStat{list.KeepText(name + "_total"), kGauge, list.KeepText(r.Help), nullptr, r.Value});

  // The text follows the order in which samples were added, so moving a section above moves its
  // lines. The first sample of a name supplies the HELP and TYPE lines, and the help and type of
  // later samples with that name are ignored.
  return list.Write();
}

}  // namespace tulmar::monitoring
