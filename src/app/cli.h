// The agent's command line.
#pragma once

#include <string>
#include <vector>

namespace tobrinel::app {

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kBad };
  Action action = Action::kRun;
  std::string error;  // for kBad: one line that says what was wrong
};

// Parses the arguments after the program name. "--help"/"-h" and "--version" (also with a single
// dash) stop the parsing; anything else unknown is an error.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The text printed for --help.
std::string UsageText();

}  // namespace tobrinel::app
