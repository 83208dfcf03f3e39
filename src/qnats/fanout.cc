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
  // Room for every answer: a slow caller must not lose replies to the
  // client's slow-consumer limit.
  auto sub = nc.SubSyncWithBuffer(prefix + ".*", static_cast<int>(requests.size()) + 16);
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
    if (Error e = nc.PublishRequest(requests[i].subject, reply, requests[i].payload)) {
      answer(i, e, {});
      continue;
    }
    waiting.emplace(std::move(reply), i);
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
