// The agent's command line.
#pragma once

#include <string>
#include <vector>

namespace tobrinel::app {

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kBad };
  Action action = Action::kRun;
  std::string error;  // for kBad: one line that says what was wrong
  // Folders to add to and drop from the folders chosen for the sync ("--sync-folder PATH",
  // "--unsync-folder PATH", also as "--opt=PATH"), remembered for later starts.
  std::vector<std::string> sync_folders;
  std::vector<std::string> unsync_folders;
  // "--open": also open the window's address in the user's browser.
  bool open = false;
  // "--headless": the agent without its window shell, in a terminal (always so on Linux).
  bool headless = false;
};

// Parses the arguments after the program name. "--help"/"-h" and "--version" (also with a single
// dash) stop the parsing; anything else unknown is an error, and so is a folder option without
// its folder.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The text printed for --help.
std::string UsageText();

}  // namespace tobrinel::app
