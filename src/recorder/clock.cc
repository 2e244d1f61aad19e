#include "recorder/clock.h"

#include <algorithm>
#include <optional>

namespace tobrinel::recorder {

Error ServerClock::Sync(const Context& ctx, const ServerTimeFunc& server_time, int samples) {
  std::optional<Reading> best;
  Error last;
  for (int i = 0; i < std::max(1, samples); ++i) {
    const Time t0 = local_.Now();
    auto server = server_time(ctx);
    const Time t1 = local_.Now();
    if (!server) {
      last = server.error();
      if (ctx.Canceled()) break;
      continue;
    }
    const Duration rtt = t1 - t0;
    if (!best || rtt < best->rtt) best = Reading{*server - (t0 + rtt / 2), rtt, true};
  }
  if (!best) return last ? last : Error("recorder: no server time");
  std::lock_guard l(mu_);
  r_ = *best;
  return Error();
}

Time ServerClock::At(Time t) const {
  std::lock_guard l(mu_);
  return t + r_.offset;
}

ServerClock::Reading ServerClock::Offset() const {
  std::lock_guard l(mu_);
  return r_;
}

}  // namespace tobrinel::recorder
