// The Platform value both OS builds return from New: a fixed set of services chosen at start-up.
// Internal to the platform module.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace tobrinel::platform {

struct Services {
  std::shared_ptr<platform::Desktop> desktop;
  std::shared_ptr<platform::Helper> helper;
  std::shared_ptr<platform::Hooks> hooks;
  std::shared_ptr<platform::Keyring> keyring;
  std::shared_ptr<platform::Proxy> proxy;
};

// REQUIRES: every service is set.
std::shared_ptr<Platform> NewBundle(Services services);

struct SystemOptions;
// What both OS builds start from: the options' helper (else the stub), stub desktop and hooks,
// and the system proxy. The keyring is left to the OS.
Services DefaultServices(const SystemOptions& o);

}  // namespace tobrinel::platform
