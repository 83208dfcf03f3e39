#include "qnats/fanout.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

namespace tulmar::qnats {

using helpers::Duration;
using helpers::Error;

Error RequestAll(NatsHelper& nc, const std::string& prefix, const std::vector<FanoutRequest>& requests,
                 Duration timeout, const FanoutAnswer& answer) {
  if (requests.empty()) return {};
  // All on the burst connection: the subscription and the requests leave in
  // a few writes at the flush below instead of one write each, and in order,
  // so no reply can come before the subscription is known.
  NatsHelper& bus = nc.Burst();
  // Room for every answer: a slow caller must not lose replies to the
  // client's slow-consumer limit.
  auto sub = bus.SubSyncWithBuffer(prefix + ".*", static_cast<int>(requests.size()) + 16);
  if (!sub.ok()) return helpers::Errorf("error subscribing to reply subject {}.*: {}", prefix, sub.err());
  struct Unsubscribe {
    NatsSubHelper& s;
    ~Unsubscribe() { (void)s.Unsubscribe(); }
  } unsubscribe{**sub};

  std::unordered_map<std::string, size_t> waiting;
  waiting.reserve(requests.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.ns);
  for (size_t i = 0; i < requests.size(); ++i) {
    std::string reply = fmt::format("{}.{}", prefix, i);
    if (Error e = bus.PublishRequest(requests[i].subject, reply, requests[i].payload)) {
      answer(i, e, {});
      continue;
    }
    waiting.emplace(std::move(reply), i);
  }
  // A flush that fails or runs out of time leaves the rest to the client's
  // flusher; the wait below still ends at the deadline.
  if (!waiting.empty()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    (void)bus.FlushWithin(Duration{std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())});
  }
  while (!waiting.empty()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    auto m = (*sub)->NextMsg(Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()});
    if (!m.ok()) {
      // A time-out ends the wait; any other client error too, after a
      // check of the clock.
      if (std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    auto it = waiting.find(m->Subject);
    if (it == waiting.end()) continue;
    const size_t i = it->second;
    waiting.erase(it);
    answer(i, Error(), m->Data);
  }
  // The silent ones, in request order.
  std::vector<size_t> silent;
  silent.reserve(waiting.size());
  for (const auto& [reply, i] : waiting) silent.push_back(i);
  std::sort(silent.begin(), silent.end());
  for (size_t i : silent)
    answer(i, Error::New(fmt::format("timeout waiting for reply on subject {}.{}", prefix, i)), {});
  return {};
}

}  // namespace tulmar::qnats
