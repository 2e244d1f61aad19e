/*
 * Turns the arguments into a CommandLine in one pass from left to right, and holds the usage text.
 * Switches and folder options let the pass go on, so they can be mixed and repeated, while help,
 * version and the first mistake end it at once. What was gathered before such an end stays in the
 * result, so a caller must look at the action before it uses the rest.
 */
#include "app/cli.h"

#include <utility>

namespace tobrinel::app {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-help" || a == "-h") {
      cl.action = CommandLine::Action::kHelp;
      return cl;
    }
    if (a == "--version" || a == "-version") {
      cl.action = CommandLine::Action::kVersion;
      return cl;
    }
    if (a == "--open" || a == "-open") {
      cl.open = true;
      continue;
    }
    if (a == "--headless" || a == "-headless") {
      cl.headless = true;
      continue;
    }
    bool folder_option = false;
    // Both folder options share this body and differ only in the list they fill: "--sync-folder A
    // --unsync-folder=B" puts A in sync_folders and B in unsync_folders.
    for (auto [name, list] : {std::pair{"--sync-folder", &cl.sync_folders},
                              std::pair{"--unsync-folder", &cl.unsync_folders}}) {
      const std::string flag = name;
      std::string value;
      if (a == flag) {
        // The count is tested before args[i + 1] is read; an empty next argument counts as a
        // missing folder.
        if (i + 1 == args.size() || args[i + 1].empty()) {
          cl.action = CommandLine::Action::kBad;
          cl.error = flag + " needs a folder";
          return cl;
        }
        // Steps over the folder, which the outer loop would otherwise judge as an argument of its
        // own.
        value = args[++i];
      } else if (a.rfind(flag + "=", 0) == 0) {
        value = a.substr(flag.size() + 1);
        if (value.empty()) {
          cl.action = CommandLine::Action::kBad;
          cl.error = flag + " needs a folder";
          return cl;
        }
      } else {
        continue;
      }
      list->push_back(std::move(value));
      folder_option = true;
      break;
    }
    // A continue inside the inner loop would only try the next option name, hence the flag.
    if (folder_option) continue;
    cl.action = CommandLine::Action::kBad;
    cl.error = (!a.empty() && a[0] == '-') ? "unknown flag " + a : "unexpected argument " + a;
    return cl;
  }
  return cl;
}

std::string UsageText() {
  return "usage: tobrinel-desktop [--help] [--version] [--headless] [--open]\n"
         "                        [--sync-folder FOLDER]... [--unsync-folder FOLDER]...\n"
         "\n"
         "Runs the Tobrinel Desktop agent: pairs this computer with your Tobrinel account, keeps\n"
         "the connection to the service and syncs the folders you chose. Stop it with Ctrl-C.\n"
         "Its window opens in your browser from the address it prints at start.\n"
         "The service can only sync folders that were chosen here, and folders inside them.\n"
         "\n"
         "Environment:\n"
         "  TOBRINEL_SERVER_URL          server to use instead of the built-in one\n"
         "  TOBRINEL_UPDATE_FEED         release feed for updates\n"
         "  TOBRINEL_SIMULATE_EXECUTION  \"1\" only pretends to carry out automation actions\n"
         "\n"
         "Options:\n"
         "  -h, --help               show this text\n"
         "  --version                print the version\n"
         "  --headless               run in this terminal, without the tray icon (Windows)\n"
         "  --open                   open the window in your browser\n"
         "  --sync-folder FOLDER     let the service sync FOLDER (remembered; repeatable)\n"
         "  --unsync-folder FOLDER   stop syncing FOLDER (remembered; repeatable)\n";
}

}  // namespace tobrinel::app
