// Waiting for the first of several sources (events, signals, queues, timers) or the end of a
// Context, the way a `select` over channels does.
//
// Select subscribes one Waker of its own stack frame to every source and unsubscribes it again
// before it returns, also when a case's `ready` throws against its contract; no source touches the
// frame afterwards. Every source must outlive the call.
#pragma once

#include <initializer_list>
#include <vector>

#include "base/context.h"
#include "base/sync.h"

namespace tobrinel {

// Blocks until one case is ready or ctx is done. Cases are tried in order, before the context,
// so a source that is already ready wins over a cancellation that happened at the same time.
// Returns the index of the case taken, or -1 when ctx ended first.
int Select(const Context& ctx, const std::vector<Case>& cases);

// Waits for `e`; returns ctx.Err() if the context ends first.
Error Wait(const Context& ctx, const Event& e);
Error Wait(const Context& ctx, Signal& s);
// Sleeps for d on `clock`; returns ctx.Err() if the context ends first.
Error Sleep(const Context& ctx, Clock& clock, Duration d);

}  // namespace tobrinel
