// The few things the scanner tests do that need the OS's own calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tobrinel::sync {

// Holding a file the way an editor holds the document it has open: no other program may open it.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// The lock, or nullptr where the OS has no such locks (Linux), so the test fakes one instead.
std::unique_ptr<FileLock> LockFile(const std::string& path);

// Writes a file at an absolute path of any length, making its folders; false on failure.
// (The standard library stops at MAX_PATH on Windows.)
bool WriteDeepFile(const std::string& path, const std::string& content);

// Dates a file `unix_seconds` after 1970 through the OS's own call (the standard library's
// clocks cannot name every date a file system keeps); false when the file system refuses.
bool SetFileTimeUnix(const std::string& path, std::int64_t unix_seconds);

#ifdef _WIN32
// The 8.3 form of an existing path (every element short where it has a short name); empty
// when it cannot be had.
std::wstring ShortName(const std::string& path);
#endif

}  // namespace tobrinel::sync
