#include "app/cli.h"

namespace tobrinel::app {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const auto& a : args) {
    if (a == "--help" || a == "-help" || a == "-h") {
      cl.action = CommandLine::Action::kHelp;
      return cl;
    }
    if (a == "--version" || a == "-version") {
      cl.action = CommandLine::Action::kVersion;
      return cl;
    }
    cl.action = CommandLine::Action::kBad;
    cl.error = (!a.empty() && a[0] == '-') ? "unknown flag " + a : "unexpected argument " + a;
    return cl;
  }
  return cl;
}

std::string UsageText() {
  return "usage: tobrinel-desktop [--help] [--version]\n"
         "\n"
         "Runs the Tobrinel Desktop agent: pairs this computer with your Tobrinel account, keeps\n"
         "the connection to the service and syncs the folders you chose. Stop it with Ctrl-C.\n"
         "\n"
         "Environment:\n"
         "  TOBRINEL_SERVER_URL          server to use instead of the built-in one\n"
         "  TOBRINEL_UPDATE_FEED         release feed for updates\n"
         "  TOBRINEL_SIMULATE_EXECUTION  \"1\" only pretends to carry out automation actions\n"
         "\n"
         "Options:\n"
         "  -h, --help     show this text\n"
         "  --version      print the version\n";
}

}  // namespace tobrinel::app
