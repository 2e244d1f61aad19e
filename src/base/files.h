// File helpers with the agent's rules: files that must never be half-written go to "name.tmp"
// first and are renamed over the target; files are owner-only (0600), directories 0700.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tobrinel {

constexpr unsigned kFileMode = 0600;
constexpr unsigned kDirMode = 0700;

// UTF-8 text to a path and back, the same on every OS.
std::filesystem::path ToPath(std::string_view utf8);
std::string FromPath(const std::filesystem::path& p);
// Joins path elements with the OS's separator.
std::string JoinPath(std::string_view a, std::string_view b);

// Writes name.tmp (0600, flushed to disk), renames it over `path` and syncs the directory, so a
// crash leaves either the old file or the new one, whole.
Error WriteFileAtomic(const std::string& path, std::string_view data);
Error MkdirAll(const std::string& path, unsigned mode = kDirMode);
// The whole file; an error when it is larger than max_bytes.
Result<std::string> ReadFileCapped(const std::string& path, std::uint64_t max_bytes);
// The file system error for a missing file is recognisable by identity: "file does not exist".
const Error& ErrNotExist();

}  // namespace tobrinel
