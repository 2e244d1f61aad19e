/*
 * Carries out the program's system calls on POSIX platforms: environment and folder lookup, file
 * reading and writing, and the names of machine, user and process. Failures come back as values,
 * an empty Error meaning success, with the system's message taken from errno. The functions keep
 * no state between calls; open descriptors belong to the small reader and hold objects, whose
 * destructors close them. WriteFileSync, Rename and SyncDir, in that order, replace a file so that
 * both its data and its new name reach the disk.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/files.h"
#include "base/sys.h"

namespace tobrinel::sys {

namespace {
// Reads errno, so it must run before any call that may change it; functions that own a descriptor
// build the error first and close afterwards.
Error Errno(const std::string& op, const std::string& path) {
  return Error(op + " " + path + ": " + std::strerror(errno));
}
}  // namespace

int LocalOffsetSeconds(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  // The offset is in seconds east of UTC, daylight saving included, so it holds for this instant
  // only: Berlin gives 3600 in January and 7200 in July.
  return static_cast<int>(tm.tm_gmtoff);
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  // Unset gives nullopt, set but empty gives an empty string; the folder lookups below treat both
  // as missing.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void Setenv(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

Result<std::string> UserConfigDir() {
  auto xdg = Getenv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) {
    if ((*xdg)[0] != '/') return Fail(Error("path in $XDG_CONFIG_HOME is relative"));
    return *xdg;
  }
  auto home = Getenv("HOME");
  if (!home || home->empty()) return Fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return *home + "/.config";
}

std::string RuntimeDir() {
  auto xdg = Getenv("XDG_RUNTIME_DIR");
  if (xdg && !xdg->empty()) return *xdg;
  auto tmp = Getenv("TMPDIR");
  return tmp && !tmp->empty() ? *tmp : std::string("/tmp");
}

Error MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Error("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error("mkdir " + path + ": not a directory");
  }
  auto slash = path.find_last_of('/');
  // Parents come first: "/a/b" recurses into "/a", whose only slash is at 0, so the recursion ends
  // before the root. A relative name without a slash ends it too.
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(path.substr(0, slash), mode)) return e;
  }
  // EEXIST counts as success, since another process may create the folder between the stat above
  // and this call.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Errno("mkdir", path);
  }
  return Error();
}

Error WriteFileSync(const std::string& path, std::string_view data, unsigned mode) {
  // open filters the mode through the umask and ignores it for an existing file, hence the fchmod
  // that follows.
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Errno("open", path);
  ::fchmod(fd, static_cast<mode_t>(mode));
  std::size_t done = 0;
  // One write may take only part of the data, so the loop goes on from the bytes already done.
  // Empty data skips it and leaves an empty file.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Errno("write", path);
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error e = Errno("fsync", path);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return Errno("close", path);
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno("rename", from + " " + to);
  return Error();
}

Result<std::string> Hostname() {
  // The last byte is kept out of the call and stays zero, so the buffer is terminated even if the
  // name fills it.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return Fail(Error(std::string("gethostname: ") + std::strerror(errno)));
  }
  return std::string(buf);
}

std::uint32_t ProcessID() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno)));
  // readlink adds no terminating zero; its count alone gives the length.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Result<std::string> UserName() {
  // The account of the real user id; $USER only when the password database has no entry.
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    // pw_name points into buf, which ends with this function, so the name is copied out.
    return std::string(found->pw_name);
  }
  auto env = Getenv("USER");
  if (env && !env->empty()) return *env;
  return Fail(Error("user name: no entry for uid " + std::to_string(::getuid())));
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", dir);
  // Some file systems cannot sync a directory and say so with EINVAL; nothing more can be done.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    Error e = Errno("fsync", dir);
    ::close(fd);
    return e;
  }
  ::close(fd);
  return Error();
}

namespace {

class PosixReadFile final : public ReadFile {
 public:
  PosixReadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadFile() override { ::close(fd_); }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      // Zero bytes for a non-empty request means the end of the file, not an error.
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return Fail(Errno("read", path_));
    }
  }
  Error Seek(std::uint64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Errno("seek", path_);
    return Error();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<ReadFile>> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is a plain file, so the target cannot exist either;
    // both cases carry ErrNotExist.
    if (errno == ENOENT || errno == ENOTDIR) {
      return Fail(Error::WrapText("open " + path + ": " + ErrNotExist().Text(), ErrNotExist()));
    }
    return Fail(Errno("open", path));
  }
  return std::unique_ptr<ReadFile>(new PosixReadFile(fd, path));
}

Result<FileStat> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Fail(Error::WrapText("stat " + path + ": " + ErrNotExist().Text(), ErrNotExist()));
    }
    return Fail(Errno("stat", path));
  }
  FileStat out;
  out.size = static_cast<std::int64_t>(st.st_size);
  out.mod_time_ns = UnixNanosClamped(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  return out;
}

}  // namespace tobrinel::sys

namespace tobrinel::sys {
namespace {

// Owns the descriptor for as long as the object lives. It takes no lock: others can still write,
// rename or delete the file.
class PosixFileHold final : public FileHold {
 public:
  explicit PosixFileHold(int fd) : fd_(fd) {}
  ~PosixFileHold() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<FileHold>> HoldFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("hold", path));
  return std::unique_ptr<FileHold>(std::make_unique<PosixFileHold>(fd));
}

}  // namespace tobrinel::sys
