#include "tulmar/calls/handler_kit.h"

#include "ds/json.h"

namespace tulmar::tulmar {

namespace {

// The success Response of `data` and `count`; false (the error handed to
// HandleNatsError) when the data does not encode.
bool kitResponse(const apiHandler& h, const dbl::Object& data, std::optional<int64_t> count, ds::Response& resp,
                 std::source_location where) {
  resp.Count = count;
  if (data.empty()) return true;
  std::string json;
  if (helpers::Error err = ds::AppendJSON(json, *data.type(), data.get())) {
    h.HandleNatsError(err, where);
    return false;
  }
  resp.RespData = ds::Any::FromNormalizedJSON(std::move(json));
  return true;
}

}  // namespace

void PublishReply(const apiHandler& h, const std::string& reply, const dbl::Object& data, std::optional<int64_t> count,
                  std::source_location where) {
  ds::Response resp;
  if (kitResponse(h, data, count, resp, where)) h.HandleNatsError(h.PublishResponse(reply, resp, false, where), where);
}

void PublishErrorReply(const apiHandler& h, const std::string& reply, const ds::ErrorMsg& em,
                       std::source_location where) {
  ds::Response resp;
  resp.Error = em;
  h.HandleNatsError(h.PublishResponse(reply, resp, false, where), where);
}

void PublishGzipReply(const apiHandler& h, const std::string& reply, const dbl::Object& data,
                      std::source_location where) {
  ds::Response resp;
  if (kitResponse(h, data, std::nullopt, resp, where)) h.HandleNatsError(h.PublishResponse(reply, resp, true, where), where);
}

namespace detail {

void callFailed(const apiHandler& h, const ParsedCall* p, const dbl::Outcome& o, const std::string& reply,
                std::source_location where) {
  // A begin, lock or commit failure comes without a status of the work's:
  // the caller still has to see a server error, not a code of 0.
  const int status = o.status == 0 ? 500 : o.status;
  if (p == nullptr) return h.HandleError(nullptr, o.object, nullptr, o.err.text(), status, reply, o.err, where);
  h.HandleError(p->session, o.object, p->req, o.err.text(), status, reply, o.err, where);
}

}  // namespace detail

}  // namespace tulmar::tulmar
