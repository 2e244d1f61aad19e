// Process entry of the agent.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/headless.h"
#include "app/version.h"

int main(int argc, char** argv) {
  using tobrinel::app::CommandLine;
  const auto cl = tobrinel::app::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (cl.action) {
    case CommandLine::Action::kVersion:
      std::printf("%s\n", tobrinel::kVersion);
      return 0;
    case CommandLine::Action::kHelp:
      std::fputs(tobrinel::app::UsageText().c_str(), stdout);
      return 0;
    case CommandLine::Action::kBad:
      std::fprintf(stderr, "tobrinel-desktop: %s (see --help)\n", cl.error.c_str());
      return 2;
    case CommandLine::Action::kRun:
      break;
  }
  return tobrinel::app::RunHeadless(cl);
}
