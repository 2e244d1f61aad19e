#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "test_os.h"

namespace tobrinel::sync {

std::unique_ptr<FileLock> LockFile(const std::string&) { return nullptr; }

bool WriteDeepFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(ToPath(path).parent_path(), ec);
  std::ofstream out(ToPath(path), std::ios::binary);
  out << content;
  return !ec && out.good();
}

}  // namespace tobrinel::sync
