#include "base/select.h"

namespace tobrinel {

namespace {

// Keeps one waker subscribed to a set of sources for the life of a scope.
class Subscriptions {
 public:
  explicit Subscriptions(Waker* w) : w_(w) {}
  ~Subscriptions() {
    for (const Notifier* n : subscribed_) n->Unsubscribe(w_);
  }
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  void Add(const Notifier* n) {
    subscribed_.reserve(subscribed_.size() + 1);
    n->Subscribe(w_);
    subscribed_.push_back(n);
  }

 private:
  Waker* w_;
  std::vector<const Notifier*> subscribed_;
};

}  // namespace

int Select(const Context& ctx, const std::vector<Case>& cases) {
  auto try_all = [&]() -> int {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].ready()) return static_cast<int>(i);
    }
    return ctx.Canceled() ? -1 : -2;
  };
  int got = try_all();
  if (got != -2) return got;
  Waker w;
  Subscriptions subs(&w);
  for (const auto& c : cases) subs.Add(c.source);
  // A context that can never end has nothing to wake us for.
  if (ctx.Cancelable()) subs.Add(&ctx.Done());
  // Checked again after subscribing: a change between the first try and the subscription would
  // otherwise be missed.
  while ((got = try_all()) == -2) w.Wait();
  return got;
}

Error Wait(const Context& ctx, const Event& e) {
  return Select(ctx, {On(e)}) == 0 ? Error() : ctx.Err();
}

Error Wait(const Context& ctx, Signal& s) {
  return Select(ctx, {On(s)}) == 0 ? Error() : ctx.Err();
}

Error Sleep(const Context& ctx, Clock& clock, Duration d) {
  if (ctx.Canceled()) return ctx.Err();
  if (d.count() <= 0) return Error();
  auto t = clock.NewTimer(d);
  int got = Select(ctx, {On(t->Done())});
  t->Stop();
  return got == 0 ? Error() : ctx.Err();
}

}  // namespace tobrinel

namespace tobrinel {
const Error& ErrClosed() {
  static const Error e("queue: closed");
  return e;
}
}  // namespace tobrinel
