#include "base/select.h"

namespace tobrinel {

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
  for (const auto& c : cases) c.source->Subscribe(&w);
  ctx.Done().Subscribe(&w);
  // Checked again after subscribing: a change between the first try and the subscription would
  // otherwise be missed.
  while ((got = try_all()) == -2) w.Wait();
  for (const auto& c : cases) c.source->Unsubscribe(&w);
  ctx.Done().Unsubscribe(&w);
  return got;
}

Error Wait(const Context& ctx, Event& e) { return Select(ctx, {On(e)}) == 0 ? Error() : ctx.Err(); }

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
