#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/sys.h"
#include "platform/instance.h"

namespace tobrinel::instance {

void Lock::Release() {
  if (h_ == kNone) return;
  ::close(static_cast<int>(h_));  // closing the descriptor drops the flock
  h_ = kNone;
}

std::string SessionLockName(const std::string& id) { return JoinPath(sys::RuntimeDir(), id + ".session.lock"); }

Lock HoldSessionLock(const std::string&) {
  // Linux has no window shell with its own guard; the per-user lock is all there is.
  return Lock();
}

Result<Lock> Acquire(const std::string& id, const log::Logger& logger) {
  std::string dir = sys::RuntimeDir();
  std::string path = JoinPath(dir, id + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logger.Warn("instance: per-user lock unavailable",
                {{"err", Error("open " + path + ": " + std::strerror(errno))}});
    return Lock();
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(ErrAlreadyRunning());
    logger.Warn("instance: per-user lock unavailable",
                {{"err", Error("flock " + path + ": " + std::strerror(err))}});
    return Lock();
  }
  return Lock(fd);
}

}  // namespace tobrinel::instance
