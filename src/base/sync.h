// Small blocking primitives that replace channels: a one-shot Event, a capacity-1 wake Signal, and
// the Notifier/Waker pair that lets one thread wait for the first of several of them (see
// select.h). Every primitive here is safe to use from several threads at once.
#pragma once

#include <atomic>
#include <condition_variable>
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
// they then re-check the state themselves, so spurious wake-ups are harmless.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Subscribe(Waker* w);
  // After Unsubscribe returns, `w` is never touched again by this notifier.
  void Unsubscribe(Waker* w);
  // How many waiters are subscribed right now: how a test sees that another thread has reached
  // its wait (a Select subscribes to its Context's Done event too).
  std::size_t Subscribers();

 protected:
  ~Notifier() = default;
  void NotifyAll();

 private:
  std::mutex mu_;
  std::vector<Waker*> wakers_;
};

// Fires once and stays fired; wakes every waiter. Fire is idempotent.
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
// event having fired) and returns true when it did.
struct Case {
  Notifier* source;
  std::function<bool()> ready;
};

inline Case On(Event& e) {
  return Case{&e, [&e] { return e.Fired(); }};
}
inline Case On(Signal& s) {
  return Case{&s, [&s] { return s.TryTake(); }};
}

}  // namespace tobrinel
