// Time as the rest of the agent sees it. Every back-off, ticker, expiry and deadline goes through a
// Clock so that tests can use FakeClock and move time by hand instead of sleeping.
//
// The contract shared by both clocks:
// - A timer's function runs once, on the clock's own thread (RealClock) or inside Advance/Set
//   (FakeClock); never inside AfterFunc, also not with a delay of zero or less. Functions must be
//   short, must not block and must not throw; one that throws anyway is stopped there, and the
//   other timers still run.
// - Timer::Stop does not wait for a function that is already running.
// - A Timer may outlive its clock. When a clock is destroyed, every timer still pending is settled:
//   its function never runs, its Done() fires (so nothing waits on it for ever) and Stop returns
//   false. A RealClock may be destroyed from one of its own timer functions.
// - Whatever reads time from a clock (a Ticker, a context's deadline, a Sleep) must not outlive it
//   if it is to keep working; it does not crash when it does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace tobrinel {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, Duration>;

class TimerQueue;

// A pending call of the clock. Done() fires when the timer has run (or was settled by the end of
// its clock); Stop() cancels it.
class Timer {
 public:
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  Event& Done() { return done_; }
  // True when the call was prevented; false when it already ran (or is running), was stopped, or
  // its clock is gone. Does not wait for a call in progress.
  bool Stop();

 private:
  friend class TimerQueue;
  Timer() = default;
  std::weak_ptr<TimerQueue> queue_;
  std::function<void()> fn_;
  std::int64_t due_ = 0;  // in the queue's own time base
  std::uint64_t seq_ = 0;
  bool queued_ = false;  // guarded by the queue's mutex
  Event done_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Runs fn once `d` has passed (see the contract above). A null fn only fires Done().
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // A timer whose Done() event fires after `d`.
  std::shared_ptr<Timer> NewTimer(Duration d) { return AfterFunc(d, nullptr); }
};

// The ordered set of pending timers behind both clocks, shared with the timers it hands out so
// that a timer can outlive its clock. Thread-safe.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  // `due` (the due time in the queue's time base) is computed under the queue's lock, so that it
  // is ordered with FireDue. Once the queue is closed, the timer comes back settled.
  std::shared_ptr<Timer> Add(const std::function<std::int64_t()>& due, std::function<void()> fn);
  // Runs every timer due at or before `now`, one at a time in due order, outside the lock. With
  // `clock`, the time it holds is moved under the lock to each timer's due time before that timer
  // runs, and to `now` once nothing more is due, so that a timer added meanwhile is either run here
  // or due after `now`.
  void FireDue(std::int64_t now, std::atomic<std::int64_t>* clock = nullptr);
  // Until Close: waits for the earliest timer and runs what is due, `now` giving the time.
  void Loop(std::int64_t (*now)());
  // Ends the queue: nothing runs any more, and every pending timer is settled.
  void Close();
  // Blocks (in real time, until `limit`) until `pred` holds; `pred` runs under the lock and is
  // checked again after every change of the queue.
  bool WaitUntil(std::chrono::steady_clock::time_point limit,
                 const std::function<bool(const TimerQueue&)>& pred);
  // For `pred` above.
  std::size_t SizeLocked() const { return timers_.size(); }
  bool HasDueLocked(std::int64_t due) const;
  std::size_t Size();

 private:
  friend class Timer;
  bool Remove(Timer* t);
  static void Run(const std::shared_ptr<Timer>& t);
  static void Settle(const std::shared_ptr<Timer>& t);
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::uint64_t next_seq_ = 0;
  std::map<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Timer>> timers_;
};

// The wall clock with one timer thread, joined by the destructor (or let go when the destructor
// runs on that thread itself).
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  RealClock(const RealClock&) = delete;
  RealClock& operator=(const RealClock&) = delete;
  Time Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

 private:
  std::shared_ptr<TimerQueue> timers_;
  std::thread thread_;
};

// A clock that only moves when told. Timers fire inside Advance/Set on the calling thread, in order
// of due time, with Now() equal to each timer's due time while it runs; a timer that is due at
// once (a delay of zero or less) waits for the next Advance/Set, Advance(0) included, as it would
// wait for the real clock's thread. Advance/Set calls are serialised; a timer function must not
// call them.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1767225600)));  // 2026-01-01T00:00:00Z
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  Time Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  void Set(Time t);
  std::size_t PendingTimers();
  // Blocks (in real time, at most `limit`) until at least n timers are pending. This counts every
  // pending timer, tickers and context deadlines included; to wait for one particular sleep of
  // the code under test, use WaitForTimer. Returns false on time-out.
  bool WaitForTimers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Blocks (in real time, at most `limit`) until a timer is pending that is due `d` after Now():
  // how a test waits for the code under test to reach a sleep of `d` before advancing.
  bool WaitForTimer(Duration d, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;                  // serialises Advance/Set
  std::atomic<std::int64_t> now_;  // written only under the queue's lock
  std::shared_ptr<TimerQueue> timers_;
};

// A periodic ticker: every period a tick is posted to C (ticks coalesce, like a capacity-1
// channel). The tick is posted from the clock's timer function. Stop (or destruction) ends it:
// once Stop returns no further tick is posted. Reset starts a new period from now, also while a
// tick is in flight; there is only ever one pending timer. The clock must outlive the ticker.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  Signal& C() { return state_->tick; }
  void Stop();
  void Reset(Duration period);

 private:
  struct State {
    std::mutex mu;
    Clock* clock;
    Duration period;
    std::shared_ptr<Timer> timer;
    std::uint64_t generation = 0;  // which chain of timers may post and re-arm
    bool stopped = false;
    Signal tick;
  };
  // REQUIRES: s->mu held.
  static void ArmLocked(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace tobrinel
