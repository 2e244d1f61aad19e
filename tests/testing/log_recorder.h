// A log handler that keeps every record, for tests that check what was logged.
#pragma once

#include <memory>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace tobrinel::testing {

// Keeps every log record.
class LogRecorder final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  tobrinel::Error Handle(const log::Record& r) override {
    std::lock_guard<std::mutex> l(mu_);
    records_.push_back(r);
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(const std::vector<log::Attr>&) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(const std::string&) override { return nullptr; }

  std::vector<log::Record> All() {
    std::lock_guard<std::mutex> l(mu_);
    return records_;
  }

  std::vector<log::Record> Find(const std::string& msg) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<log::Record> out;
    for (const auto& r : records_) {
      if (r.msg == msg) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<log::Record> records_;
};

// The value of one attribute of a record; a null value when it is missing.
inline log::Value AttrOf(const log::Record& r, const std::string& key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return a.value;
  }
  return nullptr;
}

}  // namespace tobrinel::testing
