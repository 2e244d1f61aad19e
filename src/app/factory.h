// The factory that builds engine, recorder, actuator and executor: the one place where their
// options are set, shared by the windowed and the headless agent. The controller calls it again
// while local storage does not open.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "desktop/controller.h"
#include "net/http.h"
#include "platform/platform.h"
#include "sync/chosen_folders.h"

namespace tobrinel::app {

struct FactoryDeps {
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<net::HttpClient> http;
  log::Logger log;
  std::string server;
  std::string data_dir;
  std::shared_ptr<sync::ChosenFolders> chosen;
  // The input hooks; without them "record" is not offered and no recorder is attached.
  std::shared_ptr<platform::Hooks> hooks;
  bool execute = false;
  bool simulate = false;
  Clock* clock = nullptr;
  desktop::Controller* ctl = nullptr;  // must outlive the factory
  std::string version;                 // the agent's version; kVersion when empty
};

desktop::Factory MakeFactory(FactoryDeps d);

}  // namespace tobrinel::app
