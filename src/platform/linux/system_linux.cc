// The Linux platform (development and the headless agent): proxies from the environment, the
// keyring file in the data directory, and stubs for every desktop service: there is no Windows
// desktop here to drive or record.
#include "platform/bundle.h"
#include "platform/linux/file_keyring.h"
#include "platform/stub/stub.h"
#include "platform/system.h"

namespace tobrinel::platform {

std::string_view OSName() { return "linux"; }

std::shared_ptr<Platform> New(const std::vector<Option>& options) {
  SystemOptions o;
  for (const auto& opt : options) opt(o);
  Services s = DefaultServices(o);
  s.keyring = NewFileKeyring(o.data_dir);
  return NewBundle(std::move(s));
}

std::shared_ptr<Session> NewSession() { return std::make_shared<stub::Session>(); }
std::shared_ptr<Programs> NewPrograms() { return std::make_shared<stub::Programs>(); }
std::function<std::string(const std::string&)> NewAppVersions() { return nullptr; }
// Installers are Windows programs: the Linux agent does not update itself.
std::shared_ptr<Installer> NewInstaller() { return std::make_shared<stub::Installer>(); }
// Nothing to record on a machine without a Windows desktop. The hooks are null, not a stub: the
// agent offers "record" only where real input hooks exist.
std::shared_ptr<Capture> NewCapture() { return std::make_shared<stub::Capture>(); }
std::shared_ptr<Inspector> NewInspector() { return std::make_shared<stub::Inspector>(); }
std::shared_ptr<Hooks> NewRecorderHooks() { return nullptr; }

}  // namespace tobrinel::platform
