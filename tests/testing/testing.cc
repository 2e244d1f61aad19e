#include "testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/sys.h"

namespace tobrinel::testing {

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("tobrinel-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = FromPath(p);
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(ToPath(path_), ec);
}

std::string TempDir::Join(const std::string& name) const { return JoinPath(path_, name); }

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  auto old = sys::Getenv(name_.c_str());
  had_ = old.has_value();
  if (had_) old_ = *old;
  sys::Setenv(name_.c_str(), value);
}

ScopedEnv::~ScopedEnv() { sys::Setenv(name_.c_str(), had_ ? old_.c_str() : nullptr); }

std::shared_ptr<Timer> RecordingClock::AfterFunc(Duration d, std::function<void()> fn) {
  // The timer is in place before the wait is seen: a test that advances the clock as soon as it
  // sees the wait must not advance past a timer that is not there yet.
  auto t = fake.AfterFunc(d, std::move(fn));
  {
    std::lock_guard<std::mutex> l(mu_);
    waits_.push_back(d);
  }
  // A wait of nothing is over at once here, as on the real clock; the fake clock alone would
  // hold it until the next Advance.
  if (d <= Duration::zero()) fake.Advance(Duration::zero());
  return t;
}

std::vector<Duration> RecordingClock::Waits() {
  std::lock_guard<std::mutex> l(mu_);
  return waits_;
}

Duration RecordingClock::NthWait(std::size_t n) {
  EXPECT_TRUE(WaitFor([&] { return Waits().size() >= n; })) << "no wait number " << n;
  auto w = Waits();
  return w.size() >= n ? w[n - 1] : Duration(-1);
}

Error LogSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  lines_.push_back(nlohmann::json::parse(line));
  return Error();
}

std::vector<nlohmann::json> LogSink::Records(const std::string& msg) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& j : lines_) {
    if (j["msg"] == msg) out.push_back(j);
  }
  return out;
}

std::string LogSink::Dump() {
  std::lock_guard<std::mutex> l(mu_);
  std::string out;
  for (const auto& j : lines_) out += j.dump() + "\n";
  return out;
}

}  // namespace tobrinel::testing
