#pragma once
// A subsystem plugs into the server through one function of its own,
//
//   void Register<Subsystem>(Subsystem& s);
//
// which names its API handlers (s.Handler) and its periodic tasks (s.Task),
// both in the subsystem's own folder (agents/, tenancy/ ...). The one list in
// subsystems.cc calls every such function: adding a subsystem is its own
// files and one line there.
//
//   void RegisterAPILog(Subsystem& s) {
//     s.Handler("apiHandler.APILogEntries", &APILogEntries);
//   }

#include <string>
#include <vector>

#include "tulmar/calls/dispatch.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

class apiHandler;

class Subsystem {
 public:
  // Collects the API handlers into `h`, served with `context`, which
  // outlives the subscriptions; the tasks are left out.
  Subsystem(Handlers& h, const apiHandler& context) : handlers_(&h), context_(&context) {}
  // Collects the periodic tasks, in the order named; the handlers are left
  // out.
  explicit Subsystem(std::vector<const PeriodicTask*>& tasks) : tasks_(&tasks) {}

  template <class A>
  void Handler(std::string name, void (*fn)(const apiHandler&, const std::string&, const std::string&, A)) {
    if (handlers_ != nullptr) handlers_->Register(std::move(name), *context_, fn);
  }
  // `task` is a value of static storage duration.
  void Task(const PeriodicTask& task) {
    if (tasks_ != nullptr) tasks_->push_back(&task);
  }

 private:
  Handlers* handlers_ = nullptr;
  const apiHandler* context_ = nullptr;
  std::vector<const PeriodicTask*>* tasks_ = nullptr;
};

namespace api {

// Registers every subsystem's API handlers in `h`; `context` outlives the
// subscriptions.
void RegisterAPIHandlers(Handlers& h, const apiHandler& context);

}  // namespace api
}  // namespace tulmar::tulmar
