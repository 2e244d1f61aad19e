// The file-system watcher seam of the sync loop: tells which paths below the watched folders
// were created, written, removed or renamed. One backend per OS: inotify on Linux, one watch per
// folder; ReadDirectoryChangesW on Windows, one handle per watched tree.
//
// The backend runs one thread of its own, which calls the event and error functions; they must
// be short and may call Add. Close (or destruction) stops and joins that thread; no function is
// called after Close returns. REQUIRES: Close is not called from those functions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tobrinel::sync {

// What happened to a path; several may be set in one event.
enum FsOp : unsigned {
  kFsCreate = 1,
  kFsWrite = 2,
  kFsRemove = 4,
  kFsRename = 8,
  kFsAttrib = 16,
};

struct FsEvent {
  std::string path;  // absolute, in the OS's notation
  unsigned ops = 0;
  // Events below `path` (a watched tree) were lost: the OS's buffer ran over.
  bool overflow = false;
};

// "watch limit reached": the OS will not watch more folders for this user.
const Error& ErrWatchLimit();

class FsWatcher {
 public:
  using EventFunc = std::function<void(const FsEvent&)>;
  // Events were lost for every folder (a queue overflow) or the watcher failed.
  using ErrorFunc = std::function<void(const Error&)>;

  virtual ~FsWatcher() = default;
  // True when Add watches the whole tree below the folder (Windows); false when it watches the
  // folder alone (Linux), so that every subfolder needs an Add of its own.
  virtual bool Recursive() const = 0;
  // Starts watching `dir`. Thread-safe.
  virtual Error Add(const std::string& dir) = 0;
  // Idempotent.
  virtual void Close() = 0;
};

// The OS's watcher with its thread started.
Result<std::unique_ptr<FsWatcher>> NewFsWatcher(FsWatcher::EventFunc on_event,
                                                FsWatcher::ErrorFunc on_error);

}  // namespace tobrinel::sync
