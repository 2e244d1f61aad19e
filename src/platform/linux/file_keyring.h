// The Linux keyring: one private JSON file, "keyring.json" in the agent's data directory, holding
// an object from keys to values. There is no system-wide secret store on a headless machine that
// we could rely on, so the file's protection is its permissions, and they are checked on every
// access: the directory must be 0700 and the file 0600, both owned by this user, and the file
// must be a regular file (not a link). Anything looser is refused with an error naming the path
// and its mode; the secret is never used from a file others could read.
//
// Every change replaces the file atomically and durably: a temporary file (0600) is written and
// synced, renamed over the old one, and the directory is synced. A crash leaves the old or the new
// file, never a mix.
//
// Get of a missing key (or a missing file) answers ErrNotFound; Delete of a missing key succeeds.
// Safe from several threads; one process at a time is assumed (the agent holds its
// single-instance lock).
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace tobrinel::platform {

inline constexpr char kKeyringFileName[] = "keyring.json";

// `dir` is the data directory (created 0700 on the first Set). An empty dir makes every operation
// fail.
std::shared_ptr<Keyring> NewFileKeyring(std::string dir);

}  // namespace tobrinel::platform
