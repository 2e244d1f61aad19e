#include "base/context.h"

#include <map>
#include <mutex>

namespace tobrinel {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  Event done;
  Error err;
  Error cause;
  std::optional<Time> deadline;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  bool background = false;
  // How this context is hooked into its parent, undone when it is cancelled.
  std::shared_ptr<State> parent;
  std::uint64_t parent_hook = 0;
  std::shared_ptr<Timer> timer;

  void Cancel(const Error& why, const Error& by) {
    std::map<std::uint64_t, std::function<void()>> cbs;
    std::shared_ptr<State> p;
    std::uint64_t hook = 0;
    std::shared_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> l(mu);
      if (err) return;
      err = why;
      cause = by ? by : why;
      cbs.swap(callbacks);
      p = std::move(parent);
      hook = parent_hook;
      t = std::move(timer);
    }
    done.Fire();
    for (auto& [id, fn] : cbs) fn();
    if (p) Context(p).RemoveOnCancel(hook);
    if (t) t->Stop();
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

Event& Context::Done() const { return s_->done; }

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
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->background) return 0;
    if (!s_->err) {
      std::uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard<std::mutex> l(s_->mu);
  s_->callbacks.erase(id);
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  child->deadline = parent.Deadline();
  if (!parent.s_->background) {
    child->parent = parent.s_;
    std::weak_ptr<Context::State> weak_child = child;
    std::weak_ptr<Context::State> weak_parent = parent.s_;
    // Weak both ways: the parent's callback must not keep the parent (or the child) alive.
    std::uint64_t hook = parent.OnCancel([weak_child, weak_parent] {
      auto c = weak_child.lock();
      auto p = weak_parent.lock();
      if (c && p) c->Cancel(Context(p).Err(), Context(p).Cause());
    });
    std::lock_guard<std::mutex> l(child->mu);
    if (!child->err) child->parent_hook = hook;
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
