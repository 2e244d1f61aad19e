#include "testing/testing.h"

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

}  // namespace tobrinel::testing
