/*
 * Builds read-only error nodes held through shared pointers. Wrapping stores a handle to the cause
 * rather than a copy of its node, so a chain keeps its parts alive and a sentinel keeps its
 * identity. The two searches at the end follow the causes in a loop and recurse into joined
 * members.
 */
#include "base/error.h"

namespace tobrinel {

struct Error::Rep {
  std::string text;
  Error cause;
  std::vector<Error> joined;
  std::shared_ptr<const ErrorDetail> detail;
};

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), {}, {}, {}})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<Rep>(Rep{std::move(text), cause, {}, {}}));
}

Error Error::WrapText(std::string text, const Error& cause) {
  return Error(std::make_shared<Rep>(Rep{std::move(text), cause, {}, {}}));
}

Error Error::Typed(std::string text, std::shared_ptr<const ErrorDetail> detail,
                   const Error& cause) {
  return Error(std::make_shared<Rep>(Rep{std::move(text), cause, {}, std::move(detail)}));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& e : errors) {
    // Nil entries are skipped before the separator is added, so {nil, a, nil, b} gives "a\nb". A
    // single survivor still gets a new node of its own.
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    text += e.Text();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<Rep>(Rep{std::move(text), {}, std::move(kept), {}}));
}

const std::string& Error::Text() const noexcept {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

const std::vector<Error>& Error::Joined() const noexcept {
  static const std::vector<Error> none;
  return rep_ ? rep_->joined : none;
}

const ErrorDetail* Error::Detail() const noexcept { return rep_ ? rep_->detail.get() : nullptr; }

bool Is(const Error& err, const Error& target) {
  // No error matches only no error. Past this line both are real, so SameAs compares identities.
  if (!err || !target) return !err && !target;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
    for (const auto& j : e.Joined()) {
      if (Is(j, target)) return true;
    }
  }
  return false;
}

// The result is a bare pointer into the chain, valid only while some Error still holds that node.
const ErrorDetail* FindDetail(const Error& err, bool (*match)(const ErrorDetail*)) {
  for (Error e = err; e; e = e.Cause()) {
    if (const ErrorDetail* d = e.Detail(); d && match(d)) return d;
    for (const auto& j : e.Joined()) {
      if (const ErrorDetail* d = FindDetail(j, match)) return d;
    }
  }
  return nullptr;
}

}  // namespace tobrinel
