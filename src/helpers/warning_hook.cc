#include "helpers/warning_hook.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

namespace tulmar::helpers {

namespace {
// Constant-initialised, so it is null before any static initialiser runs.
std::atomic<WarningHook> hook{nullptr};
}  // namespace

void SetWarningHook(WarningHook h) { hook.store(h, std::memory_order_release); }

void Warn(std::string_view text, std::source_location where) {
  if (const WarningHook h = hook.load(std::memory_order_acquire)) {
    h(where, text);
    return;
  }
  fmt::print(stderr, "{}\n", text);
}

}  // namespace tulmar::helpers
