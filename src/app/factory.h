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
#include "update/update.h"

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

// What both agents start from: the platform, with our automation helper from its folder next to
// the executable when `with_helper`, and the HTTP client, which goes through the platform's proxy.
struct Base {
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<net::HttpClient> http;
};
Base MakeBase(const std::string& data_dir, bool with_helper, const std::string& version,
              const log::Logger& logger);

// The updater of both agents: the feed of TOBRINEL_UPDATE_FEED (or the default), updates kept in
// the data directory. Releases are Windows installers: elsewhere updating stays off (no
// installer). `clock` must outlive the updater.
update::Options UpdaterOptions(const std::string& data_dir, const std::string& version,
                               std::shared_ptr<net::HttpClient> http, const log::Logger& logger,
                               Clock& clock);

}  // namespace tobrinel::app
