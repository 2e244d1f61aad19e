// The file-system seam on Linux: directories are read through their descriptors (openat,
// fdopendir, fstatat relative to the directory), so a walk resolves each name once and never
// follows a link below the scope root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/sys.h"
#include "sync/fs.h"

namespace tobrinel::sync {

namespace {

// ENOENT alone is wrapped around ErrNotExist(), so Is() recognises it; every other code ends up as
// text only. The code is a parameter so that a caller can save errno before a cleanup call changes
// it.
Error OSError(std::string_view op, const std::string& path, int err) {
  std::string text = std::string(op) + " " + path + ": ";
  if (err == ENOENT) return Error::WrapText(text + ErrNotExist().Text(), ErrNotExist());
  return Error(text + std::strerror(err));
}

// Whether a link can show up as Link depends on the caller's stat: lstat and AT_SYMLINK_NOFOLLOW
// describe the link itself, stat describes its target. `online_only` keeps its default, false.
EntryInfo InfoOf(const struct stat& st) {
  EntryInfo info;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      info.type = EntryType::File;
      break;
    case S_IFDIR:
      info.type = EntryType::Dir;
      break;
    case S_IFLNK:
      info.type = EntryType::Link;
      break;
    default:
      info.type = EntryType::Other;
  }
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mtime_ns = sys::UnixNanosClamped(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return info;
}

// Sole owner of a descriptor. A copy would close the same number twice, and by then the number
// might belong to another open file.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// All access goes through `fd_`; `path_` only serves error texts and the paths of subdirectories.
// A directory renamed during the walk can therefore still be listed.
class LinuxDir final : public Dir {
 public:
  LinuxDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Result<std::vector<DirEntry>> List() override {
    // fdopendir takes over the descriptor it is given; ours stays open for openat below.
    int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Fail(OSError("read directory", path_, errno));
    // The duplicate shares its read position with `fd_`, so without the rewind below a second List
    // would start where the first one ended.
    DIR* d = ::fdopendir(dup);
    if (!d) {
      // A failed fdopendir leaves the duplicate ours to close, and close may overwrite errno. On
      // success closedir closes it.
      int err = errno;
      ::close(dup);
      return Fail(OSError("read directory", path_, err));
    }
    ::rewinddir(d);
    std::vector<DirEntry> out;
    int err = 0;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        err = errno;
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      DirEntry de;
      de.name = e->d_name;
      switch (e->d_type) {
        case DT_DIR:
          // Directories need no attributes: the walk only opens them.
          de.info.type = EntryType::Dir;
          out.push_back(std::move(de));
          continue;
        case DT_LNK:
          de.info.type = EntryType::Link;
          out.push_back(std::move(de));
          continue;
        case DT_REG:
          de.info.type = EntryType::File;
          break;
        // Some file systems do not tell the type in the listing; fstatat below supplies it.
        case DT_UNKNOWN:
          de.typed = false;
          break;
        default:
          de.info.type = EntryType::Other;
          out.push_back(std::move(de));
          continue;
      }
      // Regular files, for their size and time, and untyped entries get here. A failure, such as a
      // file deleted since readdir, marks this one entry and the listing goes on.
      struct stat st;
      if (::fstatat(fd_.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        de.err = OSError("stat", path_ + "/" + de.name, errno);
      } else {
        de.info = InfoOf(st);
        de.typed = true;
      }
      out.push_back(std::move(de));
    }
    ::closedir(d);
    // A listing that broke off is dropped whole, so that entries not reached cannot pass for
    // missing ones.
    if (err != 0) return Fail(OSError("read directory", path_, err));
    // readdir promises no order. Bytes compare unsigned and with case: "Z.txt" (0x5A) comes before
    // "a.txt" (0x61).
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  Result<std::unique_ptr<Dir>> Open(std::string_view name) override {
    std::string n(name);
    std::string path = path_ + "/" + n;
    // O_NOFOLLOW guards only the last component, so `name` has to be a single entry name, without
    // "/".
    int fd = ::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(OSError("open", path, errno));
    return std::unique_ptr<Dir>(new LinuxDir(fd, std::move(path)));
  }

 private:
  FD fd_;
  std::string path_;
};

class LinuxFile final : public File {
 public:
  LinuxFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // May return fewer than `n` bytes before the end; only 0 means the end. A read interrupted by a
  // signal is repeated.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return Fail(OSError("read", path_, errno));
    }
  }

  Result<EntryInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return Fail(OSError("stat", path_, errno));
    return InfoOf(st);
  }

 private:
  FD fd_;
  std::string path_;
};

class LinuxFileSystem final : public FileSystem {
 public:
  Result<std::string> Absolute(const std::string& path) override {
    std::error_code ec;
    auto abs = std::filesystem::absolute(ToPath(path), ec);
    if (ec) return Fail(Error("absolute path of " + path + ": " + ec.message()));
    // Purely textual, links are not consulted: "/a/b/../c/" becomes "/a/c/", then "/a/c" once the
    // slash is cut. "/" alone stays.
    std::string s = FromPath(abs.lexically_normal());
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }

  Result<std::string> Real(const std::string& path) override {
    // With a null buffer realpath allocates the result, which must be freed.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return Fail(OSError("resolve", path, errno));
    std::string out(real);
    std::free(real);
    return out;
  }

  std::string Join(const std::string& root, std::string_view rel) override {
    if (rel.empty() || rel == ".") return root;
    std::string out = root;
    // A root of "/" gets no second slash: "/" and "a/b" give "/a/b".
    if (out.empty() || out.back() != '/') out += '/';
    out += rel;
    return out;
  }

  Result<EntryInfo> Stat(const std::string& path, bool follow) override {
    struct stat st;
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return Fail(OSError("stat", path, errno));
    return InfoOf(st);
  }

  Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(OSError("open", path, errno));
    return std::unique_ptr<Dir>(new LinuxDir(fd, path));
  }

  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    // A link as the last component makes the open fail; links in the parent folders are still
    // followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(OSError("open", path, errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<File>(new LinuxFile(fd, path));
  }
};

}  // namespace

std::unique_ptr<FileSystem> NewOSFileSystem() { return std::make_unique<LinuxFileSystem>(); }

}  // namespace tobrinel::sync
