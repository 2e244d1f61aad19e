/*
 * Publishes a state change first and then wakes the subscribers, who re-read the state themselves;
 * locks nest one way, the notifier's before the waker's.
 */
#include "base/sync.h"

#include <algorithm>

namespace tobrinel {

void Waker::Wake() {
  {
    std::lock_guard<std::mutex> l(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

void Waker::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return woken_; });
  // Cleared under the lock: three wakes before this point end one wait, a later one ends the next.
  woken_ = false;
}

void Notifier::Subscribe(Waker* w) {
  std::lock_guard<std::mutex> l(mu_);
  wakers_.push_back(w);
}

void Notifier::Unsubscribe(Waker* w) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = std::find(wakers_.begin(), wakers_.end(), w);
  if (it != wakers_.end()) wakers_.erase(it);
}

std::size_t Notifier::Subscribers() {
  std::lock_guard<std::mutex> l(mu_);
  return wakers_.size();
}

void Notifier::NotifyAll() {
  // Held while waking so that Unsubscribe can guarantee the waker is no longer used.
  std::lock_guard<std::mutex> l(mu_);
  for (Waker* w : wakers_) w->Wake();
}

bool Event::Fire() {
  // Of two racing calls, only the one that swaps out false notifies.
  if (fired_.exchange(true, std::memory_order_acq_rel)) return false;
  NotifyAll();
  return true;
}

void Signal::Notify() {
  pending_.store(true, std::memory_order_release);
  NotifyAll();
}

// Reads and clears in one step, so two takers cannot share one notification.
bool Signal::TryTake() { return pending_.exchange(false, std::memory_order_acq_rel); }

}  // namespace tobrinel
