// A bounded blocking queue with close, the replacement for a buffered channel. Send and Receive
// take a Context so that every wait can be cancelled. Thread-safe.
//
// The queue must outlive every call on it: an owner that may be destroyed while another thread
// blocks in Send or Receive closes the queue first and waits for those calls to return (Close
// ends every blocked Send with ErrClosed at once, and every blocked Receive once the queue is
// drained). Items still queued when the queue is destroyed are destroyed with it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/select.h"
#include "base/sync.h"

namespace tobrinel {

// "queue: closed": sending on a closed queue, or receiving from a closed and drained one.
const Error& ErrClosed();

template <class T>
class Queue : public Notifier {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while the queue is full. Fails with ErrClosed or the context's error.
  Error Send(const Context& ctx, T value) {
    bool closed = false;
    int got = Select(ctx, {Case{this, [&] { return TrySendImpl(value, &closed); }}});
    if (got < 0) return ctx.Err();
    return closed ? ErrClosed() : Error();
  }

  // Never blocks: false when the queue is full or closed (the value is left as it was).
  bool TrySend(T& value) {
    bool closed = false;
    return TrySendImpl(value, &closed) && !closed;
  }

  // Blocks while the queue is empty and open. Items queued before Close are still received.
  Result<T> Receive(const Context& ctx) {
    std::optional<T> out;
    bool closed = false;
    if (Select(ctx, {RecvCase(out, &closed)}) < 0) return Fail(ctx.Err());
    if (!out) return Fail(ErrClosed());
    return std::move(*out);
  }

  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    NotifyAll();
    return out;
  }

  // A Select case that takes an item into `out`, or notes that the queue is closed and drained.
  Case RecvCase(std::optional<T>& out, bool* closed) {
    return Case{this, [this, &out, closed] {
                  out = TryReceive();
                  if (out) return true;
                  std::lock_guard<std::mutex> l(mu_);
                  if (closed_ && items_.empty()) {
                    *closed = true;
                    return true;
                  }
                  return false;
                }};
  }

  // Idempotent; wakes every blocked sender (ErrClosed) and, once drained, every receiver.
  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    NotifyAll();
  }

  bool Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  std::size_t Len() {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  bool TrySendImpl(T& value, bool* closed) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) {
        *closed = true;
        return true;
      }
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    NotifyAll();
    return true;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tobrinel
