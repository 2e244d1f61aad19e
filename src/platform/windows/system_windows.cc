// The Windows platform: the user's proxy settings, Credential Manager, the helper given by
// start-up; stubs for the services whose Windows backends are not part of this build yet.
#include "platform/bundle.h"
#include "platform/system.h"
#include "platform/windows/credential_keyring.h"
#include "platform/windows/installer_windows.h"

namespace tobrinel::platform {

std::string_view OSName() { return "windows"; }

std::shared_ptr<Platform> New(const std::vector<Option>& options) {
  SystemOptions o;
  for (const auto& opt : options) opt(o);
  Services s = DefaultServices(o);
  s.keyring = NewCredentialKeyring();
  return NewBundle(std::move(s));
}

std::shared_ptr<Installer> NewInstaller() { return NewWindowsInstaller(); }

}  // namespace tobrinel::platform
