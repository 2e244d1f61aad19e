// ReadDirectoryChangesW: one directory handle per watched tree (bWatchSubtree), each with a
// 64 KiB buffer and one overlapped read at a time, all completing on one I/O completion port
// that the watcher's thread waits on. Close posts a packet with key 0 to wake it.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/win.h"
#include "sync/watch.h"
#include "sync/win_path.h"

namespace tobrinel::sync {

namespace {

constexpr DWORD kBufferBytes = 64 * 1024;
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_ATTRIBUTES;

// One watched tree. The kernel writes into ov and buf while a read is pending, so a Watch must
// stay at one address until that read has finished. The unique_ptr in watches_ keeps the address
// when the vector grows, and the address doubles as the completion key.
struct Watch {
  std::string root;
  HANDLE dir = INVALID_HANDLE_VALUE;
  OVERLAPPED ov{};
  // DWORD elements give the alignment that ReadDirectoryChangesW requires; 65536 / 4 makes 16384
  // of them.
  std::vector<DWORD> buf = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
  bool pending = false;
};

// Each read goes round in a circle: issue starts it, its completion reaches loop through the port,
// parse turns the buffer into events, and issue starts the next read before the events are handed
// out.
class WindowsWatcher final : public FsWatcher {
 public:
  WindowsWatcher(HANDLE port, EventFunc on_event, ErrorFunc on_error)
      : port_(port), on_event_(std::move(on_event)), on_error_(std::move(on_error)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~WindowsWatcher() override { Close(); }

  bool Recursive() const override { return true; }

  Error Add(const std::string& dir) override {
    auto w = std::make_unique<Watch>();
    w->root = dir;
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all, and FILE_FLAG_OVERLAPPED for
    // reads that complete on the port. The share flags let other programs open the folder for
    // writing or deletion meanwhile.
    w->dir = CreateFileW(LongPath(dir).c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (w->dir == INVALID_HANDLE_VALUE) return win::LastError("watch", dir);
    if (!CreateIoCompletionPort(w->dir, port_, reinterpret_cast<ULONG_PTR>(w.get()), 0)) {
      Error e = win::LastError("watch", dir);
      CloseHandle(w->dir);
      return e;
    }
    // Held across issue and push_back, so loop cannot handle this read's completion before the
    // Watch is listed.
    std::lock_guard<std::mutex> l(mu_);
    if (Error e = issue(*w)) {
      CloseHandle(w->dir);
      return e;
    }
    watches_.push_back(std::move(w));
    return Error();
  }

  void Close() override {
    std::lock_guard<std::mutex> l(close_mu_);
    if (closed_) return;
    closed_ = true;
    PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    // The join comes before the cancelling, so that loop cannot issue another read behind it.
    thread_.join();
    std::lock_guard<std::mutex> w(mu_);
    for (auto& watch : watches_) {
      if (watch->pending) {
        // The buffer must outlive the read: wait until the cancelled read has finished.
        CancelIoEx(watch->dir, &watch->ov);
        DWORD n = 0;
        GetOverlappedResult(watch->dir, &watch->ov, &n, TRUE);
      }
      CloseHandle(watch->dir);
    }
    watches_.clear();
    CloseHandle(port_);
  }

 private:
  // REQUIRES: mu_ held.
  Error issue(Watch& w) {
    w.ov = OVERLAPPED{};
    if (!ReadDirectoryChangesW(w.dir, w.buf.data(), kBufferBytes, TRUE, kFilter, nullptr, &w.ov,
                               nullptr)) {
      w.pending = false;
      return win::LastError("watch", w.root);
    }
    w.pending = true;
    return Error();
  }

  void loop() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, INFINITE);
      // Key 0 comes from Close's packet, or from a failed wait that took no packet off the port
      // and left key at its initial value.
      if (key == 0) return;
      auto* w = reinterpret_cast<Watch*>(key);
      DWORD err = ok ? ERROR_SUCCESS : GetLastError();
      std::vector<FsEvent> events;
      Error failure;
      {
        std::lock_guard<std::mutex> l(mu_);
        w->pending = false;
        if (err == ERROR_OPERATION_ABORTED) continue;
        // In both cases the changes did not fit the buffer and their names are lost, so a single
        // event names the root with overflow set, and reading goes on.
        if (err == ERROR_NOTIFY_ENUM_DIR || (err == ERROR_SUCCESS && bytes == 0)) {
          FsEvent ev;
          ev.path = w->root;
          ev.overflow = true;
          events.push_back(std::move(ev));
        } else if (err != ERROR_SUCCESS) {
          failure = win::CodeError("watch", w->root, err);
        } else {
          parse(*w, bytes, events);
        }
        // The next read reuses the buffer, so it may start only after parse is done. After a
        // failure none is issued, and this tree yields no more events while the others carry on.
        if (!failure) failure = issue(*w);
      }
      // Called without mu_, because the callbacks may call Add, which locks it.
      for (const auto& ev : events) on_event_(ev);
      if (failure) on_error_(failure);
    }
  }

  static void parse(const Watch& w, DWORD bytes, std::vector<FsEvent>& out) {
    const char* base = reinterpret_cast<const char*>(w.buf.data());
    for (DWORD off = 0; off + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      const auto* fni = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + off);
      // FileNameLength is in bytes and the name has no terminator: 10 bytes make a view of 5
      // characters.
      std::wstring_view name(fni->FileName, fni->FileNameLength / sizeof(wchar_t));
      FsEvent ev;
      // The name is whatever the program that made the change used: possibly a short 8.3 name
      // or another letter case. Relative paths are made of the names the folders list.
      ev.path = RealNames(w.root, name);
      switch (fni->Action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_RENAMED_NEW_NAME:
          ev.ops = kFsCreate;
          break;
        case FILE_ACTION_REMOVED:
          ev.ops = kFsRemove;
          break;
        case FILE_ACTION_MODIFIED:
          ev.ops = kFsWrite;
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          ev.ops = kFsRename;
          break;
        default:
          break;
      }
      if (ev.ops) out.push_back(std::move(ev));
      // NextEntryOffset counts from the start of this record, and 0 marks the last one.
      if (fni->NextEntryOffset == 0) break;
      off += fni->NextEntryOffset;
    }
  }

  HANDLE port_;
  EventFunc on_event_;
  ErrorFunc on_error_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Watch>> watches_;  // guarded by mu_
  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> NewFsWatcher(FsWatcher::EventFunc on_event,
                                                FsWatcher::ErrorFunc on_error) {
  // The port starts with no folder attached; Add ties each directory handle to it.
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!port) return Fail(win::LastError("watch:", "completion port"));
  return std::unique_ptr<FsWatcher>(
      new WindowsWatcher(port, std::move(on_event), std::move(on_error)));
}

}  // namespace tobrinel::sync
