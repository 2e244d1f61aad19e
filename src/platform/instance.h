// One agent per user. Acquire takes a per-user lock object that lives as long as the process (the
// OS removes it when the last handle goes, also after a crash).
//
// Windows: a mutex in the namespace shared by all sessions, "Global\\" + id + "-" + user SID. When
// it already exists, the window shell's own session-local single-instance object tells whether the
// running agent is in this Windows session (the shell hands the launch over) or in another one
// (ErrOtherSession). Linux: an exclusive flock on <runtime dir>/<id>.lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace tobrinel::instance {

// "instance: already running in another session of this user"
const Error& ErrOtherSession();
// "instance: already running" (Linux, where there are no sessions to tell apart)
const Error& ErrAlreadyRunning();

class Lock {
 public:
  Lock() = default;
  explicit Lock(std::intptr_t h) : h_(h) {}
  Lock(Lock&& o) noexcept : h_(o.h_) { o.h_ = kNone; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Closes the handle if there is one, once.
  void Release();
  bool Held() const { return h_ != kNone; }

  static constexpr std::intptr_t kNone = -1;

 private:
  std::intptr_t h_ = kNone;
};

Result<Lock> Acquire(const std::string& id, const log::Logger& logger);

// The window shell's session-local single-instance object for `id` ("Local\\" + id on Windows).
// The shell holds it for the life of the process; Acquire only tests whether it can be opened.
std::string SessionLockName(const std::string& id);
// Creates and holds the session-local object (what the window shell does at its start).
Lock HoldSessionLock(const std::string& id);

}  // namespace tobrinel::instance
