#include "actuator/versioned.h"

namespace tobrinel::actuator {

std::pair<protocol::Result, executor::StepInfo> Versioned::Do(const Context& ctx,
                                                              const executor::BatchRef& batch,
                                                              const protocol::Action& action) {
  auto out = inner_->Do(ctx, batch, action);
  auto& t = out.second.target;
  if (t && !t->process.empty() && t->app_version.empty()) {
    t->app_version = versions_->Version(t->process);
  }
  return out;
}

VersionedShots::VersionedShots(std::shared_ptr<executor::Actuator> inner,
                               std::shared_ptr<executor::AppVersions> versions)
    : Versioned(std::move(inner), std::move(versions)),
      shots_(dynamic_cast<executor::Screenshotter*>(inner_.get())) {}

tobrinel::Result<std::optional<protocol::ImageRef>> VersionedShots::BatchScreenshot(
    const Context& ctx, const executor::BatchRef& batch) {
  if (!shots_) return std::optional<protocol::ImageRef>();
  return shots_->BatchScreenshot(ctx, batch);
}

}  // namespace tobrinel::actuator
