// Which windows an automation run may touch: the allow-list of executables, the app rules of the
// device configuration with their cached title patterns, and the fixed lists of windows that are
// never targets. Pure logic; the actuator applies it to the windows it finds.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace re2 {
class RE2;
}

namespace tobrinel::actuator {

// A further permission of the configuration; an empty field matches anything.
struct AppRule {
  std::string process;
  std::string class_name;
  std::string title_pattern;
};

// A program the user picked, as the controller hands it over.
struct Pick {
  std::string id;  // 16 lowercase hex digits
  std::string exe;
  std::string name;
  std::string path;  // "" when the controller knows no catalogue entry
  std::string arguments;
  std::string work_dir;
  std::vector<std::string> window_processes;  // other executables whose windows belong to it
};

// Programs that host other programs' windows: never started, never learned.
bool IsHostProcess(std::string_view process);
// "Windows.UI.Core.CoreWindow": the frames of store apps, never targets.
bool IsCoreWindowClass(std::string_view class_name);
// The taskbars and the desktop.
bool IsShellWindowClass(std::string_view class_name);
bool EqualFold(std::string_view a, std::string_view b);

// Compiled title patterns by their text, each compiled once per process; a pattern that does not
// compile is remembered as such. Thread-safe.
class Patterns {
 public:
  Patterns();
  ~Patterns();
  // The compiled pattern, or null when it does not compile. The pointer stays valid as long as
  // the cache lives.
  const re2::RE2* Get(const std::string& pattern);
  // Whether the allow-list or a rule allows the window, and the notes about rules that were
  // skipped because their pattern is broken.
  std::pair<bool, std::vector<std::string>> Match(const std::vector<std::string>& allowlist,
                                                  const std::vector<AppRule>& rules,
                                                  const platform::Window& w);
  // The number of texts compiled so far (for tests of the cache).
  std::size_t Compiled();

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>> cache_;
  std::size_t compiled_ = 0;
};

// Whether an "activate" may start the program when no window of it exists: only what the
// allow-list or a rule naming the process allows, and never a host process. Empty code and
// message: allowed.
std::pair<std::string, std::string> RefuseLaunch(const std::string& process,
                                                 const std::vector<std::string>& allowlist,
                                                 const std::vector<AppRule>& rules);

}  // namespace tobrinel::actuator
