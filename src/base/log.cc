/*
 * Turns log calls into records and hands them to handlers that write JSON lines or key=value text,
 * pass them to several outputs, or keep them in memory for replay. A Logger filters by level and
 * stamps the time; the handler then merges the record's attributes with its Scope, and the JSON
 * and text handlers render one complete line for a single Write call. Adding attributes or groups
 * makes a new handler with its own Scope over the same writer or store, so existing loggers do not
 * change.
 */
#include "base/log.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"

namespace tobrinel::log {

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "INFO";
}

namespace {

class Stderr final : public Writer {
 public:
  tobrinel::Error Write(std::string_view line) override {
    // The lock spans the write and the flush, so lines from different threads do not mix.
    std::lock_guard<std::mutex> l(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
  }

 private:
  std::mutex mu_;
};

// Invalid UTF-8 is replaced by U+FFFD; the library's default mode would throw from inside a log
// call. Newlines come out escaped, so a quoted value cannot break the line.
std::string Quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// JSON text of one value.
std::string JsonValue(const Value& v);

// Every attribute starts with a comma, so the result can follow the "msg" member directly: n=1
// gives `,"n":1`, and no attributes give nothing.
std::string JsonAttrs(const std::vector<Attr>& attrs) {
  std::string out;
  for (const auto& a : attrs) {
    out += ',';
    out += Quote(a.key);
    out += ':';
    out += JsonValue(a.value);
  }
  return out;
}

std::string JsonValue(const Value& v) {
  struct V {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return nlohmann::json(d).dump(); }
    std::string operator()(const std::string& s) const { return Quote(s); }
    std::string operator()(const tobrinel::Error& e) const { return Quote(e ? e.Text() : "<nil>"); }
    // JSON gets the bare tick count, while the text form is formatted for reading.
    std::string operator()(Duration d) const { return std::to_string(d.count()); }
    std::string operator()(Time t) const { return Quote(FormatRFC3339(t)); }
    std::string operator()(const std::shared_ptr<Group>& g) const {
      std::string inner = g ? JsonAttrs(g->attrs) : std::string();
      // The leading comma from JsonAttrs becomes the opening brace: `,"a":1,"b":2` turns into
      // `{"a":1,"b":2`. A null or empty group ends up as {}.
      if (!inner.empty()) inner[0] = '{';
      else inner = "{";
      return inner + "}";
    }
    std::string operator()(const Strings& list) const {
      std::string out = "[";
      for (const auto& s : list) {
        if (out.size() > 1) out += ',';
        out += Quote(s);
      }
      return out + "]";
    }
  };
  return std::visit(V{}, v);
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative,
  // pass the `<= ' '` test and force quotes on any accented word.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

std::string TextValue(const Value& v);

// Flattens groups into dotted keys: a group "http" holding status=200 is written as `
// http.status=200`. A null or empty group writes nothing, whereas JSON shows it as {}.
void TextAttrs(std::string& out, const std::string& prefix, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    if (auto g = std::get_if<std::shared_ptr<Group>>(&a.value)) {
      if (*g) TextAttrs(out, prefix + a.key + ".", (*g)->attrs);
      continue;
    }
    out += ' ';
    out += prefix + a.key;
    out += '=';
    out += TextValue(a.value);
  }
}

std::string TextValue(const Value& v) {
  struct V {
    std::string operator()(std::nullptr_t) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return nlohmann::json(d).dump(); }
    std::string operator()(const std::string& s) const { return NeedsQuote(s) ? Quote(s) : s; }
    // Goes through the string overload, so an error text with spaces is quoted while <nil> stays
    // bare.
    std::string operator()(const tobrinel::Error& e) const { return (*this)(e ? e.Text() : "<nil>"); }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(Time t) const { return FormatRFC3339(t); }
    std::string operator()(const std::shared_ptr<Group>&) const { return "{}"; }
    std::string operator()(const Strings& list) const {
      std::string out = "[";
      for (const auto& s : list) {
        if (out.size() > 1) out += ' ';
        out += s;
      }
      out += ']';
      // The finished list follows the string rule as a whole: {a, b} has a space and is written as
      // "[a b]" with quotes, while {a} stays [a].
      return (*this)(out);
    }
  };
  return std::visit(V{}, v);
}

// Handlers keep the attributes added with WithAttrs and the open groups; a record's own
// attributes go inside the innermost open group.
struct Scope {
  std::vector<Attr> pre;             // attributes at the top level
  std::vector<std::string> groups;   // open groups, outermost first
  // Parallel to groups: in[k] belongs to groups[k]. Both must keep the same length, since Resolve
  // indexes them together and calls in.back() whenever a group is open.
  std::vector<std::vector<Attr>> in; // attributes added inside each open group

