// Which files of a scope are synced: the scope's include and exclude patterns (after the default
// exclusions) and its size limit. Patterns are compiled once when the filter is made; the
// checks only match. Paths are relative to the scope root with "/" separators; case is ignored.
// A Filter is immutable once made and may be used from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/schemas.h"
#include "sync/glob.h"

namespace tobrinel::sync {

// Always excluded, before a scope's own exclusions: Office lock files, temporary files, the
// folder metadata Windows and macOS leave behind, and the recycle bin.
inline constexpr std::string_view kDefaultExcludes[] = {
    "**/~$*",         "**/~*.tmp",    "**/*.tmp",        "**/Thumbs.db",
    "**/desktop.ini", "**/.DS_Store", "**/$RECYCLE.BIN", "**/System Volume Information",
};

class Filter {
 public:
  // Normalises both lists (backslashes to "/", surrounding white space trimmed, empty patterns
  // dropped, lower case) and compiles them. `max_size` <= 0 means no limit.
  static Filter New(const std::vector<std::string>& include,
                    const std::vector<std::string>& exclude, std::int64_t max_size);

  // True when the walk must not enter the directory at `rel`. Include patterns never skip one.
  bool SkipDir(std::string_view rel) const;
  // True when the file at `rel` is to be synced.
  bool File(std::string_view rel, std::int64_t size) const;
  // True when `rel` is excluded itself or lies below a directory that SkipDir keeps out.
  bool Excluded(std::string_view rel) const;
  // True when any ancestor directory of `rel` is kept out by SkipDir.
  bool UnderSkippedDir(std::string_view rel) const;

  std::int64_t max_size() const { return max_size_; }
  const std::vector<std::string>& include() const { return include_text_; }
  const std::vector<std::string>& exclude() const { return exclude_text_; }

 private:
  struct Exclusion {
    Glob glob;
    // For "name/**": the glob of "name" alone, which keeps the directory itself out.
    Glob dir;
  };
  bool excludedFile(const GlobPath& lowered) const;

  std::vector<std::string> include_text_, exclude_text_;
  std::vector<Glob> include_;
  std::vector<Exclusion> exclude_;
  std::int64_t max_size_ = 0;
};

// The filter of a scope: the default exclusions followed by the scope's own, its includes and
// its size limit (none when absent).
Filter ScopeFilter(const api::SyncScope& scope);

}  // namespace tobrinel::sync
