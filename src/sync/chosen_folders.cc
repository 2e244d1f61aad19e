/*
 * Keeps the chosen folders in memory and in a JSON file, and holds the text rules that clean and
 * compare paths. Add and Remove clean the given path, change a copy of the list, save it, and only
 * then publish the copy and notify, so memory never runs ahead of the file. file_mu_ covers such a
 * change from start to end and is taken before mu_, which guards only the list itself and is held
 * briefly. The comparisons work on plain text without asking the file system, so they rely on
 * paths already in clean form.
 */
#include "sync/chosen_folders.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.h"

namespace tobrinel::sync {

namespace {

// A list of folders is a few kilobytes; a file far beyond that is not one we wrote.
constexpr std::uint64_t kMaxFileBytes = 1 << 20;

// ASCII only and independent of the locale; the bytes of other UTF-8 letters pass through
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char Separator(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

// The elements after the root, with "." and empty ones dropped and ".." taking the one before
// (never above the root, as the OS does it). Empty optional: an element the notation cannot have.
std::optional<std::vector<std::string_view>> Elements(std::string_view rest, char sep,
                                                      PathStyle style) {
  // The views point into rest, so the caller's string must outlive the result.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // With <=, an empty rest makes one pass and yields an empty element, which is dropped. The loop
  // ends because start moves one past the end after the last element.
  while (start <= rest.size()) {
    std::size_t end = rest.find(sep, start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view e = rest.substr(start, end - start);
    start = end + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." with nothing before it is ignored: "a/../../b" adds a, drops it, skips the second
      // ".." and ends as "b".
      if (!out.empty()) out.pop_back();
      continue;
    }
    // "name:stream" opens a file's data stream, and "C:" inside a path is no folder.
    if (style == PathStyle::kWindows && e.find(':') != std::string_view::npos) return std::nullopt;
    out.push_back(e);
  }
  return out;
}

}  // namespace

// For example, on Windows "c:/data/./old/../new/" gets backslashes, is split into the root "C:\"
// and the rest, keeps the elements "data" and "new", and comes out as "C:\data\new".
Result<std::string> CleanFolder(std::string_view path, PathStyle style) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return Fail(Error("invalid path"));
  }
  const char sep = Separator(style);
  std::string p(path);
  std::string root;
  if (style == PathStyle::kPosix) {
    if (p[0] != '/') return Fail(Error("relative path"));
    if (p.size() > 1 && p[1] == '/') return Fail(Error("network path"));
    root = "/";
    p.erase(0, 1);
  } else {
    // Done before any check, so that "//server/share" and "//?/" are caught by the same tests as
    // their backslash forms.
    std::replace(p.begin(), p.end(), '/', '\\');
    if (p.rfind("\\\\", 0) == 0) {
      // "\\?\" and "\\.\" reach devices and raw volumes; anything else is a share on a server,
      // which Windows would log on to with the user's credentials.
      if (p.size() > 2 && (p[2] == '?' || p[2] == '.')) return Fail(Error("device path"));
      return Fail(Error("network path"));
    }
    if (p.rfind("\\??\\", 0) == 0) return Fail(Error("device path"));
    const bool drive = p.size() >= 2 &&
                       ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                       p[1] == ':';
    // "C:foo" is relative to the drive's current folder, "\foo" to the current drive.
    if (!drive || p.size() == 2 || p[2] != '\\') return Fail(Error("relative path"));
    root = std::string(1, static_cast<char>(p[0] >= 'a' ? p[0] - 'a' + 'A' : p[0])) + ":\\";
    // Removes the drive, colon and separator that root already holds.
    p.erase(0, 3);
  }
  auto elements = Elements(p, sep, style);
  if (!elements) return Fail(Error("invalid path"));
  std::string out = root;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    // root ends in a separator, so one is added only from the second element on. With no elements
    // the result is the root alone, such as "C:\".
    if (i > 0) out += sep;
    out += (*elements)[i];
  }
  return out;
}

bool Within(std::string_view path, std::string_view folder, PathStyle style) {
  if (folder.empty() || path.size() < folder.size()) return false;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    const bool same =
        style == PathStyle::kWindows ? Lower(path[i]) == Lower(folder[i]) : path[i] == folder[i];
    if (!same) return false;
  }
  const char sep = Separator(style);
  // After the common prefix the path must end or continue at a separator: "C:\data2" is not within
  // "C:\data", as its next character is "2". A root ends in its separator already, so "C:\data" is
  // within "C:\". The size test comes first and keeps the last index in range.
  return path.size() == folder.size() || folder.back() == sep || path[folder.size()] == sep;
}

std::string RelativeTo(std::string_view path, std::string_view folder, PathStyle style) {
  // Empty also stands for the folder itself, so a caller who must tell the two apart has to ask
  // Within first.
  if (!Within(path, folder, style)) return std::string();
  std::string rel(path.substr(folder.size()));
  const char sep = Separator(style);
  // "C:\data\a\b" below "C:\data" leaves "\a\b", which loses its first separator. Below a root
  // such as "C:\" there is none left to remove.
  if (!rel.empty() && rel[0] == sep) rel.erase(0, 1);
  std::replace(rel.begin(), rel.end(), sep, '/');
  return rel;
}

