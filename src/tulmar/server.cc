#include "tulmar/server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "helpers/build_info.h"
#include "log/log.h"
#include "qnats/nuid.h"
#include "tulmar/api_handler.h"
#include "tulmar/impersonate.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

bool WakeChannel::TrySend() {
  {
    std::lock_guard lock(m_);
    if (sink_) return sink_();
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

bool WakeChannel::Receive(helpers::Duration timeout) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, std::chrono::nanoseconds(timeout.ns), [this] { return pending_; }))
    return false;
  pending_ = false;
  return true;
}

void WakeChannel::Forward(std::function<bool()> sink) {
  std::lock_guard lock(m_);
  sink_ = std::move(sink);
  if (pending_ && sink_) {
    pending_ = false;
    sink_();
  }
}

UIDSource NewNID() {
  return [] { return qnats::NextNUID(); };
}

Tulmar::Tulmar()
    : exitProcess([](int status) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
      }),
      sleepFor(
          [](helpers::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.ns)); }),
      memdb(&dbm::MemDB) {
  SetVersion(helpers::BuildVersion());
}

Tulmar::~Tulmar() = default;

void Tulmar::SetVersion(std::string version) {
  version_ = std::move(version);
  parsed_ = version_ == "N/A" ? helpers::Version{} : ParseVersion(version_);
}

void Tulmar::registerHandlers() {
  handlers.Register("Tulmar.Ping", *this, &Tulmar::Ping);
  handlers.Register("Tulmar.Debug", *this, &Tulmar::Debug);
  if (apih) handlers.Register("apiHandler.APILogEntries", *apih, &apiHandler::APILogEntries);
}

Error Tulmar::Subscribe() {
  Generators gens;
  auto agent = qnats::New("agent", "*");
  if (!agent.ok()) return Errorf("failed to get NATS subject for agent, {}", agent.err());
  gens.agent = *agent;
  auto router = qnats::New("router", "*");
  if (!router.ok()) return Errorf("failed to get NATS subject for router, {}", router.err());
  gens.router = *router;
  rsgen = *router;
  auto own = qnats::New("tulmar", "");
  if (!own.ok()) return Errorf("failed to get NATS subject for tulmar, {}", own.err());
  gens.own = *own;
  sgen = *own;
  auto any = qnats::New("any", "");
  if (!any.ok()) return Errorf("failed to get subject generator for ANY, {}", any.err());
  gens.any = *any;

  // Before any handler can run: sessions read the active resolver.
  StoreImpersonateResolver(std::make_shared<defaultImpersonateResolver>());

  registerHandlers();
  const std::vector<Binding> table = DispatchTable(gens, componentID);
  if (Error err = handlers.Check(table)) return err;
  if (nc == nullptr) return Error::New("no bus connection");

  qnats::PayloadRegistrar reg(*nc);
  for (const Binding& row : table) {
    if (reg.err) break;
    const size_t before = reg.subs.size();
    if (!handlers.Bind(reg, row)) {
      log::Debug("no handler {} registered, {} not subscribed", row.handler, row.subject);
      continue;
    }
    if (reg.subs.size() > before) boundRows.push_back(row);
  }
  subscriptions = reg.subs;
  return reg.err;
}

}  // namespace tulmar::tulmar
