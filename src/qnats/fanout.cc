#include "qnats/fanout.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>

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

  // The reply subject names its request: "<prefix>.<n>" with n in
  // canonical decimal form, read back without a table of subjects.
  const std::string base = prefix + ".";
  auto requestOf = [&](std::string_view subject) -> std::optional<size_t> {
    if (!subject.starts_with(base)) return std::nullopt;
    const std::string_view n = subject.substr(base.size());
    size_t i = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), i);
    if (ec != std::errc() || end != n.data() + n.size() || (n.size() > 1 && n[0] == '0') || i >= requests.size())
      return std::nullopt;
    return i;
  };
  std::vector<char> open(requests.size(), 0);
  size_t waiting = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.ns);
  std::string reply = base;
  for (size_t i = 0; i < requests.size(); ++i) {
    reply.resize(base.size());
    fmt::format_to(std::back_inserter(reply), "{}", i);
    if (Error e = bus.PublishRequest(requests[i].subject, reply, requests[i].payload)) {
      answer(i, e, {});
      continue;
    }
    open[i] = 1;
    ++waiting;
  }
  // A flush that fails or runs out of time leaves the rest to the client's
  // flusher; the wait below still ends at the deadline.
  if (waiting > 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    (void)bus.FlushWithin(Duration{std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())});
  }
  while (waiting > 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    auto m = (*sub)->NextMsg(Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()});
    if (!m.ok()) {
      // A time-out ends the wait; any other client error too, after a
      // check of the clock.
      if (std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    const std::optional<size_t> i = requestOf(m->Subject);
    if (!i || !open[*i]) continue;
    open[*i] = 0;
    --waiting;
    answer(*i, Error(), m->Data);
  }
  // The silent ones, in request order.
  for (size_t i = 0; waiting > 0 && i < requests.size(); ++i) {
    if (!open[i]) continue;
    --waiting;
    answer(i, Error::New(fmt::format("timeout waiting for reply on subject {}{}", base, i)), {});
  }
  return {};
}

}  // namespace tulmar::qnats
