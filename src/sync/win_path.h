// Shared by the Windows backends of the syncer (file system and watcher).
#pragma once

#include <string>

namespace tobrinel::sync {

// The "\\?\" form of an absolute path ("\\?\UNC\..." for a share): no MAX_PATH limit and no
// reinterpretation of the name. Forward slashes become backslashes.
std::wstring LongPath(const std::string& path);

}  // namespace tobrinel::sync