bool RelWithin(std::string_view rel, std::string_view dir, PathStyle style) {
  if (rel.size() < dir.size()) return false;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    const bool same =
        style == PathStyle::kWindows ? Lower(rel[i]) == Lower(dir[i]) : rel[i] == dir[i];
    if (!same) return false;
  }
  // An empty dir is the top and holds everything. Otherwise "docs/a" is within "docs" but "docs2"
  // is not.
  return rel.size() == dir.size() || dir.empty() || rel[dir.size()] == '/';
}

ChosenFolders::ChosenFolders(std::string path) : path_(std::move(path)) {}

Error ChosenFolders::Load() {
  std::lock_guard<std::mutex> fl(file_mu_);
  std::vector<std::string> folders;
  // Every failure empties the list, so folders from an unreadable file or an earlier load are not
  // kept in use.
  auto fail = [&](const std::string& why) {
    std::lock_guard<std::mutex> l(mu_);
    folders_.clear();
    return Error("sync: chosen folders: " + path_ + ": " + why);
  };
  auto text = ReadFileCapped(path_, kMaxFileBytes);
  if (!text) {
    if (Is(text.error(), ErrNotExist())) return Error();
    return fail(text.error().Text());
  }
  // With exceptions turned off, bad text gives a discarded value, tested on the next line.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  auto it = j.find("folders");
  if (it == j.end() || !it->is_array()) return fail("\"folders\" is not a list");
  for (const auto& f : *it) {
    if (!f.is_string()) return fail("\"folders\" holds something other than a text");
    auto clean = CleanFolder(f.get<std::string>());
    // A refused entry does not spoil the rest. It stays in the file until the next save writes the
    // list without it.
    if (!clean) continue;
    bool known = std::any_of(folders.begin(), folders.end(), [&](const std::string& g) {
      // Equal length plus Within means the same folder, ignoring ASCII case on Windows. The
      // spelling that comes first is kept.
      return g.size() == clean->size() && Within(g, *clean);
    });
    if (!known) folders.push_back(std::move(*clean));
  }
  std::lock_guard<std::mutex> l(mu_);
  folders_ = std::move(folders);
  return Error();
}

Error ChosenFolders::Add(std::string_view path) {
  auto clean = CleanFolder(path);
  if (!clean)
    return Error("sync: chosen folder " + std::string(path) + ": " + clean.error().Text());
  // Held from reading the list to publishing it. Otherwise two calls could start from the same
  // list and the later save would lose the other's folder.
  std::lock_guard<std::mutex> fl(file_mu_);
  std::vector<std::string> next = List();
  for (const auto& f : next) {
    if (f.size() == clean->size() && Within(f, *clean)) return Error();
  }
  next.push_back(std::move(*clean));
  // Returning here leaves folders_ untouched, so a failed save changes nothing in memory.
  if (Error e = save(next)) return e;
  {
    std::lock_guard<std::mutex> l(mu_);
    folders_ = std::move(next);
  }
  // mu_ is free again, so a receiver that wakes now can call List and sees the new folders.
  changed_.Notify();
  return Error();
}

Error ChosenFolders::Remove(std::string_view path) {
  auto clean = CleanFolder(path);
  // The list holds only clean paths, so one that cannot be cleaned cannot be in it.
  if (!clean) return Error();
  std::lock_guard<std::mutex> fl(file_mu_);
  std::vector<std::string> next = List();
  auto gone = std::remove_if(next.begin(), next.end(), [&](const std::string& f) {
    return f.size() == clean->size() && Within(f, *clean);
  });
  // Nothing matched, so the file is not rewritten and nobody is notified.
  if (gone == next.end()) return Error();
  next.erase(gone, next.end());
  if (Error e = save(next)) return e;
  {
    std::lock_guard<std::mutex> l(mu_);
    folders_ = std::move(next);
  }
  changed_.Notify();
  return Error();
}

std::vector<std::string> ChosenFolders::List() const {
  std::lock_guard<std::mutex> l(mu_);
  return folders_;
}

// Called with file_mu_ held, so two writes never overlap. It does not touch folders_.
Error ChosenFolders::save(const std::vector<std::string>& folders) {
  nlohmann::ordered_json j;
  j["folders"] = folders;
  std::filesystem::path dir = ToPath(path_).parent_path();
  // Empty when path_ is a bare file name; then there is no directory to make.
  if (!dir.empty()) {
    if (Error e = MkdirAll(FromPath(dir), kDirMode)) return Wrap("sync: chosen folders", e);
  }
  // The replace handler writes a replacement character for invalid UTF-8, where dump would
  // otherwise throw.
  return Wrap(
      "sync: chosen folders",
      WriteFileAtomic(path_, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace tobrinel::sync
