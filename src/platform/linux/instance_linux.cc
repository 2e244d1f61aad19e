#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/appdir.h"
#include "base/files.h"
#include "base/sys.h"
#include "platform/instance.h"

namespace tobrinel::instance {

void Lock::Release() {
  if (h_ != kNone) ::close(static_cast<int>(h_));  // closing the descriptor drops the flock
  h_ = kNone;
  session_ = kNone;
}

std::string SessionLockName(const std::string& id) { return JoinPath(sys::RuntimeDir(), id + ".session.lock"); }

Lock HoldSessionLock(const std::string&) {
  // Linux has no window shell with its own guard; the per-user lock is all there is.
  return Lock();
}

namespace {

Error Errno(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<std::string> UserLockName(const std::string& id) {
  // The lock lives in the data directory it guards: the folder is the user's own (0700), so no
  // other user can hold the lock for us or keep us from taking it, as a shared folder such as
  // /tmp would allow; and two agents that share a data directory always see the same lock.
  appdir::Dirs dirs = appdir::Desktop();
  if (dirs.err) return Fail(dirs.err);
  return JoinPath(dirs.data, id + ".lock");
}

Result<Lock> Acquire(const std::string& id, const log::Logger& logger) {
  auto name = UserLockName(id);
  if (!name) {
    logger.Warn("instance: per-user lock unavailable", {{"err", name.error()}});
    return Lock();
  }
  const std::string& path = *name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    logger.Warn("instance: per-user lock unavailable", {{"err", Errno("open", path, errno)}});
    return Lock();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    logger.Warn("instance: per-user lock unavailable",
                {{"err", Error("lock file " + path + " is not a file of this user")}});
    return Lock();
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(ErrAlreadyRunning());
    logger.Warn("instance: per-user lock unavailable", {{"err", Errno("flock", path, err)}});
    return Lock();
  }
  return Lock(fd);
}

}  // namespace tobrinel::instance
