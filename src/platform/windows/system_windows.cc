// The Windows platform: the user's proxy settings, Credential Manager, the desktop services, the
// helper given by start-up, the session watcher, the program catalogue, the installer check, and
// the input hooks, element inspector and window capture of recordings.
#include "platform/bundle.h"
#include "platform/system.h"
#include "platform/windows/capture_windows.h"
#include "platform/windows/credential_keyring.h"
#include "platform/windows/desktop_windows.h"
#include "platform/windows/hooks_windows.h"
#include "platform/windows/inspector_windows.h"
#include "platform/windows/installer_windows.h"
#include "platform/windows/programs_windows.h"
#include "platform/windows/session_windows.h"

namespace tobrinel::platform {

std::string_view OSName() { return "windows"; }

std::shared_ptr<Platform> New(const std::vector<Option>& options) {
  SystemOptions o;
  for (const auto& opt : options) opt(o);
  Services s = DefaultServices(o);
  s.keyring = NewCredentialKeyring();
  s.desktop = std::make_shared<WindowsDesktop>();
  return NewBundle(std::move(s));
}

std::shared_ptr<Session> NewSession() { return std::make_shared<SessionWatcher>(); }

// The catalogue lists running programs through the same desktop services as the bundle's.
std::shared_ptr<Programs> NewPrograms() {
  return std::make_shared<WindowsPrograms>(std::make_shared<WindowsDesktop>());
}
std::shared_ptr<Installer> NewInstaller() { return NewWindowsInstaller(); }
std::shared_ptr<Capture> NewCapture() { return std::make_shared<WindowsCapture>(); }
std::shared_ptr<Inspector> NewInspector() { return std::make_shared<WindowsInspector>(); }
// The recorder's own hooks; the bundle keeps its stub, so nothing else can install them.
std::shared_ptr<Hooks> NewRecorderHooks() { return std::make_shared<RecorderHooks>(); }

std::function<std::string(const std::string&)> NewAppVersions() {
  struct Owned {
    RealClock clock;
    AppVersions versions{clock};
  };
  auto owned = std::make_shared<Owned>();
  return [owned](const std::string& process) { return owned->versions.Version(process); };
}

}  // namespace tobrinel::platform
