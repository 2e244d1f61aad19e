// Shared by the Windows backends of the syncer (file system and watcher).
#pragma once

#include <string>

namespace tobrinel::sync {

// The "\\?\" form of an absolute path ("\\?\UNC\..." for a share): no MAX_PATH limit and no
// reinterpretation of the name. Forward slashes become backslashes.
std::wstring LongPath(const std::string& path);

// `rel` ("\\"-separated, as a file-system event names it) below `root`, with every element that
// exists written as the folder lists it: an 8.3 short name ("BERICH~1.DOC") becomes the long
// one, and another letter case the real one. An element that no longer exists (a removed file)
// is kept as given, and so is everything after it.
std::string RealNames(const std::string& root, std::wstring_view rel);

}  // namespace tobrinel::sync
