// Small blocking primitives that replace channels: a one-shot Event, a capacity-1 wake Signal, and
// the Notifier/Waker pair that lets one thread wait for the first of several of them (see
// select.h). Every primitive here is safe to use from several threads at once.
//
// Lifetimes: a Notifier must outlive every Waker subscribed to it, and a Waker must be
// unsubscribed from every Notifier before it is destroyed (Select does both by itself).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tobrinel {

// One waiting thread's wake-up flag. A wake that arrives before the wait is not lost.
class Waker {
 public:
  void Wake();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Something whose state change can wake waiters. Subscribed wakers are woken on every change;
// they then re-check the state themselves, so spurious wake-ups are harmless. Subscribing does not
// change what the notifier stands for, so it works on a read-only view (a Context's Done()).
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Subscribe(Waker* w) const;
  // After Unsubscribe returns, `w` is never touched again by this notifier: a wake in progress on
  // another thread has finished.
  void Unsubscribe(Waker* w) const;
  // How many wakers are subscribed right now.
  std::size_t Subscribers() const;

 protected:
  ~Notifier() = default;
  void NotifyAll();

 private:
  mutable std::mutex mu_;
  mutable std::vector<Waker*> wakers_;
};

// Fires once and stays fired; wakes every waiter. Fire is idempotent. Fired() has acquire
// semantics: what the firing thread wrote before Fire is visible to a thread that sees it fired.
class Event : public Notifier {
 public:
  // Returns true for the call that actually fired it.
  bool Fire();
  bool Fired() const noexcept { return fired_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> fired_{false};
};

// A capacity-1 wake-up: Notify never blocks, and notifications that arrive before the receiver
// takes the first one coalesce into one.
class Signal : public Notifier {
 public:
  void Notify();
  // Takes the pending notification, if any.
  bool TryTake();

 private:
  std::atomic<bool> pending_{false};
};

// One source of a Select: `ready` tries to take what the case waits for (an item, a signal, an
// event having fired) and returns true when it did. REQUIRES: `ready` does not throw and does not
// block; it runs on the selecting thread, possibly many times.
struct Case {
  const Notifier* source;
  std::function<bool()> ready;
};

inline Case On(const Event& e) {
  return Case{&e, [&e] { return e.Fired(); }};
}
inline Case On(Signal& s) {
  return Case{&s, [&s] { return s.TryTake(); }};
}

}  // namespace tobrinel
