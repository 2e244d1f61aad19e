#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_os.h"

namespace tobrinel::sync {

std::unique_ptr<FileLock> LockFile(const std::string&) { return nullptr; }

bool WriteDeepFile(const std::string& path, const std::string& content) {
  // Folder by folder from the root, so that the path may be longer than PATH_MAX.
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 1;
  for (std::size_t slash = path.find('/', start); dir >= 0 && slash != std::string::npos;
       slash = path.find('/', start)) {
    const std::string name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    (void)::mkdirat(dir, name.c_str(), 0700);
    int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = sub;
  }
  if (dir < 0) return false;
  int fd =
      ::openat(dir, path.substr(start).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::close(dir);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

bool SetFileTimeUnix(const std::string& path, std::int64_t unix_seconds) {
  struct timespec times[2] = {};
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unix_seconds);
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == times[1].tv_sec;
}

}  // namespace tobrinel::sync
