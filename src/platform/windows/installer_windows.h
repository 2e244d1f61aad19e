// The Windows installer operations: an Authenticode check of a downloaded installer (a valid
// signature, issued through Microsoft's ID-verified code-signing service, to the expected
// organisation) and its detached start. Stateless and safe from several threads.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace tobrinel::platform {

// The issuer of every installer we accept: Microsoft's ID-verified code-signing CAs.
inline constexpr const char* kIssuerPrefix = "Microsoft ID Verified";

std::shared_ptr<Installer> NewWindowsInstaller();

}  // namespace tobrinel::platform
