// The few operating-system services the base toolkit needs. One implementation file per OS
// (sys_posix.cc, sys_windows.cc), chosen by CMake. Paths are UTF-8 throughout.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tobrinel::sys {

// The local offset from UTC at the given Unix time, in seconds.
int LocalOffsetSeconds(std::int64_t unix_seconds);
// An environment variable; nullopt when unset.
std::optional<std::string> Getenv(const char* name);
// Sets (or, with nullptr, removes) an environment variable of this process.
void Setenv(const char* name, const char* value);
// The OS's per-user configuration directory (Windows: the roaming application data folder;
// elsewhere $XDG_CONFIG_HOME or ~/.config).
Result<std::string> UserConfigDir();
// A per-user directory for runtime files such as locks.
std::string RuntimeDir();

// Creates the directory and its parents; new directories get `mode` where the OS has modes.
Error MkdirAll(const std::string& path, unsigned mode);
// Writes the whole file (created with `mode`, truncated) and flushes it to the disk.
Error WriteFileSync(const std::string& path, std::string_view data, unsigned mode);
// The computer's name.
Result<std::string> Hostname();
// This process's id.
std::uint32_t ProcessID();
// The full path of this process's executable.
Result<std::string> ExecutablePath();
// The name the current user logs on with, as the OS gives it (on Windows "DOMAIN\\user").
Result<std::string> UserName();
// Renames, replacing an existing target.
Error Rename(const std::string& from, const std::string& to);
// Flushes a directory's entries (a rename into it) to the disk. Windows commits renames with the
// rename itself (MoveFileEx with write-through), so there it does nothing.
Error SyncDir(const std::string& dir);

// A file held open so that it stays the file that was checked: while the hold lives, nobody can
// open it for writing, rename it or delete it, and everyone can still read and run it (Windows: no
// write or delete sharing; a file that someone has open for writing cannot be held). POSIX has no
// such sharing rules: there the hold only keeps the file open. Dropping the hold releases it.
class FileHold {
 public:
  virtual ~FileHold() = default;
};
Result<std::unique_ptr<FileHold>> HoldFile(const std::string& path);

// A file time as Unix nanoseconds, from whole seconds and the nanoseconds beyond them. Unix
// nanoseconds in 64 bits reach from 1677 to 2262: a time outside (a file dated 2300, a time of
// zero on Windows, which is 1601) is clamped to the nearest end instead of wrapping round to
// some unrelated date.
inline std::int64_t UnixNanosClamped(std::int64_t sec, std::int64_t nsec) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kBillion = 1000000000;
  if (sec > kMax / kBillion || (sec == kMax / kBillion && nsec > kMax % kBillion)) return kMax;
  if (sec < kMin / kBillion || (sec == kMin / kBillion && nsec < kMin % kBillion)) return kMin;
  return sec * kBillion + nsec;
}
// The same for a Windows file time: 100 ns steps since 1601-01-01.
inline std::int64_t UnixNanosFromFileTime(std::uint64_t ticks) {
  // 11644473600 s lie between 1601 and 1970.
  constexpr std::int64_t kEpochDiff = 11644473600LL;
  const auto t = static_cast<std::int64_t>(ticks / 10000000) - kEpochDiff;
  return UnixNanosClamped(t, static_cast<std::int64_t>(ticks % 10000000) * 100);
}

// A file open for reading that leaves other programs free to read, write, rename and delete it
// meanwhile, as a program that reads the user's files in the background must (Windows: read,
// write and delete sharing; a long path is opened in its "\\?\" form, past MAX_PATH).
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  // Up to `n` bytes; 0 at the end.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Moves to `offset` bytes from the start.
  virtual Error Seek(std::uint64_t offset) = 0;
};
// A missing file gives an error that Is(err, ErrNotExist()) recognises.
Result<std::unique_ptr<ReadFile>> OpenRead(const std::string& path);

// What the agent needs to know of a file to tell whether it changed.
struct FileStat {
  std::int64_t size = 0;
  std::int64_t mod_time_ns = 0;  // last modification, Unix nanoseconds (Windows: 100 ns steps)
  bool regular = false;          // a plain file (not a directory, device or pipe)
  bool directory = false;
};
// The attributes of the file a path names, following symbolic links. A missing file (or a missing
// folder on the way to it) gives an error that Is(err, ErrNotExist()) recognises.
Result<FileStat> StatFile(const std::string& path);

}  // namespace tobrinel::sys
