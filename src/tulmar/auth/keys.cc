// The gateways' key and session snapshot: v1.tulmar.keys.all.

#include <string>
#include <utility>

#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

// The payload is the gateway's version as plain text.
void KeySessionRequest(const apiHandler& h, const std::string& subject, const std::string& reply,
                       std::string payload) {
  if (h.Server() == nullptr) {
    log::Error("key request on {} without a server object", subject);
    return;
  }
  h.Server()->KeySessionRequest(subject, reply, std::move(payload));
}

}  // namespace
}  // namespace api

void RegisterKeys(Subsystem& s) { s.Handler("Tulmar.KeySessionRequest", &api::KeySessionRequest); }

}  // namespace tulmar::tulmar
