/*
 * Chooses between a simulated actuator and one that drives the real desktop, and wires the latter
 * to its data sources. The options are filled with closures over the engine, so configuration is
 * pulled on demand instead of being copied here. A version lookup, once adapted by VersionsFrom,
 * adds an outer wrapper around the finished actuator.
 */
#include "actuator/new_actuator.h"

#include <chrono>

#include "actuator/helper_actuator.h"
#include "actuator/versioned.h"
#include "executor/simulated.h"

namespace tobrinel::actuator {

namespace {

class FuncVersions final : public executor::AppVersions {
 public:
  explicit FuncVersions(std::function<std::string(const std::string&)> f) : f_(std::move(f)) {}
  std::string Version(const std::string& process) override { return f_(process); }

 private:
  std::function<std::string(const std::string&)> f_;
};

}  // namespace

std::shared_ptr<executor::AppVersions> VersionsFrom(
    std::function<std::string(const std::string&)> lookup) {
  // An empty function becomes a null pointer, which NewActuator takes as a request for no version
  // wrapper.
  if (!lookup) return nullptr;
  return std::make_shared<FuncVersions>(std::move(lookup));
}

std::shared_ptr<executor::Actuator> NewActuator(
    std::shared_ptr<platform::Platform> platform, std::shared_ptr<engine::Engine> engine,
    bool simulate, std::shared_ptr<executor::AppVersions> versions, log::Logger log,
    std::function<std::vector<Pick>()> picks, std::function<bool(const platform::Window&)> learn,
    Clock& clock) {
  // Returns before platform or engine is dereferenced, so neither is needed for a simulated run.
  if (simulate) return std::make_shared<executor::Simulated>(clock, std::chrono::milliseconds(800));
  HelperOptions o;
  o.helper = platform->Helper();
  o.desktop = platform->Desktop();
  // Each closure holds its own shared_ptr, keeping the engine alive as long as the actuator's
  // options.
  o.allowlist = [engine] { return engine->AppAllowlist(); };
  o.rules = [engine] {
    std::vector<AppRule> out;
    for (const auto& r : engine->AppRules()) {
      // An absent class or title becomes "", which Patterns::Match treats as no restriction.
      out.push_back(AppRule{r.process, r.class_name.value_or(""), r.title_pattern.value_or("")});
    }
    return out;
  };
  o.consent = [engine] { return engine->ExecutionConsent(); };
  o.images = [engine](const Context& ctx, const std::string& key, std::string_view png) {
    return engine->UploadImage(ctx, key, png);
  };
  o.log = std::move(log);
  o.picks = std::move(picks);
  o.learn = std::move(learn);
  o.max_edge = HelperActuator::kDefaultMaxEdge;
  o.clock = &clock;
  auto helper = std::make_shared<HelperActuator>(std::move(o));
  if (!versions) return helper;
  return std::make_shared<VersionedShots>(helper, std::move(versions));
}

}  // namespace tobrinel::actuator
