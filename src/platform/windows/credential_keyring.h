// The Windows keyring: Windows Credential Manager, the user's own credential store.
//
// Each key is one generic credential whose target name is "<service>:<key>" (the identity lives
// under "Tobrinel Desktop:device"), whose user name is the key and whose persistence is local
// machine: it survives logoff and reboots and belongs to this user alone. The secret blob holds
// the value's UTF-8 bytes. Values over 2560 bytes (the store's blob limit) and service names of
// 512 characters or more are refused with "data passed to Set was too big".
//
// Get of a missing credential answers ErrNotFound; Delete of a missing one succeeds. Safe from
// several threads (Credential Manager serialises its own access).
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace tobrinel::platform {

inline constexpr char kDefaultKeyringService[] = "Tobrinel Desktop";

// An empty name means kDefaultKeyringService.
std::shared_ptr<Keyring> NewCredentialKeyring(std::string service_name = "");

}  // namespace tobrinel::platform
