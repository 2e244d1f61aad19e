// The parts of the bundle that are the same on every OS.
#include "platform/system.h"

#include "platform/bundle.h"
#include "platform/stub/stub.h"

namespace tobrinel::platform {

Option WithHelper(std::shared_ptr<platform::Helper> helper) {
  return [helper = std::move(helper)](SystemOptions& o) { o.helper = helper; };
}

Option WithDataDir(std::string dir) {
  return [dir = std::move(dir)](SystemOptions& o) { o.data_dir = dir; };
}

Services DefaultServices(const SystemOptions& o) {
  Services s;
  s.desktop = std::make_shared<stub::Desktop>();
  s.helper = o.helper ? o.helper : std::make_shared<stub::Helper>();
  s.hooks = std::make_shared<stub::Hooks>();
  s.proxy = net::SystemProxy();
  return s;
}

// No OS backend of these is part of the build yet; each moves into system_<os>.cc with its own.
std::shared_ptr<Capture> NewCapture() { return std::make_shared<stub::Capture>(); }
std::shared_ptr<Inspector> NewInspector() { return std::make_shared<stub::Inspector>(); }
// Null, not a stub: the agent offers "record" only where real input hooks exist.
std::shared_ptr<Hooks> NewRecorderHooks() { return nullptr; }

}  // namespace tobrinel::platform
