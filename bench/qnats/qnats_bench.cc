// The bus layer against its floors, timed side by side in alternating
// batches in one process; each reports both times and their ratio.
//
//   BM_RequestVsRaw: NatsWrapper::Request of a small record (encode, private
//   reply subscription, decode) against the client's own natsConnection_Request
//   of the same bytes, both with send-asap, both answered by one in-process
//   responder on its own connection. Needs TULMAR_TEST_NATS.
//
//   BM_DecodeHeartbeatVsParse: decodePayload of a heartbeat with 50 loaded
//   configurations into the record against nlohmann::json::parse of the same
//   bytes into a DOM.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "ds/describe.h"
#include "ds/heartbeat.h"
#include "ds/json.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "qnats/subject.h"

namespace {

using tulmar::helpers::Duration;
using namespace tulmar;
using Clock = std::chrono::steady_clock;

struct Small {
  int64_t ID = 0;
  std::string Name;
  bool Ok = false;
  static const ds::Description& Describe();
};
const ds::Description& Small::Describe() {
  using R = Small;
  static const ds::Description d = ds::MakeDescription<R>(
      "Small", {DS_FIELD(ID, "id"), DS_FIELD(Name, "name"), DS_FIELD(Ok, "ok")});
  return d;
}

constexpr Duration kTimeout{5 * Duration::kSecond};

std::shared_ptr<qnats::NatsWrapper> ConnectOrSkip(benchmark::State& state, const char* url) {
  auto opts = qnats::ClientOpts(kTimeout, Duration{Duration::kSecond},
                                Duration{2 * Duration::kSecond}, "", "", "", "", "bench", false, 2);
  auto nc = qnats::Connect(url, *opts);
  if (!nc.ok()) {
    state.SkipWithError(("connect: " + nc.err().text()).c_str());
    return nullptr;
  }
  return *nc;
}

void BM_RequestVsRaw(benchmark::State& state) {
  const char* url = std::getenv("TULMAR_TEST_NATS");
  if (url == nullptr) {
    state.SkipWithError("TULMAR_TEST_NATS is not set");
    return;
  }
  log::InitNewLogger(STDOUT_FILENO, log::kWarning);
  auto responder = ConnectOrSkip(state, url);
  auto nc = ConnectOrSkip(state, url);
  if (!responder || !nc) return;
  const std::string subject = "bench.qnats.request." + qnats::ReplyAddress{}.Generate().substr(18);
  const Small answer{42, "answer", true};
  auto sub = responder->Subscribe(
      subject, [&](const qnats::Msg& m) { responder->Publish(m.Reply, answer); });
  if (!sub.ok() || responder->Flush()) {
    state.SkipWithError("responder");
    return;
  }

  natsOptions* opts = nullptr;
  natsConnection* raw = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url);
  natsOptions_SetSendAsap(opts, true);
  if (natsConnection_Connect(&raw, opts) != NATS_OK) {
    state.SkipWithError("raw connect");
    natsOptions_Destroy(opts);
    return;
  }

  const Small ask{1, "question", false};
  const std::string askBytes = *ds::Marshal(ask);
  constexpr int kBatch = 200;
  Clock::duration ours{}, floor{};
  int64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      natsMsg* reply = nullptr;
      if (natsConnection_Request(&reply, raw, subject.c_str(), askBytes.data(),
                                 static_cast<int>(askBytes.size()), 5000) != NATS_OK) {
        state.SkipWithError("raw request");
        break;
      }
      benchmark::DoNotOptimize(natsMsg_GetData(reply));
      natsMsg_Destroy(reply);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      Small out;
      if (auto err = nc->Request(subject, ask, &out, qnats::ReplyAddress{}.Generate(), kTimeout)) {
        state.SkipWithError(("request: " + err.text()).c_str());
        break;
      }
      benchmark::DoNotOptimize(out.ID);
    }
    auto t2 = Clock::now();
    floor += t1 - t0;
    ours += t2 - t1;
    ++rounds;
  }
  const double n = static_cast<double>(rounds) * kBatch;
  const double floor_us = std::chrono::duration<double, std::micro>(floor).count() / n;
  const double ours_us = std::chrono::duration<double, std::micro>(ours).count() / n;
  state.counters["raw_us"] = floor_us;
  state.counters["request_us"] = ours_us;
  state.counters["ratio"] = ours_us / floor_us;
  natsConnection_Destroy(raw);
  natsOptions_Destroy(opts);
  nc->Close();
  responder->Close();
}
BENCHMARK(BM_RequestVsRaw)->Unit(benchmark::kMillisecond)->MinTime(3);

std::string HeartbeatBytes() {
  ds::Heartbeat hb;
  hb.State = ds::NodeState::Running;
  hb.Mbps = 123.25;
  hb.Score = 0.875;
  hb.UID = "c0ffee00-1234-5678-9abc-def012345678";
  hb.Version = "7.6.0";
  hb.Signature = std::string(88, 's');
  hb.UptimeSeconds = 86400 * 12;
  hb.SHA = std::string(64, 'a');
  hb.ConfigSHA = std::string(64, 'b');
  hb.QuellorState = "Running";
  hb.QuellorVersion = "6.0.9";
  hb.StaticTags = std::vector<std::string>{"edge", "eu-west", "ssd"};
  std::vector<ds::LoadedQTX> loaded;
  for (int i = 0; i < 50; ++i) {
    ds::LoadedQTX q;
    q.AgentID = 12;
    q.Name = "qtx_group_" + std::to_string(i) + "_v" + std::to_string(i * 7);
    q.Label = i % 5 == 0;
    q.QTXName = q.Label ? "qtx_group_" + std::to_string(i + 1) : "";
    q.Temp = i % 2 ? "warm" : "cold";
    q.Status = "active";
    q.State = "auto";
    q.Busy = i * 0.5;
    loaded.push_back(q);
  }
  hb.LoadedQTXs = std::move(loaded);
  return *ds::Marshal(hb);
}

void BM_DecodeHeartbeatVsParse(benchmark::State& state) {
  const std::string bytes = HeartbeatBytes();
  constexpr int kBatch = 200;
  Clock::duration ours{}, floor{};
  int64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto dom = nlohmann::json::parse(bytes);
      benchmark::DoNotOptimize(dom);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto hb = qnats::decodePayload<ds::Ptr<ds::Heartbeat>>(bytes);
      benchmark::DoNotOptimize(hb);
    }
    auto t2 = Clock::now();
    floor += t1 - t0;
    ours += t2 - t1;
    ++rounds;
  }
  const double n = static_cast<double>(rounds) * kBatch;
  const double floor_us = std::chrono::duration<double, std::micro>(floor).count() / n;
  const double ours_us = std::chrono::duration<double, std::micro>(ours).count() / n;
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["nlohmann_us"] = floor_us;
  state.counters["decode_us"] = ours_us;
  state.counters["ratio"] = ours_us / floor_us;
}
BENCHMARK(BM_DecodeHeartbeatVsParse)->Unit(benchmark::kMillisecond);

}  // namespace
