// The programs the user may choose from: which catalogue entries are offered, their stable ids,
// and the small local file of programs that were chosen while running (they have no Start-menu
// entry, so the catalogue alone would forget them). Pure functions, usable from any task.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace tobrinel::desktop {

// One program the user picked, as the actuator needs it to find and start the program.
struct Pick {
  std::string id;  // 16 lowercase hex digits
  std::string exe;
  std::string name;
  std::string path;  // "" when no catalogue entry is known
  std::string arguments;
  std::string work_dir;
  std::vector<std::string> window_processes;
  bool operator==(const Pick&) const = default;
};

// One entry of the list shown to the user.
struct ProgramChoice {
  std::string id;
  std::string name;
  std::string exe;
  std::string icon;  // "data:image/png;base64,..." or ""
  bool selected = false;
  bool operator==(const ProgramChoice&) const = default;
};
// {"id" (omitted when empty), "name", "exe", "icon" (omitted when empty), "selected"}
nlohmann::ordered_json ToJson(const ProgramChoice& c);

// One entry of programs.json.
struct RememberedProgram {
  std::string id;
  std::string name;
  std::string exe;
  std::string path;  // absolute path of the executable
  std::string root;  // install folder, may be empty
  std::string icon;  // PNG bytes, may be empty
  bool operator==(const RememberedProgram&) const = default;
};

// The stable id of a program: the first 8 bytes of the SHA-256 of its shortcut path, else of
// "path:" and its path when it was found running, else of "builtin:" and its executable name (all
// lower-cased), as 16 lowercase hex digits.
std::string ProgramID(const platform::Program& p);

// The catalogue entries worth offering, sorted by name: no uninstallers, consoles, host processes
// or system programs other than the few built-in ones, one entry per executable unless every
// shortcut of it passes arguments (then up to five, each its own entry).
std::vector<platform::Program> FilterPrograms(const std::vector<platform::Program>& programs);

// Process names that never count as a program's window process or as a program of their own.
bool IsHostProcess(std::string_view exe);
bool IsConsoleProcess(std::string_view exe);

// A Windows absolute path: a drive letter, ':' and a separator, or a path beginning with two
// backslashes.
bool AbsPath(std::string_view path);
// Whether `path` lies inside `root` (compared in lower case, '/' read as '\').
bool UnderDir(std::string_view path, std::string_view root);

// Reads programs.json. Fails with "desktop: programs.json: ..." when the text is not a JSON array
// of entries; entries without id, with a path that is not absolute or that does not name an .exe
// are dropped. Never throws.
Result<std::vector<RememberedProgram>> ParseRemembered(std::string_view text);
std::string EncodeRemembered(const std::vector<RememberedProgram>& list);

// Standard Base64 with padding.
std::string Base64(std::string_view bytes);
// "data:image/png;base64," and the Base64 of the bytes.
std::string PNGDataURL(std::string_view png);

// Lower-cases ASCII letters only.
std::string Lower(std::string_view s);

}  // namespace tobrinel::desktop
