// Building the actuator from what start-up has: the platform's helper and desktop, the engine's
// configuration and image upload, and the controller's picked programs.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "actuator/rules.h"
#include "base/clock.h"
#include "base/log.h"
#include "engine/engine.h"
#include "executor/executor.h"
#include "platform/platform.h"

namespace tobrinel::actuator {

// With `simulate`, the simulated actuator (every action takes 800 ms and succeeds). Otherwise the
// helper actuator reading the allow-list, the app rules and the consent from the engine's current
// configuration and queueing images through the engine's image upload, wrapped so that step
// targets carry the program version when `versions` is given. `clock` must outlive the actuator.
std::shared_ptr<executor::Actuator> NewActuator(
    std::shared_ptr<platform::Platform> platform, std::shared_ptr<engine::Engine> engine,
    bool simulate, std::shared_ptr<executor::AppVersions> versions, log::Logger log,
    std::function<std::vector<Pick>()> picks, std::function<bool(const platform::Window&)> learn,
    Clock& clock);

// An AppVersions answering through a function (the platform's version lookup).
std::shared_ptr<executor::AppVersions> VersionsFrom(
    std::function<std::string(const std::string&)> lookup);

}  // namespace tobrinel::actuator
