// The device configuration the server grants this device, held in memory and cached in
// "config.json" in the data directory, so that the last known configuration is in force while the
// server cannot be reached.
//
// The Manager is made per engine session with the session's REST client. The engine loads the
// cache first (LoadCache) and refreshes afterwards (Refresh, a conditional GET by entity tag).
//
// Thread-safety: every method may be called from any thread. Current takes a shared lock;
// LoadCache, Refresh and Clear take the exclusive lock only to replace the configuration: the
// network request and the file work happen outside it (file work is serialised by a lock of its
// own, so two refreshes never write the cache at once).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/schemas.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tobrinel::config {

// The configuration as held and cached: the entity tag of the answer it came from, and every
// field of the server's DeviceConfig. HeartbeatInterval() (0 or less: 30 s) comes with them.
struct Config : api::DeviceConfig {
  std::string etag;  // "" when the server sent none
};

// The cache file's text: one object, indented by two spaces, with the keys "etag",
// "capabilities", "device_id", "device_name", "execute", "heartbeat_interval_seconds",
// "onboarding", "record", "sync" in that order ("execute", "onboarding", "record" and "sync" are
// left out when absent).
std::string ToJSON(const Config& c);
Result<Config> FromJSON(std::string_view text);

class Manager {
 public:
  // The name of the cache file in the data directory.
  static constexpr char kCacheFile[] = "config.json";
  // The time limit of one refresh.
  static constexpr Duration kRefreshTimeout = std::chrono::seconds(30);

  // `api` carries the device token; `cache_path` is the full path of the cache file; the clock
  // times the refresh limit and must outlive the manager.
  Manager(api::ClientWithResponses api, std::string cache_path, Clock& clock);

  // Reads the cache file into the current configuration. A missing file is no error (nothing
  // changes); another read error is returned; text that does not decode gives "config: corrupt
  // cache: ..." and leaves the current configuration as it was.
  Error LoadCache();
  // A copy of the current configuration (empty until loaded or refreshed).
  Config Current() const;
  // Asks the server, sending the current entity tag in "If-None-Match" when there is one.
  // 304: false, nothing changes. 200: the answer (with its "ETag" header, "" when missing) is
  // written to the cache file and becomes current; true (every 200 counts as a change). A failed
  // write returns its error and keeps the old configuration. A 401 gives the api::AuthError,
  // other statuses the transport error, a failure to reach the server "config: ...".
  Result<bool> Refresh(const Context& ctx);
  // Empties the current configuration and deletes the cache file (a missing one is no error).
  Error Clear();

 private:
  Error Save(const Config& c);

  api::ClientWithResponses api_;
  const std::string cache_;
  Clock& clock_;
  mutable std::shared_mutex mu_;  // guards cur_
  Config cur_;
  std::mutex file_mu_;  // serialises the cache file's writers
};

}  // namespace tobrinel::config
