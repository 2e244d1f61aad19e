// Time as the rest of the agent sees it. Every back-off, ticker, expiry and deadline goes through a
// Clock so that tests can use FakeClock and move time by hand instead of sleeping.
#pragma once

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

// A pending call of the clock. Done() fires when the timer has run; Stop() cancels it.
class Timer {
 public:
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  Event& Done() { return done_; }
  // True when the call was prevented; false when it already ran (or is running) or was stopped.
  bool Stop();

 private:
  friend class TimerQueue;
  Timer() = default;
  TimerQueue* queue_ = nullptr;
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
  // Runs fn once `d` has passed. REQUIRES: fn is short and never blocks; it runs on the clock's
  // timer thread (RealClock) or inside Advance (FakeClock). With d <= 0 it runs at once.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // A timer whose Done() event fires after `d`.
  std::shared_ptr<Timer> NewTimer(Duration d) { return AfterFunc(d, nullptr); }
};

// The ordered set of pending timers shared by both clocks. Thread-safe.
class TimerQueue {
 public:
  std::shared_ptr<Timer> Add(std::int64_t due, std::function<void()> fn);
  // Fires every timer due at or before `now`, in due order, calling `advance(due)` before each.
  void FireDue(std::int64_t now, const std::function<void(std::int64_t)>& advance = nullptr);
  // The earliest due time, if any timer is pending.
  bool Earliest(std::int64_t* due);
  // As Earliest; REQUIRES: Mutex() held.
  bool EarliestLocked(std::int64_t* due);
  std::size_t Size();
  std::size_t SizeLocked();
  // Wakes whoever waits for a change of the queue (the real clock's thread, WaitForTimers).
  std::condition_variable& Changed() { return changed_; }
  std::mutex& Mutex() { return mu_; }

 private:
  friend class Timer;
  bool Remove(Timer* t);
  static void Run(const std::shared_ptr<Timer>& t);
  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t next_seq_ = 0;
  std::map<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Timer>> timers_;
};

// The wall clock with one timer thread, joined by the destructor.
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  Time Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

 private:
  void Loop();
  TimerQueue timers_;
  bool stopping_ = false;  // guarded by timers_.Mutex()
  std::thread thread_;
};

// A clock that only moves when told. Timers fire inside Advance/Set, in order of due time, with
// Now() equal to each timer's due time while it runs.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1767225600)));  // 2026-01-01T00:00:00Z
  Time Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  void Set(Time t);
  std::size_t PendingTimers();
  // Blocks (in real time, at most `limit`) until at least n timers are pending: how a test waits
  // for the code under test to reach its sleep before advancing. Returns false on time-out.
  bool WaitForTimers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;  // serialises Advance/Set
  std::atomic<std::int64_t> now_;
  TimerQueue timers_;
};

// A periodic ticker: every period a tick is posted to C (ticks coalesce, like a capacity-1
// channel). Stop (or destruction) ends it.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Signal& C() { return state_->tick; }
  void Stop();
  void Reset(Duration period);

 private:
  struct State {
    std::mutex mu;
    Clock* clock;
    Duration period;
    std::shared_ptr<Timer> timer;
    bool stopped = false;
    Signal tick;
  };
  static void Arm(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace tobrinel
