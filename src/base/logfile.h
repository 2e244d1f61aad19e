// The agent's log file: JSON lines in <dir>/<base>.log, rotated before a write would take it past
// 10 MiB. Backups are named <base>-<UTC time as 2025-03-01T10-15-30.123>.log, gzip-compressed in the
// background, and at most 5 remain, none older than 30 days.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/sync.h"

namespace tobrinel::log {

struct RotateOptions {
  std::uint64_t max_bytes = 10 * 1024 * 1024;
  int max_backups = 5;
  Duration max_age = std::chrono::hours(24 * 30);
  bool compress = true;
  Clock* clock = nullptr;  // the wall clock when null
};

class RotatingFile final : public Writer {
 public:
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
  void Mill();
  void MillOnce();

  const std::string dir_, base_, path_;
  const RotateOptions opts_;
  std::mutex mu_;
  std::ofstream out_;
  bool open_ = false;
  bool closed_ = false;
  std::uint64_t size_ = 0;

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
