#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace tobrinel::platform {

// The keyring of this build for tests, kept apart from the agent's own entries: a keyring file
// under `dir` on Linux, a test service name in Credential Manager on Windows.
std::shared_ptr<Keyring> NewTestKeyring(const std::string& dir);

}  // namespace tobrinel::platform
