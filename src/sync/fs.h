// The file-system seam of the syncer: listing directories with the attributes of their entries in
// one pass, opening files for hashing, and the few path operations a scan needs. One backend per
// OS (fs_linux.cc, fs_windows.cc); tests wrap the real one to inject failures.
//
// Paths are UTF-8. Links are never followed below a scope root: a symbolic link, a junction or any
// other name surrogate is reported as a Link and never listed through.
//
// Errors carry the path and the OS's reason; a missing file or directory is recognisable with
// Is(err, ErrNotExist()). A FileSystem is safe to use from several threads; Dir and File objects
// belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tobrinel::sync {

enum class EntryType { File, Dir, Link, Other };

struct EntryInfo {
  EntryType type = EntryType::Other;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, Unix nanoseconds
  // The content is not on this computer (the online-only file of a cloud drive, a file moved to
  // remote storage): reading it would download it. Only Windows marks files so.
  bool online_only = false;
};

struct DirEntry {
  std::string name;
  EntryInfo info;
  // Set when the entry's attributes could not be read. `info.type` is then still right when the
  // listing itself told the type (`typed`), else unknown.
  Error err;
  bool typed = true;
};

// An open directory.
class Dir {
 public:
  virtual ~Dir() = default;
  // Every entry except "." and "..", sorted by the bytes of their names.
  virtual Result<std::vector<DirEntry>> List() = 0;
  // The subdirectory `name`; fails for anything that is not a real directory (links included).
  virtual Result<std::unique_ptr<Dir>> Open(std::string_view name) = 0;
};

// A file open for reading.
class File {
 public:
  virtual ~File() = default;
  // Up to `n` bytes; 0 at the end.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // The attributes of the open file.
  virtual Result<EntryInfo> Stat() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The absolute, cleaned form of `path` in the OS's own notation.
  virtual Result<std::string> Absolute(const std::string& path) = 0;
  // The absolute path of an existing entry with every link (symbolic link, junction, mount
  // point) on the way resolved, in the OS's own notation: where a path really leads. A missing
  // entry: Is(err, ErrNotExist()).
  virtual Result<std::string> Real(const std::string& path) = 0;
  // `rel` ("/"-separated) joined below `root` with the OS's separator.
  virtual std::string Join(const std::string& root, std::string_view rel) = 0;
  // The attributes of `path`, following a link when `follow`.
  virtual Result<EntryInfo> Stat(const std::string& path, bool follow) = 0;
  // Opens the directory at `path`, following links (a scope root may be a link).
  virtual Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) = 0;
  // Opens a file for reading without keeping other programs from writing, renaming or deleting
  // it. A file another program holds locked fails here.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
};

// The longest absolute path (in bytes of UTF-8) that the uploader can open by its name. The walk
// goes folder by folder and gets deeper than that; a file beyond it is reported as skipped.
#ifdef _WIN32
inline constexpr std::size_t kMaxPathBytes = 32767;  // "\\?\" paths, counted in UTF-16 units
#else
inline constexpr std::size_t kMaxPathBytes = 4095;  // PATH_MAX, less its terminating zero
#endif

// The operating system's file system.
std::unique_ptr<FileSystem> NewOSFileSystem();

}  // namespace tobrinel::sync
