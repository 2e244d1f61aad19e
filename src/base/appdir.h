// The agent's per-user directories: data (<base>/Tobrinel/Desktop) and logs (<data>/logs), where
// <base> is LOCALAPPDATA when set and not empty, else the OS's user configuration directory.
#pragma once

#include <string>

#include "base/error.h"

namespace tobrinel::appdir {

struct Dirs {
  std::string data;
  std::string logs;
  Error err;  // the first failure; the paths are filled in as far as they could be made out
};

// Resolves and creates (with parents, 0700) both directories.
Dirs Desktop();

}  // namespace tobrinel::appdir
