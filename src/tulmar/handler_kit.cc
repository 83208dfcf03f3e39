#include "tulmar/handler_kit.h"

#include "ds/json.h"

namespace tulmar::tulmar {

void PublishReply(const apiHandler& h, const std::string& reply, const dbl::Object& data, std::optional<int64_t> count,
                  std::source_location where) {
  ds::Response resp;
  resp.Count = count;
  if (!data.empty()) {
    std::string json;
    if (helpers::Error err = ds::AppendJSON(json, *data.type(), data.get())) return h.HandleNatsError(err, where);
    resp.RespData = ds::Any::FromNormalizedJSON(std::move(json));
  }
  h.HandleNatsError(h.NC().Publish(reply, resp), where);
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
