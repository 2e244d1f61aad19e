// One agent per user. Acquire takes a per-user lock object that lives as long as the process (the
// OS removes it when the last handle goes, also after a crash).
//
// Windows: a mutex in the namespace shared by all sessions, "Global\\" + id + "-" + user SID, and
// beside it a session-local marker of the agent itself ("Local\\" + id + "-agent"). When the mutex
// already exists, the running agent is in this Windows session if the window shell's own
// single-instance object is here (the shell hands the launch over) or, for an agent without a
// window shell, if its marker is here (ErrAlreadyRunning); else it runs in another session
// (ErrOtherSession). Linux: an exclusive flock on <data dir>/<id>.lock, in the user's own data
// directory that the lock guards (ErrAlreadyRunning).
//
// Acquire logs why it runs without the lock; start-up gives it a logger that keeps the records
// until the log file is open.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace tobrinel::instance {

// "instance: already running in another session of this user"
const Error& ErrOtherSession();
// "instance: already running": the agent runs in this session and there is no window shell to
// hand the launch to (Linux, or a Windows agent without its window shell).
const Error& ErrAlreadyRunning();

class Lock {
 public:
  Lock() = default;
  // `session` is the Windows agent's session-local marker, held beside the per-user object.
  explicit Lock(std::intptr_t h, std::intptr_t session = kNone) : h_(h), session_(session) {}
  Lock(Lock&& o) noexcept : h_(o.h_), session_(o.session_) { o.h_ = o.session_ = kNone; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Closes the handles if there are any, once.
  void Release();
  bool Held() const { return h_ != kNone; }

  static constexpr std::intptr_t kNone = -1;

 private:
  std::intptr_t h_ = kNone;
  std::intptr_t session_ = kNone;
};

Result<Lock> Acquire(const std::string& id, const log::Logger& logger);

// The per-user lock object's name: "Global\\" + id + "-" + user SID on Windows, the lock file's
// path on Linux (the data directory is created on the way).
Result<std::string> UserLockName(const std::string& id);

// The window shell's session-local single-instance object for `id` ("Local\\" + id on Windows).
// The shell holds it for the life of the process; Acquire only tests whether it can be opened.
std::string SessionLockName(const std::string& id);
// Creates and holds the session-local object (what the window shell does at its start).
Lock HoldSessionLock(const std::string& id);

}  // namespace tobrinel::instance
