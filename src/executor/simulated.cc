/*
 * Plays an actuator without touching the desktop: each action sleeps for a set time, then
 * succeeds, or fails with the text that `fail` holds for its id.
 */
#include "executor/simulated.h"

#include "base/select.h"

namespace tobrinel::executor {

std::pair<protocol::Result, StepInfo> Simulated::Do(const Context& ctx, const BatchRef&,
                                                    const protocol::Action& action) {
  // Handing over the id waits while the queue is full; an ended context shows up below.
  if (started) (void)started->Send(ctx, action.id);
  Duration d = step;
  if (action.kind == protocol::kKindWait) {
    // Goes through a double, so fractions such as 0.5 seconds are kept.
    d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(action.seconds));
  }
  protocol::Result r;
  r.id = action.id;
  if (Error err = Sleep(ctx, clock_, d)) {
    r.error = err.Text();
    return {r, {}};
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before the lookup in `fail`, so Done also lists actions that were made to fail, but
    // not those cut short by the context.
    done_.push_back(action);
  }
  if (auto it = fail.find(action.id); it != fail.end()) {
    r.error = it->second;
    return {r, {}};
  }
  r.ok = true;
  if (action.kind == protocol::kKindSnapshot) r.output = nlohmann::json{{"simulated", true}};
  return {r, {}};
}

std::vector<protocol::Action> Simulated::Done() {
  std::lock_guard<std::mutex> l(mu_);
  return done_;
}

}  // namespace tobrinel::executor
