#include <fcntl.h>
#include <sys/stat.h>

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

bool SetFileTimeUnix(const std::string& path, std::int64_t unix_seconds) {
  struct timespec times[2] = {};
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unix_seconds);
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == times[1].tv_sec;
}

}  // namespace tobrinel::sync
