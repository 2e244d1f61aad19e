// Scope folders come from the server. Judging any text as a folder path, in either notation, must
// neither crash nor run away; a clean form must be its own clean form, lie within itself, and
// hold the clean form of any path below it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/chosen_folders.h"

namespace {

void Check(bool ok, const char* what, std::string_view in) {
  if (ok) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(in.size()), in.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::sync;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view path = in.substr(0, nl);
  std::string_view below = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  for (PathStyle style : {PathStyle::kWindows, PathStyle::kPosix}) {
    auto clean = CleanFolder(path, style);
    if (!clean) continue;
    auto again = CleanFolder(*clean, style);
    Check(again && *again == *clean, "clean form is not stable", path);
    Check(Within(*clean, *clean, style), "clean form not within itself", path);
    Check(RelativeTo(*clean, *clean, style).empty(), "relative path of itself not empty", path);
    const char sep = style == PathStyle::kWindows ? '\\' : '/';
    std::string joined = *clean;
    if (joined.back() != sep) joined += sep;
    joined += below;
    auto child = CleanFolder(joined, style);
    // ".." may climb out; otherwise what is joined below stays below.
    if (child && below.find("..") == std::string_view::npos) {
      Check(Within(*child, *clean, style), "joined path not within its folder", in);
    }
  }
  return 0;
}
