// An actuator that only pretends: every action takes `step` on the clock (a "wait" its seconds)
// and succeeds, unless `fail` names it. For demonstrations without touching the desktop, and for
// tests of everything around the actuator.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "executor/executor.h"

namespace tobrinel::executor {

class Simulated final : public Actuator {
 public:
  // REQUIRES: `clock` outlives the actuator.
  Simulated(Clock& clock, Duration step) : step(step), clock_(clock) {}

  // Set before the first Do; not to be changed while actions run.
  Duration step;                                // how long one action takes
  std::map<std::string, std::string> fail;      // action id -> error text
  std::shared_ptr<Queue<std::string>> started;  // optional: receives each action's id as it starts

  std::pair<protocol::Result, StepInfo> Do(const Context& ctx, const BatchRef& batch,
                                           const protocol::Action& action) override;
  // The actions completed so far, in order.
  std::vector<protocol::Action> Done();

 private:
  Clock& clock_;
  std::mutex mu_;
  std::vector<protocol::Action> done_;
};

}  // namespace tobrinel::executor
