// Step targets with the program's version: the server learns which version of a program an
// action met, so that a recorded flow that breaks after an update can be told apart from one that
// was wrong from the start.
#pragma once

#include <memory>

#include "executor/executor.h"

namespace tobrinel::actuator {

// Adds "app_version" to every step target that names a process and has none yet.
class Versioned : public executor::Actuator {
 public:
  // REQUIRES: both set.
  Versioned(std::shared_ptr<executor::Actuator> inner,
            std::shared_ptr<executor::AppVersions> versions)
      : inner_(std::move(inner)), versions_(std::move(versions)) {}

  std::pair<protocol::Result, executor::StepInfo> Do(const Context& ctx,
                                                     const executor::BatchRef& batch,
                                                     const protocol::Action& action) override;

 protected:
  std::shared_ptr<executor::Actuator> inner_;
  std::shared_ptr<executor::AppVersions> versions_;
};

// Versioned, and the inner actuator's batch screenshot passed through.
class VersionedShots final : public Versioned, public executor::Screenshotter {
 public:
  // REQUIRES: `inner` is also a Screenshotter.
  VersionedShots(std::shared_ptr<executor::Actuator> inner,
                 std::shared_ptr<executor::AppVersions> versions);
  tobrinel::Result<std::optional<protocol::ImageRef>> BatchScreenshot(
      const Context& ctx, const executor::BatchRef& batch) override;

 private:
  executor::Screenshotter* shots_;
};

}  // namespace tobrinel::actuator