  std::vector<Attr> Resolve(const std::vector<Attr>& own) const {
    if (groups.empty()) {
      std::vector<Attr> all = pre;
      all.insert(all.end(), own.begin(), own.end());
      return all;
    }
    // Build from the innermost group outwards.
    std::vector<Attr> inner = in.back();
    inner.insert(inner.end(), own.begin(), own.end());
    // Each pass wraps what has been gathered in group k and puts it after the attributes one level
    // out. With pre {a=1}, groups {g, h}, in {{b=2}, {c=3}} and own {d=4}, the first pass gives
    // b=2, h{c=3, d=4} and the second a=1, g{b=2, h{c=3, d=4}}.
    for (std::size_t k = groups.size(); k-- > 0;) {
      auto g = std::make_shared<Group>();
      g->attrs = std::move(inner);
      inner = k > 0 ? in[k - 1] : pre;
      // A group that ended up empty is left out, and so is an outer group that held nothing else.
      if (!g->attrs.empty()) inner.emplace_back(groups[k], Value(g));
    }
    return inner;
  }
  Scope WithAttrs(const std::vector<Attr>& attrs) const {
    Scope s = *this;
    // Attributes join the innermost group open at this moment: adding a, opening g, then adding b
    // leaves a at the top level and puts b inside g.
    auto& target = s.groups.empty() ? s.pre : s.in.back();
    target.insert(target.end(), attrs.begin(), attrs.end());
    return s;
  }
  Scope WithGroup(const std::string& name) const {
    Scope s = *this;
    s.groups.push_back(name);
    s.in.emplace_back();
    return s;
  }
};

// What the JSON and text handlers share: the minimum level, the writer and the scope.
template <class Self>
class ScopedHandler : public Handler {
 public:
  ScopedHandler(std::shared_ptr<Writer> w, Level min, Scope scope = {})
      : w_(std::move(w)), min_(min), scope_(std::move(scope)) {}
  bool Enabled(Level level) const override { return level >= min_; }
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) override {
    // Self is the concrete handler, so the copy keeps its output format without an override in
    // each class. Self must therefore be constructible from writer, level and scope.
    return std::make_shared<Self>(w_, min_, scope_.WithAttrs(attrs));
  }
  std::shared_ptr<Handler> WithGroup(const std::string& name) override {
    return std::make_shared<Self>(w_, min_, scope_.WithGroup(name));
  }

 protected:
  std::shared_ptr<Writer> w_;
  Level min_;
  Scope scope_;
};

class JSONHandler final : public ScopedHandler<JSONHandler> {
 public:
  using ScopedHandler::ScopedHandler;
  tobrinel::Error Handle(const Record& r) override {
    std::string line = "{\"time\":";
    // The offset is asked for at the record's own time, not the time of writing, which matters for
    // records replayed from a Buffer.
    line += Quote(FormatMillis(r.time, LocalOffsetSeconds(r.time)));
    line += ",\"level\":";
    line += Quote(LevelName(r.level));
    line += ",\"msg\":";
    line += Quote(r.msg);
    line += JsonAttrs(scope_.Resolve(r.attrs));
    line += "}\n";
    return w_->Write(line);
  }
};

class TextHandler final : public ScopedHandler<TextHandler> {
 public:
  using ScopedHandler::ScopedHandler;
  tobrinel::Error Handle(const Record& r) override {
    std::string line = "time=" + FormatMillis(r.time, LocalOffsetSeconds(r.time));
    line += " level=";
    line += LevelName(r.level);
    line += " msg=";
    // The message follows the same quoting rule as values: ready stays bare, while disk full gets
    // quotes.
    line += TextValue(Value(r.msg));
    TextAttrs(line, "", scope_.Resolve(r.attrs));
    line += '\n';
    return w_->Write(line);
  }
};

// Enabled when any member is; each enabled member gets the record; member errors are joined.
class FanoutHandler final : public Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<Handler>> m) : members_(std::move(m)) {}
  bool Enabled(Level level) const override {
    for (const auto& h : members_) {
      if (h->Enabled(level)) return true;
    }
    return false;
  }
  tobrinel::Error Handle(const Record& r) override {
    std::vector<tobrinel::Error> errs;
    for (const auto& h : members_) {
      // The level is tested again per member because the fanout is enabled as soon as one member
      // is. With members at Debug and Error, an Info record gets this far but goes only to the
      // first. A member's error does not stop the rest.
      if (h->Enabled(r.level)) errs.push_back(h->Handle(r));
    }
    return tobrinel::Error::Join(errs);
  }
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) override {
    std::vector<std::shared_ptr<Handler>> m;
    // Each member derives its own child, because the scopes live in the members and not in the
    // fanout.
    for (const auto& h : members_) m.push_back(h->WithAttrs(attrs));
    return std::make_shared<FanoutHandler>(std::move(m));
  }
  std::shared_ptr<Handler> WithGroup(const std::string& name) override {
    std::vector<std::shared_ptr<Handler>> m;
    for (const auto& h : members_) m.push_back(h->WithGroup(name));
    return std::make_shared<FanoutHandler>(std::move(m));
  }

 private:
  std::vector<std::shared_ptr<Handler>> members_;
};

}  // namespace

