#pragma once
// The hostile traffic of an outside sweep, for the suite that
// checks a real server under it (hostile_input_test.cc) and the bench that
// measures it (bench/hostile): gzip bombs that inflate to 8 MiB, sent to
// every API subject one after another and to one subject 6 at a time;
// bombs past the inflation bound; envelopes without gzip that are deeply
// nested, hold 100,000-character texts or 20,000 query keys, to every API
// subject; bombs and long versions on the component subjects (an unknown
// agent's and router's heartbeat, the gateways' key request, the ping).
// Beside it the resident size of the server (VmRSS, sampled every 5 ms),
// the replies (every API call is owed one) and the growth of the log.
//
//   hostile::Sweep sweep(nc, server.pid(), [&] { return server.OutBytes(); });
//   sweep.Idle();
//   hostile::Phase seq = sweep.SequentialBombs(hostile::APISubjects());
//   ...
//   double after = sweep.After();

#include <fmt/format.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helpers/duration.h"
#include "qnats/gzip.h"
#include "qnats/nats_wrapper.h"
#include "qnats/subject.h"

namespace tulmar::tulmar::testing::hostile {

using Clock = std::chrono::steady_clock;

// VmRSS of `pid` in MiB; -1 when it is gone.
inline double RssMB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

// Samples VmRSS every 5 ms on a thread of its own and keeps the peak. Past
// `killAboveMB` it ends the process (SIGKILL), as the sweep did, to protect
// the machine: the figures then say so.
class RssWatch {
 public:
  RssWatch(pid_t pid, double killAboveMB) : pid_(pid) {
    thread_ = std::thread([this, killAboveMB] {
      while (!stop_.load()) {
        const double now = RssMB(pid_);
        {
          std::lock_guard lock(mu_);
          peak_ = std::max(peak_, now);
        }
        if (now > killAboveMB && !killed_.exchange(true)) ::kill(pid_, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  bool Killed() const { return killed_.load(); }

  ~RssWatch() {
    stop_ = true;
    thread_.join();
  }
  RssWatch(const RssWatch&) = delete;
  RssWatch& operator=(const RssWatch&) = delete;

  // The peak since the last call, which starts the next span at the current size.
  double TakePeak() {
    std::lock_guard lock(mu_);
    const double p = peak_;
    peak_ = RssMB(pid_);
    return p;
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  double peak_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> killed_{false};
  std::thread thread_;
};

// Every subject the server serves API calls on, each once, in catalogue order.
inline std::vector<std::string> APISubjects() {
  auto own = qnats::New("tulmar", "");
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (!own.ok()) return out;
  for (const qnats::Operation& op : qnats::Catalogue()) {
    if (op.kind != qnats::Operation::Kind::kAPI) continue;
    std::string s = ((**own).*op.render)();
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

inline std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (n > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

inline std::string Gzip(std::string_view text) {
  auto z = qnats::gzipData(text);
  return z.ok() ? std::move(*z) : std::string();
}

// What a bomb inflates to; each kind fills `size` bytes.
enum class Bomb {
  kZeros,      // NUL bytes: no JSON at all
  kHugeTrace,  // a request envelope whose trace id is the whole size
  kManyKeys,   // an envelope with as many query keys as fit
  kDeep,       // arrays nested 2,000 deep, one after another
  kHugeBody,   // an envelope whose body (base64) is a record with a huge name
};
inline constexpr Bomb kBombs[] = {Bomb::kZeros, Bomb::kHugeTrace, Bomb::kManyKeys, Bomb::kDeep, Bomb::kHugeBody};

inline std::string_view BombName(Bomb b) {
  switch (b) {
    case Bomb::kZeros: return "zeros";
    case Bomb::kHugeTrace: return "huge trace id";
    case Bomb::kManyKeys: return "many query keys";
    case Bomb::kDeep: return "deep arrays";
    case Bomb::kHugeBody: return "huge body";
  }
  return "?";
}

// Nested arrays, `depth` deep, repeated inside one array up to about `size` bytes.
inline std::string DeepArrays(size_t size, size_t depth) {
  std::string unit = std::string(depth, '[') + std::string(depth, ']');
  std::string out = "[";
  while (out.size() + unit.size() + 2 < size) {
    if (out.size() > 1) out += ',';
    out += unit;
  }
  out += ']';
  return out;
}

inline std::string BombText(Bomb b, size_t size) {
  switch (b) {
    case Bomb::kZeros:
      return std::string(size, '\0');
    case Bomb::kHugeTrace:
      return R"({"apiMethod":"GET","traceId":")" + std::string(size - 40, 't') + R"("})";
    case Bomb::kManyKeys: {
      std::string out = R"({"apiMethod":"GET","query":{)";
      for (size_t i = 0; out.size() + 32 < size; ++i) {
        if (i > 0) out += ',';
        out += fmt::format(R"("k{}":"v")", i);
      }
      return out + "}}";
    }
    case Bomb::kDeep:
      return DeepArrays(size, 2000);
    case Bomb::kHugeBody: {
      // base64 takes 4 bytes for 3.
      const std::string body = R"({"Name":")" + std::string((size - 64) / 4 * 3 - 16, 'n') + R"("})";
      return R"({"apiMethod":"POST","Body":")" + Base64(body) + R"("})";
    }
  }
  return {};
}

// One reply to a call.
struct Reply {
  bool got = false;
  int64_t code = 0;  // the error's code; 200 without error
  std::string error;
  size_t bytes = 0;
};

inline Reply Call(qnats::NatsWrapper& nc, const std::string& subject, std::string_view payload,
                  std::chrono::milliseconds timeout) {
  Reply r;
  qnats::Msg m;
  helpers::Error err = nc.Request(subject, payload, &m, nc.NewRespInbox(),
                                  helpers::Duration{static_cast<int64_t>(timeout.count()) * helpers::Duration::kMillisecond});
  if (err) return r;
  r.got = true;
  r.bytes = m.Data.size();
  const nlohmann::json j = nlohmann::json::parse(m.Data, nullptr, false);
  r.code = 200;
  if (j.is_object() && j.contains("Error") && j["Error"].is_object()) {
    r.code = j["Error"].value("errorCode", int64_t{0});
    r.error = j["Error"].value("errorMsg", std::string());
  }
  return r;
}

// What one phase of the sweep saw.
struct Phase {
  std::string name;
  int sent = 0, answered = 0, by400 = 0, by4xx = 0, by5xx = 0, otherCode = 0, unanswered = 0;
  size_t longestReply = 0;     // bytes
  std::string longestText;     // the start of its error
  std::string unexpectedReply;  // the first reply without an error code of 4xx or 5xx
  double peakMB = 0;           // VmRSS peak during the phase
  double endMB = 0;            // VmRSS when it ended
  size_t logBytes = 0;         // log growth during the phase

  std::string firstUnanswered;  // its subject

  void Count(const Reply& r, const std::string& subject = "") {
    ++sent;
    if (!r.got) {
      ++unanswered;
      if (firstUnanswered.empty()) firstUnanswered = subject;
      return;
    }
    ++answered;
    if (r.bytes > longestReply) {
      longestReply = r.bytes;
      longestText = r.error.substr(0, 80);
    }
    if (r.code == 400) {
      ++by400;
    } else if (r.code > 400 && r.code < 500) {
      ++by4xx;
    } else if (r.code >= 500) {
      ++by5xx;
    } else {
      ++otherCode;
      if (unexpectedReply.empty()) unexpectedReply = fmt::format("{} {}: {}", subject, r.code, r.error.substr(0, 200));
    }
  }
  std::string Line() const {
    return fmt::format("{:<34} sent {:>4} answered {:>4} (400: {}, other 4xx: {}, 5xx: {}, other: {}) "
                       "unanswered {:>3} longest reply {:>6} B  peak {:>7.1f} MiB  end {:>7.1f} MiB  log +{} B{}",
                       name, sent, answered, by400, by4xx, by5xx, otherCode, unanswered, longestReply, peakMB,
                       endMB, logBytes, (longestReply > 4096 ? " (longest: " + longestText + ")" : "") +
                           (firstUnanswered.empty() ? "" : " (unanswered: " + firstUnanswered + ")") +
                           (unexpectedReply.empty() ? "" : " (unexpected: " + unexpectedReply + ")"));
  }
};

class Sweep {
 public:
  // `logBytes` tells the size of the server's log so far.
  Sweep(qnats::NatsWrapper& nc, pid_t pid, std::function<size_t()> logBytes, double killAboveMB = 2500)
      : nc_(nc), pid_(pid), logBytes_(std::move(logBytes)), watch_(pid, killAboveMB) {}

  // The server was ended for its size, or has ended.
  bool Dead() const { return watch_.Killed() || RssMB(pid_) < 0; }

  size_t bombBytes = size_t{8} << 20;  // what a bomb inflates to
  std::vector<Bomb> kinds{std::begin(kBombs), std::end(kBombs)};  // in rotation
  int onlyEnvelope = -1;  // Envelopes: one kind only (its index), for a closer look
  std::chrono::milliseconds timeout{15000};

  // VmRSS after a quiet second.
  double Idle() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    watch_.TakePeak();
    return RssMB(pid_);
  }

  // VmRSS `settle` after the traffic stopped.
  double After(std::chrono::milliseconds settle = std::chrono::seconds(3)) {
    std::this_thread::sleep_for(settle);
    return RssMB(pid_);
  }

  // One bomb to each subject in turn, the kinds in rotation.
  Phase SequentialBombs(const std::vector<std::string>& subjects) {
    Phase p = begin("bombs, one subject after another");
    std::vector<std::string> bombs;
    for (Bomb b : kinds) bombs.push_back(Gzip(BombText(b, bombBytes)));
    for (size_t i = 0; i < subjects.size() && !Dead(); ++i)
      p.Count(Call(nc_, subjects[i], bombs[i % bombs.size()], timeout), subjects[i]);
    return end(p);
  }

  // `count` bombs to one subject, `inFlight` at a time.
  Phase ParallelBombs(const std::string& subject, int count = 120, int inFlight = 6) {
    std::vector<std::string> bombs;
    for (Bomb b : kinds) bombs.push_back(Gzip(BombText(b, bombBytes)));
    return parallel(fmt::format("{} bombs, {} in flight", count, inFlight), subject, count, inFlight, bombs);
  }

  // Bombs that inflate to `inflated` bytes (past the bound), `inFlight` at a time.
  Phase OverBound(const std::string& subject, size_t inflated, int count, int inFlight) {
    const std::vector<std::string> bombs{Gzip(BombText(Bomb::kHugeTrace, inflated))};
    return parallel(fmt::format("{} MiB bombs x{}, {} in flight", inflated >> 20, count, inFlight), subject, count,
                    inFlight, bombs);
  }

  // Envelopes without gzip to every subject: deep arrays, 100,000-character
  // texts, 20,000 query keys.
  Phase Envelopes(const std::vector<std::string>& subjects) {
    Phase p = begin("envelopes without gzip");
    const std::string big(100000, 'x');
    std::string keys = R"({"apiMethod":"GET","query":{)";
    for (int i = 0; i < 20000; ++i) keys += fmt::format(R"({}"key{}":"{}")", i ? "," : "", i, i);
    keys += "}}";
    const std::vector<std::string> envelopes{
        DeepArrays(size_t{4} << 20, 2000),
        std::string(size_t{1} << 20, '['),
        fmt::format(R"({{"apiMethod":"GET","apiVersion":"{0}","traceId":"{0}","clientIP":"{0}",)"
                    R"("query":{{"sort":"{0}","{0}":"x"}}}})", big),
        R"({"apiMethod":"POST","Body":")" + Base64(fmt::format(R"({{"Name":"{0}","name":"{0}"}})", big)) +
            R"("})",
        keys,
    };
    for (const std::string& s : subjects)
      for (size_t i = 0; i < envelopes.size(); ++i)
        if (!Dead() && (onlyEnvelope < 0 || static_cast<size_t>(onlyEnvelope) == i))
          p.Count(Call(nc_, s, envelopes[i], timeout), s);
    return end(p);
  }

  // Bombs and long versions on the component subjects, `rounds` times each;
  // none of them is answered but the ping and the key request, which are
  // not API calls (their replies are not counted).
  Phase Components(int rounds) {
    Phase p = begin("component subjects");
    const std::string version8 = std::string(bombBytes, '7');
    const std::string version100k = std::string(100000, '7');
    auto agent = qnats::New("agent", "1-hostile");
    auto router = qnats::New("router", "1-hostile");
    auto any = qnats::New("any", "");
    auto own = qnats::New("tulmar", "");
    if (!agent.ok() || !router.ok() || !any.ok() || !own.ok()) return end(p);
    const std::string hb8 = Gzip(fmt::format(R"({{"version":"{}"}})", version8));
    const std::string hb100k = fmt::format(R"({{"version":"{}"}})", version100k);
    const std::string keys8 = Gzip(version8);
    const std::string ping100k =
        fmt::format(R"({{"component":"apigw","componentId":"x","version":"{}"}})", version100k);
    for (int i = 0; i < rounds && !Dead(); ++i) {
      (void)nc_.Publish((*agent)->AgentHeartbeatUpdate(), hb8);
      (void)nc_.Publish((*router)->RouterHeartbeatUpdate(), hb8);
      (void)nc_.Publish((*agent)->AgentHeartbeatUpdate(), hb100k);
      (void)Call(nc_, (*own)->APIGWKeyRequest(), keys8, std::chrono::milliseconds(3000));
      (void)Call(nc_, (*any)->AnyPing(), ping100k, std::chrono::milliseconds(3000));
      p.sent += 5;
    }
    (void)nc_.Flush();
    return end(p);
  }

  // One message without reply to `subject`, then `settle` for it to be handled.
  Phase OneWay(std::string name, const std::string& subject, std::string_view payload,
               std::chrono::milliseconds settle = std::chrono::seconds(3)) {
    Phase p = begin(std::move(name));
    (void)nc_.Publish(subject, payload);
    (void)nc_.Flush();
    p.sent = 1;
    std::this_thread::sleep_for(settle);
    return end(p);
  }

  // The log growth of one message (with or without a reply to wait for),
  // after the log has had `settle` to come out.
  size_t OneMessageLog(const std::string& subject, std::string_view payload, bool waitReply,
                       std::chrono::milliseconds settle = std::chrono::milliseconds(1500)) {
    std::this_thread::sleep_for(settle);
    const size_t before = logBytes_();
    if (waitReply) {
      (void)Call(nc_, subject, payload, timeout);
    } else {
      (void)nc_.Publish(subject, payload);
      (void)nc_.Flush();
    }
    std::this_thread::sleep_for(settle);
    return logBytes_() - before;
  }

 private:
  Phase begin(std::string name) {
    Phase p;
    p.name = std::move(name);
    watch_.TakePeak();
    logStart_ = logBytes_();
    return p;
  }
  Phase end(Phase p) {
    if (Dead()) p.name += watch_.Killed() ? " [server ended for its size]" : " [server gone]";
    p.peakMB = watch_.TakePeak();
    p.endMB = RssMB(pid_);
    p.logBytes = logBytes_() - logStart_;
    return p;
  }

  Phase parallel(std::string name, const std::string& subject, int count, int inFlight,
                 const std::vector<std::string>& bombs) {
    Phase p = begin(std::move(name));
    std::mutex mu;
    std::atomic<int> next{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < inFlight; ++t) {
      senders.emplace_back([&] {
        for (int i; (i = next++) < count && !Dead();) {
          const Reply r = Call(nc_, subject, bombs[static_cast<size_t>(i) % bombs.size()], timeout);
          std::lock_guard lock(mu);
          p.Count(r);
        }
      });
    }
    for (std::thread& t : senders) t.join();
    return end(p);
  }

  qnats::NatsWrapper& nc_;
  pid_t pid_;
  std::function<size_t()> logBytes_;
  RssWatch watch_;
  size_t logStart_ = 0;
};

}  // namespace tulmar::tulmar::testing::hostile
