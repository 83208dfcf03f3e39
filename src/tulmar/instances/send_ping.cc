// This instance's ping, every 5 s; the ping itself is in version_gate.cc.

#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

namespace {

const PeriodicTask kSendPingTask{
    .name = "SendPing",
    .every = Every<5 * helpers::Duration::kSecond>(),
    .run = [](Tulmar& t) { t.SendPing(); },
};

}  // namespace

void RegisterSendPing(Subsystem& s) { s.Task(kSendPingTask); }

}  // namespace tulmar::tulmar
