// Cancellation for long-running work: a Context is cancelled by its owner, by its parent or when
// its deadline passes, and remembers why (Err) and, optionally, a cause of the canceller's
// choosing. Every blocking wait in the agent takes a Context. Copies share one state; thread-safe.
//
// The contract:
// - Cancelling sets Err and Cause, fires Done, then runs the OnCancel callbacks and cancels the
//   children, all on the thread whose cancel won (the owner's, the parent's canceller's, or the
//   clock's timer thread for a deadline). Callbacks must be short, must not block and must not
//   throw; one that throws anyway is stopped there and the others still run.
// - A cancel that loses (the context was already cancelled) returns only once the winner has run
//   every callback, so every child is cancelled when any cancel returns. Inside a callback a
//   losing cancel returns at once instead, so that two contexts cancelling each other cannot wait
//   for one another.
// - After RemoveOnCancel returns, the callback is not running and never will; a callback that is
//   running on another thread is waited for. From inside the callback itself it returns at once.
// - Since both may wait for callbacks on another thread, neither a cancel function nor
//   RemoveOnCancel may be called while holding a lock that a callback takes.
// - A child holds its parent alive, never the reverse. A child that is dropped without being
//   cancelled (every copy of it gone) leaves its parent and stops its deadline timer: a long-lived
//   root does not grow with its short-lived children. The cancel function does not keep the
//   child alive.
// - The background context is never cancelled; OnCancel on it keeps nothing.
// - A deadline reads the clock given to WithDeadline, which must outlive the context for the
//   deadline to fire.
#pragma once

#include <cstddef>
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

  // Fires when the context is cancelled. Read-only: only cancelling the context fires it. Wait on
  // it with Wait(ctx, ctx.Done()) or as a Select case On(ctx.Done()).
  const Event& Done() const;
  bool Canceled() const { return Done().Fired(); }
  // False only for a context that can never be cancelled (the background context).
  bool Cancelable() const;
  // ErrCanceled or ErrDeadlineExceeded once cancelled; no error before. Set before Done fires.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  std::optional<Time> Deadline() const;

  // Runs fn once when the context is cancelled (at once, on this thread, if it already is).
  // fn runs on whichever thread cancels; it must be short. The id removes it again; an empty fn
  // and a context that can never be cancelled register nothing and give the id 0.
  std::uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(std::uint64_t id) const;
  // How many callbacks and children wait for the end of this context (for diagnostics and tests).
  std::size_t PendingCallbacks() const;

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
