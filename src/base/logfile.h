// The agent's log file: JSON lines in <dir>/<base>.log, rotated before a write would take it past
// 10 MiB. Backups are named <base>-<UTC time as 2025-03-01T10-15-30.123>.log, gzip-compressed in
// the background, and at most 5 remain, none older than 30 days.
//
// The log must outlive trouble: a failed write (disk full, I/O error) is followed by a fresh open
// at the next record; when the file cannot be renamed (another program holds it without delete
// sharing) records go on into the current file and rotation is tried again a minute later.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/sync.h"

namespace tobrinel::log {

// One file open for appending.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes and flushes the bytes. A failed append leaves no part of them in the file.
  virtual tobrinel::Error Append(std::string_view bytes) = 0;
  // The file's size in bytes.
  virtual std::uint64_t Size() const = 0;
};

// The file operations of the rotating file. The real ones are the default; tests put failing ones
// in front of them to show how the log lives through a full disk or a file it cannot rename.
// REQUIRES: safe from two threads at once (the writer and the background clean-up).
class LogFiles {
 public:
  virtual ~LogFiles() = default;
  // Opens (creating, owner-only) the file for appending.
  virtual Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path) = 0;
  // Renames, replacing an existing target.
  virtual tobrinel::Error Rename(const std::string& from, const std::string& to) = 0;
  // The names of the files in a directory (empty when it cannot be read).
  virtual std::vector<std::string> List(const std::string& dir) = 0;
};
std::shared_ptr<LogFiles> RealLogFiles();

struct RotateOptions {
  std::uint64_t max_bytes = 10 * 1024 * 1024;
  int max_backups = 5;
  Duration max_age = std::chrono::hours(24 * 30);
  bool compress = true;
  // After a rotation failed, the next one is tried this much later.
  Duration rotate_retry = std::chrono::minutes(1);
  Clock* clock = nullptr;           // the wall clock when null
  std::shared_ptr<LogFiles> files;  // the real file system when null
};

class RotatingFile final : public Writer {
 public:
  // Starts the background clean-up at once: backups left by earlier runs are compressed, pruned
  // by age and count, and orphaned "<backup>.gz.tmp" files are removed.
  RotatingFile(std::string dir, std::string base, RotateOptions opts = {});
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  tobrinel::Error Write(std::string_view line) override;
  // Closes the file and waits for the background compression and clean-up to finish.
  tobrinel::Error Close();
  // Waits until the background work requested so far is done.
  void Settle();
  std::string Path() const { return path_; }

 private:
  Time Now() const;
  tobrinel::Error OpenLocked();
  tobrinel::Error RotateLocked();
  void RequestMill();
  void Mill();
  void MillOnce();

  const std::string dir_, base_, path_;
  const RotateOptions opts_;
  const std::shared_ptr<LogFiles> files_;
  std::mutex mu_;
  std::unique_ptr<AppendFile> out_;
  bool closed_ = false;
  std::uint64_t size_ = 0;
  // While rotation fails, when to try it again.
  std::optional<Time> rotate_after_;

  // Background compression and clean-up.
  Signal work_;
  Event stop_;
  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  std::uint64_t requested_ = 0, finished_ = 0;
  std::thread mill_;
};

// The agent's logger: JSON records at `level` and above to <log_dir>/<base>.log, and with
// `console` also as text lines to standard error. The closer closes the log file.
std::pair<Logger, std::function<tobrinel::Error()>> New(const std::string& log_dir,
                                                        const std::string& base, Level level,
                                                        bool console, Clock* clock = nullptr);

// gzip of a whole buffer (used for rotated logs).
Result<std::string> Gzip(std::string_view data);

}  // namespace tobrinel::log
