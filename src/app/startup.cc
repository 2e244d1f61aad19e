#include "app/startup.h"

#include "base/logfile.h"

namespace tobrinel::app {

Result<Started> Start(const StartOptions& opts) {
  log::Buffer early;
  auto lock = instance::Acquire(opts.id, early.logger());
  if (!lock) return Fail(lock.error());
  Started s;
  s.lock = std::move(*lock);
  s.dirs = appdir::Desktop();
  if (s.dirs.err) return Fail(s.dirs.err);
  auto [logger, close] =
      log::New(s.dirs.logs, "desktop", log::Level::Info, opts.console, opts.clock);
  s.log = logger;
  s.close_log = close;
  early.Replay(s.log);
  s.log.Info("tobrinel desktop starting", {{"version", opts.version}, {"server", opts.server}});
  return s;
}

}  // namespace tobrinel::app
