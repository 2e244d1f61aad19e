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


}  // namespace tobrinel::platform
