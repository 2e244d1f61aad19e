// The folders the person at this PC chose for the sync, remembered in a file of the data
// directory. The server's configuration names the scopes to sync, but a scope is synced only when
// its folder is one of these or lies below one: what the server asks for alone never reaches the
// rest of the disk. The folder picker of the window and the headless agent's command line add
// and remove folders here; the sync loop re-reads the list whenever it changes.
//
// The file ("chosen_folders.json" in the data directory) holds {"folders": [...]}, the folders in
// their clean absolute form, in the order they were chosen. It is written to a ".tmp" file that
// is renamed over it, and is the owner's alone (0600).
//
// The path rules (CleanFolder, Within) are plain text work and know both notations, so that the
// Windows rules are tested on every build.
//
// Thread-safety: every method of ChosenFolders may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace tobrinel::sync {

enum class PathStyle { kWindows, kPosix };
#if defined(_WIN32)
inline constexpr PathStyle kNativeStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::kPosix;
#endif

// The clean form of an absolute local folder path: separators of the notation ("\" on Windows,
// where "/" counts as one too), no empty, "." or ".." elements, no trailing separator except for
// a root ("C:\", "/"), an upper-case drive letter. Refused, with the reason as the error's text:
// "relative path" (also "C:foo" and "\foo", which depend on the current drive or folder),
// "network path" ("\\server\share", "//server/share"), "device path" ("\\?\...", "\\.\...",
// "\??\..."), "invalid path" (an empty path, a ":" inside a Windows name, a NUL).
Result<std::string> CleanFolder(std::string_view path, PathStyle style = kNativeStyle);

// True when the clean path `path` is the clean folder `folder` or lies below it. Windows paths
// are compared without regard to letter case (ASCII letters; other letters must match).
bool Within(std::string_view path, std::string_view folder, PathStyle style = kNativeStyle);

// `path` relative to `folder`, "/"-separated ("" for the folder itself), when Within holds.
std::string RelativeTo(std::string_view path, std::string_view folder,
                       PathStyle style = kNativeStyle);

// True when the "/"-separated relative path `rel` is `dir` or lies below it; without regard to
// ASCII letter case for Windows, as its file systems see names.
bool RelWithin(std::string_view rel, std::string_view dir, PathStyle style = kNativeStyle);

class ChosenFolders {
 public:
  // The file's name in the data directory.
  static constexpr char kFile[] = "chosen_folders.json";

  // A store for the file at `path`; nothing is read yet (the list is empty until Load).
  explicit ChosenFolders(std::string path);
  ChosenFolders(const ChosenFolders&) = delete;
  ChosenFolders& operator=(const ChosenFolders&) = delete;

  // Reads the file. A missing file is an empty list. A file that cannot be read, or whose text
  // is not the format above, leaves the list empty and gives "sync: chosen folders: <path>: ...";
  // the next Add or Remove writes a good file over it. Entries that CleanFolder refuses are left
  // out.
  Error Load();

  // Adds a folder in its clean form, unless it is there already (without regard to case on
  // Windows), and saves the file. Refused: "sync: chosen folder <path>: <reason>" with a reason
  // of CleanFolder. A failed save keeps the list as it was and returns the error.
  Error Add(std::string_view path);
  // Removes every entry equal to the clean form of `path` (without regard to case on Windows)
  // and saves the file; a folder that is not there is no error.
  Error Remove(std::string_view path);
  // The folders, in the order they were chosen.
  std::vector<std::string> List() const;

  // Notified after every change that was saved. Meant for one receiver: the sync loop.
  Signal& Changed() { return changed_; }

  const std::string& path() const { return path_; }

 private:
  Error save(const std::vector<std::string>& folders);

  const std::string path_;
  std::mutex file_mu_;     // one change (read, write the file, publish) at a time
  mutable std::mutex mu_;  // guards folders_
  std::vector<std::string> folders_;
  Signal changed_;
};

}  // namespace tobrinel::sync
