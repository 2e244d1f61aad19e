// The Windows desktop services: listing and describing top-level windows, the foreground window
// and the window at a point, bringing a window to the front against the system's focus-stealing
// protection, starting programs by name or path, and the cached file version of a running
// program.
//
// Every geometry read and hit test runs with the calling thread switched to per-monitor DPI
// awareness, so positions are physical pixels whatever the agent's own DPI setting is (systems
// without SetThreadDpiAwarenessContext keep the thread's setting). A window is "elevated" when its
// process runs at a higher integrity level than the agent, or when it cannot be inspected at all:
// the agent must not drive what it cannot see into.
//
// WindowsDesktop reads the system anew on every call and may be used from any thread. The only
// waiting it does (up to 300 ms per activation method) goes through its clock and ends with the
// context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace tobrinel::platform {

// "desktop: no window" and "desktop: activation failed", wrapped with the details.
const Error& ErrNoWindow();
const Error& ErrActivationFailed();

class WindowsDesktop final : public Desktop {
 public:
  // `clock` paces the foreground checks of ActivateWith; null means a real clock of its own.
  explicit WindowsDesktop(Clock* clock = nullptr);
  ~WindowsDesktop() override;

  // ActivateWith "auto".
  Error Activate(const Context& ctx, const Window& w) override;
  // Methods: "input" (a zero mouse move makes the agent the source of the last input, then
  // SetForegroundWindow), "attach" (attach to the foreground thread's input first), "plain"
  // (SetForegroundWindow alone) and "auto" ("input", then "attach"). A minimized window is
  // restored first. Each method gets 300 ms to bring the window in front; the answer is the
  // method that did.
  Result<std::string> ActivateWith(const Context& ctx, const std::string& method, const Window& w);
  Result<Window> Foreground(const Context& ctx) override;
  // With a path: that file, in its own folder unless spec.work_dir names an existing directory.
  // Otherwise spec.exe must be a bare "name.exe", found through App Paths (current user, local
  // machine, its 32-bit view), the system and Windows directories, then PATH; it starts in its
  // own folder. Programs start in a new process group and are not waited for.
  Error Launch(const Context& ctx, const LaunchSpec& spec) override;
  Result<Window> WindowAt(const Context& ctx, int x, int y) override;
  // Visible, not cloaked top-level windows in Z order, topmost first.
  Result<std::vector<Window>> Windows(const Context& ctx) override;

 private:
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
};

// Describes one window the way Windows() does (no process cache).
Window DescribeWindow(std::uintptr_t handle);

// Where Launch finds a bare executable name; ErrNotFound wrapped as "launch <name>: ..." when
// nowhere.
Result<std::string> ResolveExe(const std::string& name);

// The mandatory integrity level in a TOKEN_MANDATORY_LABEL buffer as GetTokenInformation filled
// it (the label's SID pointer must point inside the buffer): the SID's last sub-authority.
Result<std::uint32_t> IntegrityFromLabel(const std::uint8_t* data, std::size_t size);

// The file version ("a.b.c.d") of a running program by its executable name, cached per lower-case
// name for 60 seconds; "" when the program is not running or has no version, which is cached too.
// Lookups are serialised, so concurrent callers read the system once per name and minute.
class AppVersions {
 public:
  explicit AppVersions(Clock& clock) : clock_(clock) {}
  std::string Version(const std::string& process);

 private:
  struct Entry {
    std::string version;
    Time read;
  };
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry> cache_;
};

}  // namespace tobrinel::platform
