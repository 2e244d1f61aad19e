// Cancellation for long-running work: a Context is cancelled by its owner, by its parent or when
// its deadline passes, and remembers why (Err) and, optionally, a cause of the canceller's choosing.
// Every blocking wait in the agent takes a Context. Copies share one state; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"

namespace tobrinel {

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();

  // Fires when the context is cancelled.
  Event& Done() const;
  bool Canceled() const { return Done().Fired(); }
  // ErrCanceled or ErrDeadlineExceeded once cancelled; no error before.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  std::optional<Time> Deadline() const;

  // Runs fn once when the context is cancelled (at once, on this thread, if it already is).
  // fn runs on whichever thread cancels; it must be short. The id removes it again.
  std::uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(std::uint64_t id) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock&, Time);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;

 public:
  // For the implementation: a context over an existing state.
  static Context FromState(std::shared_ptr<State> s) { return Context(std::move(s)); }
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The cancel function takes the cause (no error means ErrCanceled as the cause).
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration d);

// Cancels its context when it goes out of scope: `ScopedCancel guard(cancel);`.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() {
    if (f_) f_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace tobrinel
