// inotify: one watch per folder. The thread waits in poll() on the inotify descriptor and on an
// eventfd that Close writes to.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "sync/watch.h"

namespace tobrinel::sync {

namespace {

// The last three flags limit the watch instead of choosing events: a path that is a symbolic link
// or no folder is refused, and unlinked files that are still open stop reporting.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

Error Errno(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// An inotify event carries only a watch descriptor and a name relative to that folder, so Add
// records each descriptor's path in dirs_ and the thread looks it up there.
class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(int fd, int wake, EventFunc on_event, ErrorFunc on_error)
      : fd_(fd), wake_(wake), on_event_(std::move(on_event)), on_error_(std::move(on_error)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~InotifyWatcher() override { Close(); }

  bool Recursive() const override { return false; }

  Error Add(const std::string& dir) override {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      int err = errno;
      // For inotify_add_watch, ENOSPC means the user's watch limit, not a full disk; wrapping
      // ErrWatchLimit lets a caller tell it from other failures.
      if (err == ENOSPC) {
        return Error::WrapText("watch " + dir + ": " + ErrWatchLimit().Text(), ErrWatchLimit());
      }
      return Errno("watch " + dir, err);
    }
    std::lock_guard<std::mutex> l(mu_);
    // Adding a folder that is already watched yields the same descriptor, so this assignment keeps
    // one entry, with the latest path.
    dirs_[wd] = dir;
    return Error();
  }

  void Close() override {
    std::lock_guard<std::mutex> l(close_mu_);
    if (closed_) return;
    closed_ = true;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The descriptors are closed only after the join, since the thread polls and reads them until
    // it returns.
    thread_.join();
    ::close(fd_);
    ::close(wake_);
  }

 private:
  void loop() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        on_error_(Errno("inotify: poll", errno));
        return;
      }
      if (p[1].revents) return;
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        on_error_(Errno("inotify: read", errno));
        return;
      }
      for (ssize_t off = 0; off < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        // len includes the padding after the name: a 16-byte header with a name padded to 16 bytes
        // puts the next event at offset 32.
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        dispatch(*e);
      }
    }
  }

  void dispatch(const inotify_event& e) {
    // An overflow record carries descriptor -1, which dirs_ never holds, so it must be caught
    // before the lookup.
    if (e.mask & IN_Q_OVERFLOW) {
      on_error_(Error("inotify: event queue overflowed, events were lost"));
      return;
    }
    std::string dir;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = dirs_.find(e.wd);
      if (it == dirs_.end()) return;
      dir = it->second;
      if (e.mask & IN_IGNORED) {
        dirs_.erase(it);
        return;
      }
    }
    // From here on mu_ is released, because on_event_ may call Add, which takes the same mutex.
    FsEvent ev;
    ev.path = e.len && e.name[0] ? dir + "/" + e.name : dir;
    // A rename between two watched folders arrives as two events: kFsRename with the old path and
    // kFsCreate with the new one.
    if (e.mask & (IN_CREATE | IN_MOVED_TO)) ev.ops |= kFsCreate;
    if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE)) ev.ops |= kFsWrite;
    if (e.mask & (IN_DELETE | IN_DELETE_SELF)) ev.ops |= kFsRemove;
    if (e.mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ev.ops |= kFsRename;
    if (e.mask & IN_ATTRIB) ev.ops |= kFsAttrib;
    if (ev.ops) on_event_(ev);
  }

  const int fd_;
  const int wake_;
  EventFunc on_event_;
  ErrorFunc on_error_;
  std::mutex mu_;
  std::unordered_map<int, std::string> dirs_;  // guarded by mu_
  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> NewFsWatcher(FsWatcher::EventFunc on_event,
                                                FsWatcher::ErrorFunc on_error) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Errno("inotify", errno));
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, as close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Errno("eventfd", err));
  }
  return std::unique_ptr<FsWatcher>(
      new InotifyWatcher(fd, wake, std::move(on_event), std::move(on_error)));
}

}  // namespace tobrinel::sync
