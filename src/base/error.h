// Errors are values: an Error carries its full text, an optional cause (the error it wraps), an
// identity (so sentinels can be recognised through any amount of wrapping) and, for typed errors,
// a detail object that As<T> finds. A default-constructed Error means "no error".
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tobrinel {

// Base of the typed payloads that As<T> looks for (for example an HTTP status).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // A new error with its own identity.
  explicit Error(std::string text);

  // The error that wraps `cause` with the text "prefix: cause".
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error with a text of the caller's making that still wraps `cause`, as "%w" does in a format.
  static Error WrapText(std::string text, const Error& cause);
  // A typed error: As<T> finds `detail` through any wrapping.
  static Error Typed(std::string text, std::shared_ptr<const ErrorDetail> detail,
                     const Error& cause = Error());
  // All non-nil errors joined; their texts are separated by newlines. Nil when none remains.
  static Error Join(const std::vector<Error>& errors);

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }
  // The full text; empty for no error.
  const std::string& Text() const noexcept;
  // The wrapped error, or no error.
  Error Cause() const;
  const std::vector<Error>& Joined() const noexcept;
  const ErrorDetail* Detail() const noexcept;

  // Identity: true when both are the same error object (copies share one identity).
  bool SameAs(const Error& other) const noexcept { return rep_ == other.rep_; }

  friend std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << (e ? e.Text() : std::string("<nil>"));
  }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline Error Wrap(std::string_view prefix, const Error& cause) {
  return cause ? Error::Wrap(prefix, cause) : Error();
}
inline Error Join(const std::vector<Error>& errors) { return Error::Join(errors); }

// Is reports whether `target` is `err` or is found in its chain of causes or joined members.
bool Is(const Error& err, const Error& target);

// As finds the first detail of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err);

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// ---- implementation of the templates ----
const ErrorDetail* FindDetail(const Error& err, bool (*match)(const ErrorDetail*));

template <class T>
const T* As(const Error& err) {
  const ErrorDetail* d =
      FindDetail(err, [](const ErrorDetail* x) { return dynamic_cast<const T*>(x) != nullptr; });
  return d ? dynamic_cast<const T*>(d) : nullptr;
}

}  // namespace tobrinel