// Shared by the Buffer and every handler derived from its logger, so all their records land in one
// list in order of arrival. Shared ownership lets such a logger outlive the Buffer.
struct Buffer::Store {
  std::mutex mu;
  std::vector<Record> records;
};

namespace {

class BufferHandler final : public Handler {
 public:
  BufferHandler(std::shared_ptr<Buffer::Store> store, Scope scope)
      : store_(std::move(store)), scope_(std::move(scope)) {}
  // Keeps every level, because the threshold that counts is that of the logger given to Replay.
  bool Enabled(Level) const override { return true; }
  tobrinel::Error Handle(const Record& r) override {
    // Resolving the scope now makes the stored record independent of this handler, and doing it
    // before taking the lock keeps the locked part short.
    Record kept{r.time, r.level, r.msg, scope_.Resolve(r.attrs)};
    std::lock_guard<std::mutex> l(store_->mu);
    store_->records.push_back(std::move(kept));
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) override {
    return std::make_shared<BufferHandler>(store_, scope_.WithAttrs(attrs));
  }
  std::shared_ptr<Handler> WithGroup(const std::string& name) override {
    return std::make_shared<BufferHandler>(store_, scope_.WithGroup(name));
  }

 private:
  std::shared_ptr<Buffer::Store> store_;
  Scope scope_;
};

}  // namespace

Buffer::Buffer() : store_(std::make_shared<Store>()) {}

Logger Buffer::logger() const { return Logger(std::make_shared<BufferHandler>(store_, Scope{})); }

void Buffer::Replay(const Logger& to) {
  std::vector<Record> records;
  {
    std::lock_guard<std::mutex> l(store_->mu);
    // Swapping under the lock and writing after it is released means that loggers filling the
    // buffer do not wait for output, and a target that leads back to this buffer does not
    // deadlock. The buffer is left empty, so a second replay passes on only newer records.
    records.swap(store_->records);
  }
  // Records go straight to the handler because Logger::Log would stamp them with the current time.
  // The target handler still adds its own scope around the attributes already resolved.
  for (const Record& r : records) {
    // Errors of writing the log are not the caller's concern, here as in Logger::Log.
    if (to.Enabled(r.level)) (void)to.handler()->Handle(r);
  }
}

std::shared_ptr<Writer> StderrWriter() {
  // One instance serves the whole process, since its mutex orders lines only among handlers that
  // share it.
  static const std::shared_ptr<Writer> w = std::make_shared<Stderr>();
  return w;
}

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> w, Level min) {
  return std::make_shared<JSONHandler>(std::move(w), min);
}
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> w, Level min) {
  return std::make_shared<TextHandler>(std::move(w), min);
}
std::shared_ptr<Handler> NewFanout(std::vector<std::shared_ptr<Handler>> members) {
  return std::make_shared<FanoutHandler>(std::move(members));
}

Logger::Logger() = default;
// The clock is not owned and must outlive this logger and those derived from it; null means the
// system clock.
Logger::Logger(std::shared_ptr<Handler> h, Clock* clock) : h_(std::move(h)), clock_(clock) {}

bool Logger::Enabled(Level level) const { return h_ && h_->Enabled(level); }

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  // Leaving here spares a dropped message the clock read and the copy of its text, and also covers
  // a logger without a handler, which discards everything.
  if (!Enabled(level)) return;
  Time now = clock_ ? clock_->Now()
                    : std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  // Errors of writing the log are not the caller's concern.
  (void)h_->Handle(Record{now, level, std::string(msg), std::move(attrs)});
}

void Logger::Debug(std::string_view msg, std::vector<Attr> attrs) const { Log(Level::Debug, msg, std::move(attrs)); }
void Logger::Info(std::string_view msg, std::vector<Attr> attrs) const { Log(Level::Info, msg, std::move(attrs)); }
void Logger::Warn(std::string_view msg, std::vector<Attr> attrs) const { Log(Level::Warn, msg, std::move(attrs)); }
void Logger::Error(std::string_view msg, std::vector<Attr> attrs) const { Log(Level::Error, msg, std::move(attrs)); }

Logger Logger::With(const std::vector<Attr>& attrs) const {
  // The clock is passed on so that derived loggers stamp records from the same source.
  return h_ ? Logger(h_->WithAttrs(attrs), clock_) : *this;
}
Logger Logger::WithGroup(const std::string& name) const {
  return h_ ? Logger(h_->WithGroup(name), clock_) : *this;
}

}  // namespace tobrinel::log
