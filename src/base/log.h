// Structured logging: a fixed English message plus ordered key/value attributes, written by
// handlers (JSON lines, key=value text, or a fan-out to several). Loggers are cheap to copy and
// safe to use from every thread; each handler serialises its own writes. Typed text, tokens and
// secrets never go into attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tobrinel::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
const char* LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Group;
// A list of texts (for example the distinct error codes of a batch) is written as a JSON array.
using Strings = std::vector<std::string>;
using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                           tobrinel::Error, Duration, Time, std::shared_ptr<Group>, Strings>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::uint64_t{v}) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const tobrinel::Error& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Duration v) : key(std::move(k)), value(v) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<Duration>(v)) {}
  Attr(std::string k, Time v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Strings v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
};

// Attributes nested under one key.
struct Group {
  std::vector<Attr> attrs;
};

struct Record {
  Time time;
  Level level;
  std::string msg;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual tobrinel::Error Handle(const Record& r) = 0;
  // A handler that adds these attributes (inside the open groups) to every record.
  virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) = 0;
  // A handler that nests every later attribute under `name`.
  virtual std::shared_ptr<Handler> WithGroup(const std::string& name) = 0;
};

// Where formatted lines go. REQUIRES: Write is safe from several threads.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual tobrinel::Error Write(std::string_view line) = 0;
};

// The destination for standard error.
std::shared_ptr<Writer> StderrWriter();

// One JSON object per line: "time" (local, three fraction digits), "level", "msg", then the
// attributes in order. Errors as their text, durations in nanoseconds, times in RFC 3339.
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> w, Level min);
// key=value text lines for a console.
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> w, Level min);
// Several handlers as one (see FanoutHandler in log.cc).
std::shared_ptr<Handler> NewFanout(std::vector<std::shared_ptr<Handler>> members);

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> h, Clock* clock = nullptr);

  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs) const;
  bool Enabled(Level level) const;

  Logger With(const std::vector<Attr>& attrs) const;
  Logger WithGroup(const std::string& name) const;
  const std::shared_ptr<Handler>& handler() const { return h_; }

 private:
  std::shared_ptr<Handler> h_;
  Clock* clock_ = nullptr;
};

// Keeps records for a log that is not open yet (start-up takes the single-instance lock before the
// log file exists, and the lock's warnings must not be lost). Thread-safe.
class Buffer {
 public:
  Buffer();
  // A logger whose records, at every level, are kept here.
  Logger logger() const;
  // Hands the kept records to `to`, in order and with the times they were made at; the buffer is
  // empty afterwards.
  void Replay(const Logger& to);

  struct Store;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace tobrinel::log
