#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tobrinel {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

namespace {
// How many cancel callbacks this thread is running (nested when a callback cancels a child).
thread_local int t_in_callbacks = 0;
}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable settled;  // a callback finished, or all of them
  Event done;
  Error err;
  Error cause;
  std::optional<Time> deadline;
  bool background = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // While the winning cancel runs the callbacks: on which thread, and which one runs now.
  bool settling = false;
  std::thread::id settler;
  std::uint64_t running = 0;
  // How this context is hooked into its parent, undone when it is cancelled or dropped.
  std::shared_ptr<State> parent;
  std::uint64_t parent_hook = 0;
  std::shared_ptr<Timer> timer;

  ~State() {
    // Dropped without a cancel: nothing may stay behind in the parent or on the clock.
    if (parent) parent->Remove(parent_hook);
    if (timer) timer->Stop();
  }

  void Cancel(const Error& why, const Error& by) {
    std::shared_ptr<State> p;
    std::uint64_t hook = 0;
    std::shared_ptr<Timer> t;
    {
      std::unique_lock<std::mutex> l(mu);
      if (err || background) {
        // Lost: return once the winner has cancelled everything below, unless this runs inside a
        // callback (of any context), which the winner may be waiting for.
        if (t_in_callbacks == 0) settled.wait(l, [this] { return !settling; });
        return;
      }
      err = why;
      cause = by ? by : why;
      settling = true;
      settler = std::this_thread::get_id();
      p = std::move(parent);
      hook = parent_hook;
      t = std::move(timer);
    }
    done.Fire();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(mu);
        running = 0;
        if (callbacks.empty()) {
          settling = false;
          break;
        }
        auto it = callbacks.begin();
        running = it->first;
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      settled.notify_all();
      ++t_in_callbacks;
      try {
        fn();
      } catch (...) {
        // Against the contract; the remaining callbacks (and children) must still be cancelled.
      }
      // Whatever the callback captured goes before it counts as finished.
      fn = nullptr;
      --t_in_callbacks;
    }
    settled.notify_all();
    if (p) p->Remove(hook);
    if (t) t->Stop();
  }

  // Takes fn and returns its id; leaves fn alone and returns 0 when already cancelled.
  std::uint64_t Add(std::function<void()>& fn) {
    std::lock_guard<std::mutex> l(mu);
    if (err) return 0;
    std::uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void Remove(std::uint64_t id) {
    if (id == 0) return;
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> l(mu);
      auto it = callbacks.find(id);
      if (it != callbacks.end()) {
        fn = std::move(it->second);
        callbacks.erase(it);
      } else if (running == id && settler != std::this_thread::get_id()) {
        settled.wait(l, [&] { return running != id; });
      }
    }
    // `fn` (and what it captured) is released here, outside the lock.
  }
};

namespace {
std::shared_ptr<Context::State> BackgroundState() {
  static const std::shared_ptr<Context::State> s = [] {
    auto st = std::make_shared<Context::State>();
    st->background = true;
    return st;
  }();
  return s;
}
}  // namespace

Context::Context() : s_(BackgroundState()) {}

const Event& Context::Done() const { return s_->done; }

bool Context::Cancelable() const { return !s_->background; }

Error Context::Err() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->cause;
}

std::optional<Time> Context::Deadline() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->deadline;
}

std::uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!fn || !Cancelable()) return 0;
  std::uint64_t id = s_->Add(fn);
  if (id == 0) {
    // Already cancelled: run here, under the same rules as on the cancelling thread.
    ++t_in_callbacks;
    try {
      fn();
    } catch (...) {
    }
    --t_in_callbacks;
  }
  return id;
}

void Context::RemoveOnCancel(std::uint64_t id) const { s_->Remove(id); }

std::size_t Context::PendingCallbacks() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->callbacks.size();
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  // Not make_shared: the weak references held by the cancel function and by the parent's hook
  // must not keep the whole state's memory once the last copy of the context is gone.
  std::shared_ptr<Context::State> child(new Context::State());
  child->deadline = parent.Deadline();
  if (parent.Cancelable()) {
    std::weak_ptr<Context::State> weak_child = child;
    std::weak_ptr<Context::State> weak_parent = parent.s_;
    // Weak both ways: the parent's callback must not keep the parent (or the child) alive.
    std::uint64_t hook = parent.OnCancel([weak_child, weak_parent] {
      auto c = weak_child.lock();
      auto p = weak_parent.lock();
      if (c && p) c->Cancel(Context(p).Err(), Context(p).Cause());
    });
    std::lock_guard<std::mutex> l(child->mu);
    if (!child->err && hook != 0) {
      child->parent = parent.s_;
      child->parent_hook = hook;
    }
  }
  std::weak_ptr<Context::State> weak = child;
  CancelCauseFunc cancel = [weak](Error cause) {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled(), cause);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = cancel] { cancel(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, Time deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto st = ctx.s_;
  {
    std::lock_guard<std::mutex> l(st->mu);
    if (st->deadline && *st->deadline <= deadline) return {ctx, cancel};  // parent's is sooner
    st->deadline = deadline;
  }
  Duration left = deadline - clock.Now();
  if (left.count() <= 0) {
    st->Cancel(ErrDeadlineExceeded(), Error());
    return {ctx, cancel};
  }
  std::weak_ptr<Context::State> weak = st;
  auto timer = clock.AfterFunc(left, [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded(), Error());
  });
  bool stop = false;
  {
    std::lock_guard<std::mutex> l(st->mu);
    if (st->err) {
      stop = true;
    } else {
      st->timer = timer;
    }
  }
  if (stop) timer->Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration d) {
  return WithDeadline(parent, clock, clock.Now() + d);
}

}  // namespace tobrinel
