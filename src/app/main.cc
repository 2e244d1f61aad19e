// Process entry of the agent. On Windows it is a windowed program: the tray application, or with
// --headless the console agent; elsewhere always the console agent.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/console.h"
#include "app/headless.h"
#include "app/version.h"
#ifdef _WIN32
#include "app/startup.h"
#include "app/windowed.h"
#include "shell/windows/app_windows.h"
#endif

int main(int argc, char** argv) {
  using tobrinel::app::CommandLine;
  const auto cl = tobrinel::app::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  // Text for the terminal goes to the one the program was started from; the console agent opens
  // one of its own when there is none.
  tobrinel::app::UseConsole(cl.action == CommandLine::Action::kRun && cl.headless);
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
#ifdef _WIN32
  if (!cl.headless) return tobrinel::app::RunWindowed(cl);
  // The tray application runs in this session: it shows its window, and no second agent starts
  // beside it (its single-instance lock leaves that hand-over to the window shell).
  if (tobrinel::shell::win::HandOver(tobrinel::app::kAppId)) {
    std::fprintf(stderr, "Tobrinel läuft auf diesem Computer bereits.\n");
    return 0;
  }
#endif
  return tobrinel::app::RunHeadless(cl);
}
