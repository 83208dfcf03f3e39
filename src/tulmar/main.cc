#include <fmt/format.h>

#include "helpers/build_info.h"

int main() {
  // Until the start-up sequence exists the server only reports its build.
  fmt::print("Version:  {}\nRevision: {}\n", tulmar::helpers::BuildVersion(),
             tulmar::helpers::BuildRevision());
  return 0;
}
