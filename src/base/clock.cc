#include "base/clock.h"

#include <algorithm>

namespace tobrinel {

bool Timer::Stop() { return queue_ != nullptr && queue_->Remove(this); }

std::shared_ptr<Timer> TimerQueue::Add(std::int64_t due, std::function<void()> fn) {
  std::shared_ptr<Timer> t(new Timer());
  t->queue_ = this;
  t->fn_ = std::move(fn);
  {
    std::lock_guard<std::mutex> l(mu_);
    t->due_ = due;
    t->seq_ = next_seq_++;
    t->queued_ = true;
    timers_.emplace(std::make_pair(due, t->seq_), t);
  }
  changed_.notify_all();
  return t;
}

bool TimerQueue::Remove(Timer* t) {
  std::lock_guard<std::mutex> l(mu_);
  if (!t->queued_) return false;
  t->queued_ = false;
  timers_.erase(std::make_pair(t->due_, t->seq_));
  return true;
}

void TimerQueue::Run(const std::shared_ptr<Timer>& t) {
  if (t->fn_) t->fn_();
  t->done_.Fire();
}

void TimerQueue::FireDue(std::int64_t now, const std::function<void(std::int64_t)>& advance) {
  for (;;) {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (timers_.empty() || timers_.begin()->first.first > now) break;
      t = timers_.begin()->second;
      timers_.erase(timers_.begin());
      t->queued_ = false;
    }
    if (advance) advance(t->due_);
    Run(t);
  }
  changed_.notify_all();
}

bool TimerQueue::Earliest(std::int64_t* due) {
  std::lock_guard<std::mutex> l(mu_);
  return EarliestLocked(due);
}

bool TimerQueue::EarliestLocked(std::int64_t* due) {
  if (timers_.empty()) return false;
  *due = timers_.begin()->first.first;
  return true;
}

std::size_t TimerQueue::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return timers_.size();
}

std::size_t TimerQueue::SizeLocked() { return timers_.size(); }

namespace {
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

RealClock::RealClock() : thread_([this] { Loop(); }) {}

RealClock::~RealClock() {
  {
    std::lock_guard<std::mutex> l(timers_.Mutex());
    stopping_ = true;
  }
  timers_.Changed().notify_all();
  thread_.join();
}

Time RealClock::Now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

std::shared_ptr<Timer> RealClock::AfterFunc(Duration d, std::function<void()> fn) {
  // Timers wait on the steady clock so that a change of the wall clock does not stretch them.
  return timers_.Add(SteadyNanos() + std::max<std::int64_t>(d.count(), 0), std::move(fn));
}

void RealClock::Loop() {
  std::unique_lock<std::mutex> l(timers_.Mutex());
  while (!stopping_) {
    std::int64_t due = 0;
    if (!timers_.EarliestLocked(&due)) {
      timers_.Changed().wait(l);
      continue;
    }
    std::int64_t now = SteadyNanos();
    if (due <= now) {
      l.unlock();
      timers_.FireDue(now);
      l.lock();
      continue;
    }
    timers_.Changed().wait_for(l, std::chrono::nanoseconds(due - now));
  }
}

FakeClock::FakeClock(Time start) : now_(start.time_since_epoch().count()) {}

Time FakeClock::Now() { return Time(Duration(now_.load())); }

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = timers_.Add(now_.load() + d.count(), std::move(fn));
  if (d.count() <= 0) timers_.FireDue(now_.load());
  return t;
}

void FakeClock::Advance(Duration d) { Set(Now() + d); }

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> l(mu_);
  std::int64_t target = t.time_since_epoch().count();
  timers_.FireDue(target, [this](std::int64_t due) {
    if (due > now_.load()) now_.store(due);
  });
  if (target > now_.load()) now_.store(target);
}

std::size_t FakeClock::PendingTimers() { return timers_.Size(); }

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> l(timers_.Mutex());
  return timers_.Changed().wait_until(l, deadline, [&] { return timers_.SizeLocked() >= n; });
}

Ticker::Ticker(Clock& clock, Duration period) : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  // A zero period would re-arm inside its own firing forever.
  state_->period = std::max(period, Duration(1));
  Arm(state_);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Arm(const std::shared_ptr<State>& s) {
  std::weak_ptr<State> weak = s;
  std::lock_guard<std::mutex> l(s->mu);
  if (s->stopped) return;
  s->timer = s->clock->AfterFunc(s->period, [weak] {
    if (auto st = weak.lock()) {
      st->tick.Notify();
      Arm(st);
    }
  });
}

void Ticker::Stop() {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->stopped = true;
    t = std::move(state_->timer);
  }
  if (t) t->Stop();
}

void Ticker::Reset(Duration period) {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->period = std::max(period, Duration(1));
    state_->stopped = false;
    t = std::move(state_->timer);
  }
  if (t) t->Stop();
  Arm(state_);
}

}  // namespace tobrinel
