/*
 * Decides which files of a scope are synced, by exclude patterns, include patterns and a size
 * limit. New folds the patterns' case and compiles them, and each query folds its path the same
 * way, so matching ignores case. SkipDir answers for a directory, File for one file, and Excluded
 * for a path whose parent directories have not been checked.
 */
#include "sync/filter.h"

namespace tobrinel::sync {

namespace {

std::vector<std::string> Normalise(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (std::string p : patterns) {
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    const char* ws = " \t\r\n\v\f";
    std::size_t b = p.find_first_not_of(ws);
    if (b == std::string::npos) continue;
    std::size_t e = p.find_last_not_of(ws);
    out.push_back(FoldCase(std::string_view(p).substr(b, e - b + 1)));
  }
  return out;
}

// A pattern without "/" names an element at any depth.
Glob CompilePattern(std::string_view p) {
  if (p.find('/') == std::string_view::npos) return Glob::Compile("**/" + std::string(p));
  return Glob::Compile(p);
}

}  // namespace

Filter Filter::New(const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                   std::int64_t max_size) {
  Filter f;
  f.include_text_ = Normalise(include);
  f.exclude_text_ = Normalise(exclude);
  f.max_size_ = max_size;
  for (const auto& p : f.include_text_) f.include_.push_back(CompilePattern(p));
  for (const auto& p : f.exclude_text_) {
    Exclusion x{CompilePattern(p), Glob()};
    if (p.size() > 2 && p.ends_with("/**")) x.dir = CompilePattern(p.substr(0, p.size() - 3));
    f.exclude_.push_back(std::move(x));
  }
  return f;
}

bool Filter::SkipDir(std::string_view rel) const {
  std::string lower = FoldCase(rel);
  GlobPath path(lower);
  GlobPath with_slash(lower + "/");
  for (const auto& x : exclude_) {
    if (x.glob.Match(path) || x.glob.Match(with_slash) || x.dir.Match(path)) return true;
  }
  return false;
}

bool Filter::excludedFile(const GlobPath& lowered) const {
  for (const auto& x : exclude_) {
    if (x.glob.Match(lowered)) return true;
  }
  return false;
}

bool Filter::File(std::string_view rel, std::int64_t size) const {
  // Zero or less means no limit; a file of exactly the limit passes.
  if (max_size_ > 0 && size > max_size_) return false;
  GlobPath path(FoldCase(rel));
  // Tested before the includes, so an exclusion wins when both match.
  if (excludedFile(path)) return false;
  // No include patterns, or only blank ones, let in every file not excluded.
  if (include_.empty()) return true;
  for (const auto& g : include_) {
    if (g.Match(path)) return true;
  }
  return false;
}

bool Filter::UnderSkippedDir(std::string_view rel) const {
  // Walks up from the nearest parent: "a/b/c.txt" tests "a/b", then "a". The slash > 0 test keeps
  // slash - 1 from wrapping round.
  for (std::size_t slash = rel.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = rel.rfind('/', slash - 1)) {
    if (SkipDir(rel.substr(0, slash))) return true;
  }
  return false;
}

bool Filter::Excluded(std::string_view rel) const {
  return excludedFile(GlobPath(FoldCase(rel))) || UnderSkippedDir(rel);
}

Filter ScopeFilter(const api::SyncScope& scope) {
  std::vector<std::string> exclude(std::begin(kDefaultExcludes), std::end(kDefaultExcludes));
  // The scope's excludes are added to the defaults, so a scope cannot take a default away.
  if (scope.exclude) exclude.insert(exclude.end(), scope.exclude->begin(), scope.exclude->end());
  return Filter::New(scope.include.value_or(std::vector<std::string>{}), exclude,
                     scope.max_file_size.value_or(0));
}

}  // namespace tobrinel::sync
