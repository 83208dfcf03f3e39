#include <fmt/format.h>

#include <string>
#include <vector>

#include "args/args.h"
#include "helpers/build_info.h"

using namespace tulmar;

int main(int argc, char** argv) {
  // Options first: everything after reads them through the getters.
  if (helpers::Error err =
          args::ParseFlags("tulmar", std::vector<std::string>(argv, argv + argc),
                           args::ProcessEnviron())) {
    fmt::print(stderr, "{}\n", err.text());
    return 1;
  }
  // The template is out already; only the command line asks for it.
  if (args::ConfigTemplatePrinted()) return 0;
  // Until the start-up sequence exists every other run reports the build too.
  fmt::print("Version:  {}\nRevision: {}\n", helpers::BuildVersion(), helpers::BuildRevision());
  return 0;
}
