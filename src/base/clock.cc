#include "base/clock.h"

#include <algorithm>
#include <vector>

namespace tobrinel {

bool Timer::Stop() {
  auto q = queue_.lock();
  return q != nullptr && q->Remove(this);
}

std::shared_ptr<Timer> TimerQueue::Add(const std::function<std::int64_t()>& due,
                                       std::function<void()> fn) {
  std::shared_ptr<Timer> t(new Timer());
  t->queue_ = weak_from_this();
  t->fn_ = std::move(fn);
  bool added = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_) {
      added = true;
      t->due_ = due();
      t->seq_ = next_seq_++;
      t->queued_ = true;
      timers_.emplace(std::make_pair(t->due_, t->seq_), t);
      // Under the lock: once it is released the timer may run, and a timer that destroys its
      // clock may take the last reference to the queue with it.
      changed_.notify_all();
    }
  }
  if (!added) Settle(t);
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
  std::function<void()> fn = std::move(t->fn_);
  if (fn) {
    // A throwing function breaks the clock's contract; it must not take the timer thread (and
    // with it every other timer) down with it.
    try {
      fn();
    } catch (...) {
    }
  }
  fn = nullptr;
  t->done_.Fire();
}

void TimerQueue::Settle(const std::shared_ptr<Timer>& t) {
  std::function<void()> fn = std::move(t->fn_);
  fn = nullptr;
  t->done_.Fire();
}

void TimerQueue::FireDue(std::int64_t now, std::atomic<std::int64_t>* clock) {
  for (;;) {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) break;
      if (timers_.empty() || timers_.begin()->first.first > now) {
        if (clock != nullptr && now > clock->load()) clock->store(now);
        break;
      }
      t = timers_.begin()->second;
      timers_.erase(timers_.begin());
      t->queued_ = false;
      if (clock != nullptr && t->due_ > clock->load()) clock->store(t->due_);
    }
    Run(t);
  }
  changed_.notify_all();
}

void TimerQueue::Loop(std::int64_t (*now)()) {
  std::unique_lock<std::mutex> l(mu_);
  while (!closed_) {
    if (timers_.empty()) {
      changed_.wait(l);
      continue;
    }
    std::int64_t due = timers_.begin()->first.first;
    std::int64_t at = now();
    if (due <= at) {
      l.unlock();
      FireDue(at);
      l.lock();
      continue;
    }
    changed_.wait_for(l, std::chrono::nanoseconds(due - at));
  }
}

void TimerQueue::Close() {
  std::vector<std::shared_ptr<Timer>> pending;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    for (auto& [key, t] : timers_) {
      t->queued_ = false;
      pending.push_back(std::move(t));
    }
    timers_.clear();
  }
  changed_.notify_all();
  for (auto& t : pending) Settle(t);
}

bool TimerQueue::WaitUntil(std::chrono::steady_clock::time_point limit,
                           const std::function<bool(const TimerQueue&)>& pred) {
  std::unique_lock<std::mutex> l(mu_);
  return changed_.wait_until(l, limit, [&] { return pred(*this); });
}

bool TimerQueue::HasDueLocked(std::int64_t due) const {
  auto it = timers_.lower_bound(std::make_pair(due, std::uint64_t{0}));
  return it != timers_.end() && it->first.first == due;
}

std::size_t TimerQueue::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return timers_.size();
}

namespace {
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

RealClock::RealClock() : timers_(std::make_shared<TimerQueue>()) {
  // The thread owns a reference of its own: it may outlive the clock when the clock is destroyed
  // from one of its timers.
  thread_ = std::thread([q = timers_] { q->Loop(&SteadyNanos); });
}

RealClock::~RealClock() {
  timers_->Close();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed by one of its own timers: the thread ends on its own once that timer returns.
    thread_.detach();
  } else {
    thread_.join();
  }
}

Time RealClock::Now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

std::shared_ptr<Timer> RealClock::AfterFunc(Duration d, std::function<void()> fn) {
  // Timers wait on the steady clock so that a change of the wall clock does not stretch them.
  std::int64_t delay = std::max<std::int64_t>(d.count(), 0);
  return timers_->Add([delay] { return SteadyNanos() + delay; }, std::move(fn));
}

FakeClock::FakeClock(Time start)
    : now_(start.time_since_epoch().count()), timers_(std::make_shared<TimerQueue>()) {}

FakeClock::~FakeClock() { timers_->Close(); }

Time FakeClock::Now() { return Time(Duration(now_.load())); }

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return timers_->Add([this, d] { return now_.load() + d.count(); }, std::move(fn));
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  timers_->FireDue(now_.load() + d.count(), &now_);
}

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> l(mu_);
  timers_->FireDue(t.time_since_epoch().count(), &now_);
}

std::size_t FakeClock::PendingTimers() { return timers_->Size(); }

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::milliseconds limit) {
  return timers_->WaitUntil(std::chrono::steady_clock::now() + limit,
                            [n](const TimerQueue& q) { return q.SizeLocked() >= n; });
}

bool FakeClock::WaitForTimer(Duration d, std::chrono::milliseconds limit) {
  return timers_->WaitUntil(std::chrono::steady_clock::now() + limit, [&](const TimerQueue& q) {
    return q.HasDueLocked(now_.load() + d.count());
  });
}

Ticker::Ticker(Clock& clock, Duration period) : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  // A zero period would re-arm inside its own firing forever.
  state_->period = std::max(period, Duration(1));
  std::lock_guard<std::mutex> l(state_->mu);
  ArmLocked(state_);
}

Ticker::~Ticker() { Stop(); }

void Ticker::ArmLocked(const std::shared_ptr<State>& s) {
  std::weak_ptr<State> weak = s;
  // Only the chain of the current generation posts and re-arms: a tick already in flight when
  // Reset or Stop ran finds a newer generation and ends its chain.
  s->timer = s->clock->AfterFunc(s->period, [weak, gen = s->generation] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard<std::mutex> l(st->mu);
    if (st->stopped || st->generation != gen) return;
    st->tick.Notify();
    ArmLocked(st);
  });
}

void Ticker::Stop() {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->stopped = true;
    ++state_->generation;
    t = std::move(state_->timer);
  }
  if (t) t->Stop();
}

void Ticker::Reset(Duration period) {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    t = std::move(state_->timer);
    state_->period = std::max(period, Duration(1));
    state_->stopped = false;
    ++state_->generation;
    ArmLocked(state_);
  }
  if (t) t->Stop();
}

}  // namespace tobrinel
