// The Windows program catalogue: the programs a user can pick, from the shortcuts of the Start
// menu and the desktop (all users' and the user's own), Notepad, and the programs that show a
// window without having a shortcut.
//
// Each program carries its display name, executable, arguments and working folder, installation
// root, whether it belongs to Windows itself or is a console program, and its shell icon as a PNG
// (an empty icon when the shell has none or it cannot be converted). Shortcut files are read with
// our own reader (platform/shell_link.h), never by asking the shell to resolve them: resolving
// can search the disk and hang on unreachable shares.
//
// List runs its shell work on a thread of its own with a single-threaded COM apartment, so it may
// be called from any thread. The catalogue holds no state beyond its options.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tobrinel::platform {

// A folder of shortcuts; only recursive folders are entered below their top level.
struct ShortcutFolder {
  std::string dir;
  bool recurse = false;
};

class WindowsPrograms final : public Programs {
 public:
  // `desktop` lists the running windows. Without `folders` the catalogue scans the all-users and
  // the user's Start menu programs (recursively), then the public and the user's desktop (top
  // level only); tests and benchmarks pass folders of their own.
  explicit WindowsPrograms(std::shared_ptr<Desktop> desktop,
                           std::optional<std::vector<ShortcutFolder>> folders = std::nullopt);

  // In order: the shortcuts of each folder (names in ascending order, depth first), Notepad when
  // it is installed, then the running programs not found so far. The only error is the
  // context's, when it ends during the scan.
  Result<std::vector<Program>> List(const Context& ctx) override;

 private:
  std::shared_ptr<Desktop> desktop_;
  std::optional<std::vector<ShortcutFolder>> folders_;
};

// ---- the pieces, for tests ----

// The Windows folder (C:\Windows) and the system folder (C:\Windows\System32).
std::string WindowsDir();
std::string SystemDir();

// The program a shortcut file starts, or none when it cannot be read or does not start an
// executable.
std::optional<Program> ReadShortcut(const std::string& path, const std::string& windows_dir);

// The programs behind the desktop's visible windows that are not in `found`, are not part of
// Windows, not elevated and not this process. A desktop that cannot list its windows adds none.
std::vector<Program> RunningPrograms(const Context& ctx, Desktop& desktop,
                                     const std::vector<Program>& found,
                                     const std::string& windows_dir);

// The folder a program was installed into: below a program files folder the first folder, or for
// vendor folders ("Microsoft", "Common Files", ...) the first two; "" for Windows' own programs
// and for programs lying directly in a program files folder or outside of every one.
std::string InstallRoot(const std::string& exe_path, bool system);

// `path` lies below `dir` (compared without letter case; `dir` must not be empty).
bool UnderDir(const std::string& path, const std::string& dir);

// The executable is a PE image for the Windows console subsystem; false on any doubt.
bool IsConsole(const std::string& path);

// The version resource's file description in its first language, trimmed; "" when absent.
std::string FileDescription(const std::string& path);

// Environment references expanded; "expand: path too long" when the result does not fit 1024
// UTF-16 units.
Result<std::string> ExpandEnv(const std::string& text);

// The shell's display name of a file and its icon as a PNG ("" when there is none).
struct ShellInfo {
  std::string name;
  std::string icon;
};
ShellInfo GetShellInfo(const std::string& path);

// The icon's pixels (at most 256 x 256); icons without an alpha channel take their transparency
// from the mask. `icon` is an HICON, which the caller keeps.
Result<Image> IconImage(void* icon);

// Runs `fn` on a thread of its own and answers its result when it arrives within `limit`, else
// false; a late result is dropped and the thread is left to end by itself.
bool WithTimeout(std::chrono::milliseconds limit, std::function<bool()> fn);

}  // namespace tobrinel::platform
