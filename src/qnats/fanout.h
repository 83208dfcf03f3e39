#pragma once
// RequestAll: one request-reply exchange with many peers at once, waited on
// by the calling thread alone. Every request gets its own reply subject
// "<prefix>.<n>" under one synchronous subscription "<prefix>.*", and a
// table from reply subject to request tells the answers apart; no thread is
// started per peer.
//
//   const std::string prefix = qnats::ReplyAddress{"agent", ""}.Generate();
//   qnats::RequestAll(nc, prefix, requests, args::GetNatsTimeout(),
//                     [&](size_t i, const helpers::Error& err, std::string_view data) { ... });

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/duration.h"
#include "helpers/error.h"
#include "qnats/nats_helper.h"

namespace tulmar::qnats {

// One request: the peer's subject and the encoded payload.
struct FanoutRequest {
  std::string subject;
  std::string payload;
};

// Called once per request, on the calling thread: with the reply's bytes as
// they came (gzip not undone) in the order replies arrive, with the publish
// error at once when a request could not be sent, and with a time-out error
// for each request still unanswered when `timeout` has passed.
using FanoutAnswer = std::function<void(size_t index, const helpers::Error& err, std::string_view data)>;

// Sends every request and waits at most `timeout` from the first publish.
// A second reply on one subject is ignored. Fails without sending anything
// when the reply subscription cannot be made; the answer callback is then
// not called.
helpers::Error RequestAll(NatsHelper& nc, const std::string& prefix, const std::vector<FanoutRequest>& requests,
                          helpers::Duration timeout, const FanoutAnswer& answer);

}  // namespace tulmar::qnats
