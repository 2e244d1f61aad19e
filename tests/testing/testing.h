// Helpers for tests: waiting on conditions (never on the wall clock) and temporary directories.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace tobrinel::testing {

// Polls `cond` until it holds or `limit` (real time, generous) passes; true when it held.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// A fresh directory removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// The fake clock, plus a record of every timer asked of it: how tests see which waits the code
// under test chose, without anyone waiting for real. Advance time through `fake`.
class RecordingClock final : public Clock {
 public:
  Time Now() override { return fake.Now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::vector<Duration> Waits();
  // Blocks until the n-th wait has been asked for (and its timer is in place); returns it, or -1
  // (with a test failure) when it does not come.
  Duration NthWait(std::size_t n);

  FakeClock fake;

 private:
  std::mutex mu_;
  std::vector<Duration> waits_;
};

// Collects the lines of a JSON log handler: log::NewJSONHandler(sink, level).
class LogSink final : public log::Writer {
 public:
  Error Write(std::string_view line) override;
  // The records with this message, in order.
  std::vector<nlohmann::json> Records(const std::string& msg);
  // Every line, for a failure message.
  std::string Dump();

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

}  // namespace tobrinel::testing
