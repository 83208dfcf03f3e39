// Encode plus decode of a heartbeat carrying 50 loaded configurations,
// against nlohmann's parse plus dump of the same document in the same run.
// The ratio is reported as the counter "x_nlohmann" on BM_DsRoundTrip.
//
// The decode of that heartbeat and of an API envelope with a 2 KB body,
// each against simdjson's own parse of the same bytes (no record) as the
// floor: BM_DsDecodeHeartbeatVsFloor and BM_DsDecodeEnvelopeVsFloor report
// "decode_us", "parse_us" and their median "ratio".

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <ratio>

#include "ds/api.h"
#include "ds/heartbeat.h"
#include "ds/json.h"
#include "floor_ratio.h"

namespace tulmar::ds {
namespace {

Heartbeat Sample() {
  Heartbeat hb;
  hb.State = NodeState::Running;
  hb.Mbps = 1234.56;
  hb.Score = 0.875;
  hb.UID = "6f1d2c3b-aaaa-4bbb-8ccc-0123456789ab";
  hb.Version = "7.6.0";
  hb.Signature = "MEUCIQDx3c9l0aZ8yq2r1mVt4s5u6w7x8y9z0AbCdEfGhIjKlMnOpQ";
  hb.UptimeSeconds = 8640000;
  hb.Time = helpers::Time::FromUnix(1709647629, 123456789);
  hb.SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  hb.ConfigSHA = "cbf29ce484222325";
  hb.QuellorState = "running";
  hb.QuellorVersion = "4.1.2";
  hb.StaticTags = std::vector<std::string>{"edge", "eu-west", "ssd"};
  hb.BaseURLCertificateSHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  hb.LoadedQTXs.emplace();
  for (int i = 0; i < 50; ++i) {
    LoadedQTX q;
    q.AgentID = 42;
    q.Name = "boot-" + std::to_string(i) + "-site.example.com";
    q.Label = i % 5 == 0;
    q.QTXName = q.Label ? "main-config" : "";
    q.Temp = i % 2 ? "warm" : "cold";
    q.Status = "active";
    q.State = "auto";
    q.Busy = i * 0.5;
    hb.LoadedQTXs->push_back(std::move(q));
  }
  return hb;
}

const std::string& Document() {
  static const std::string doc = Marshal(Sample()).value();
  return doc;
}

double RoundTripOnce() {
  auto hb = Unmarshal<Heartbeat>(Document());
  auto out = Marshal(*hb);
  benchmark::DoNotOptimize(out);
  return static_cast<double>(out->size());
}

double NlohmannOnce() {
  auto j = nlohmann::json::parse(Document());
  auto out = j.dump();
  benchmark::DoNotOptimize(out);
  return static_cast<double>(out.size());
}

// Mean time of one call over `n` calls, in nanoseconds.
template <class F>
double Time(F f, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

void BM_DsRoundTrip(benchmark::State& state) {
  for (auto _ : state) RoundTripOnce();
  // The baseline measured right here, so both figures come from one run.
  const double ours = Time(RoundTripOnce, 2000);
  const double base = Time(NlohmannOnce, 2000);
  state.counters["x_nlohmann"] = ours / base;
  state.counters["bytes"] = static_cast<double>(Document().size());
}
BENCHMARK(BM_DsRoundTrip);

void BM_NlohmannParseDump(benchmark::State& state) {
  for (auto _ : state) NlohmannOnce();
}
BENCHMARK(BM_NlohmannParseDump);

void BM_DsEncode(benchmark::State& state) {
  const Heartbeat hb = Sample();
  for (auto _ : state) {
    auto out = Marshal(hb);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DsEncode);

void BM_DsDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto hb = Unmarshal<Heartbeat>(Document());
    benchmark::DoNotOptimize(hb);
  }
}
BENCHMARK(BM_DsDecode);

// A write call as the gateway forwards it: a 2 KB JSON body, the usual
// headers and query.
Request SampleRequest() {
  std::string body = R"({"name":"edge-eu-west","description":")";
  while (body.size() < 2000) body += "cache tier for the eu-west edge sites; ";
  body += R"(","tags":["edge","eu-west"],"enabled":true})";
  Request r;
  r.Body = std::move(body);
  r.Version = "v1";
  r.Method = "PUT";
  r.ID = 1234;
  r.Headers.emplace();
  (*r.Headers)["Content-Type"] = std::vector<std::string>{"application/json"};
  (*r.Headers)["Accept"] = std::vector<std::string>{"application/json"};
  (*r.Headers)["User-Agent"] = std::vector<std::string>{"tulmar-cli/7.6.0"};
  r.Query.emplace();
  (*r.Query)["dryRun"] = "false";
  r.ClientIP = "192.0.2.17";
  r.TraceID = "4bf92f3577b34da6a3ce929d0e0e4736";
  r.SessionID = "0b5c6a9e-1f2d-4c3b-9a8e-7d6c5b4a3f21";
  return r;
}

const std::string& Envelope() {
  static const std::string doc = Marshal(SampleRequest()).value();
  return doc;
}

void BM_DsDecodeEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    auto r = Unmarshal<Request>(Envelope());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DsDecodeEnvelope);

// The decode of `doc` into a T against the floor: simdjson's DOM parse of
// the same bytes, its buffers kept, no record.
template <class T>
void DecodeVsFloor(benchmark::State& state, const std::string& doc, int block) {
  const auto decode = [&doc] {
    auto r = Unmarshal<T>(doc);
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r);
  };
  simdjson::dom::parser parser;
  const auto parse = [&doc, &parser] {
    simdjson::dom::element root;
    if (parser.parse(doc).get(root) != simdjson::SUCCESS) std::abort();
    benchmark::DoNotOptimize(root);
  };
  testsupport::CompareWithFloor<std::micro>(state, block, decode, parse, "decode_us", "parse_us");
  state.counters["bytes"] = static_cast<double>(doc.size());
}

void BM_DsDecodeHeartbeatVsFloor(benchmark::State& state) { DecodeVsFloor<Heartbeat>(state, Document(), 200); }
BENCHMARK(BM_DsDecodeHeartbeatVsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DsDecodeEnvelopeVsFloor(benchmark::State& state) { DecodeVsFloor<Request>(state, Envelope(), 500); }
BENCHMARK(BM_DsDecodeEnvelopeVsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace tulmar::ds
