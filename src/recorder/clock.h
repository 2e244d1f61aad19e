// The server's clock as the recorder sees it: an offset to add to local time, taken from the
// sample with the shortest round trip, so that recorded events and state changes carry the
// server's time even when the PC's clock is off.
#pragma once

#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "recorder/tuning.h"

namespace tobrinel::recorder {

class ServerClock {
 public:
  // `local` must outlive the ServerClock.
  explicit ServerClock(Clock& local) : local_(local) {}

  // Asks the server max(1, samples) times. A failed request is remembered and, when the context
  // has ended, stops the sampling. The sample with the smallest round trip wins (the first one on
  // ties); its offset is server time - (t0 + round trip / 2). Without any successful sample the
  // last error is returned and the clock stays as it was. Safe from several threads.
  Error Sync(const Context& ctx, const ServerTimeFunc& server_time, int samples);
  // Local time `t` as server time (t + offset); with no successful Sync yet, `t` itself.
  Time At(Time t) const;

  struct Reading {
    Duration offset{};
    Duration rtt{};
    bool synced = false;
  };
  Reading Offset() const;

 private:
  Clock& local_;
  mutable std::mutex mu_;
  Reading r_;
};

}  // namespace tobrinel::recorder
