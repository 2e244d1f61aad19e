// The first steps of the agent's start: the single-instance lock, the data and log directories,
// the log. The lock comes first, so that a second agent touches no file of the running one; what
// the lock has to report is kept and written once the log is open, where it would otherwise be
// lost.
#pragma once

#include <functional>
#include <string>

#include "base/appdir.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/instance.h"

namespace tobrinel::app {

// The application id of the single-instance lock and of the window shell's own guard.
inline constexpr const char* kAppId = "com.tobrinel.desktop";

struct StartOptions {
  std::string id = kAppId;
  std::string version;
  std::string server;
  bool console = false;    // also log text lines to standard error
  Clock* clock = nullptr;  // the wall clock when null
};

struct Started {
  instance::Lock lock;
  appdir::Dirs dirs;
  log::Logger log;
  std::function<Error()> close_log;
};

// Takes the lock, makes the directories and opens the log ("desktop", level info), then logs
// "tobrinel desktop starting" with "version" and "server". Fails with the lock's
// instance::ErrOtherSession or instance::ErrAlreadyRunning (nothing else was done then), or with
// the directories' error.
Result<Started> Start(const StartOptions& opts);

}  // namespace tobrinel::app
