// Scope patterns come from the server. Compiling and matching any pattern against any path must
// neither crash nor run away, and a pattern without any special character must match itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/filter.h"
#include "sync/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tobrinel::sync;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view path = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  Glob g = Glob::Compile(pattern);
  (void)g.Match(path);
  (void)g.Match(FoldCase(path));
  if (pattern.find_first_of("*?[]{}") == std::string_view::npos && !g.Match(pattern)) {
    std::fprintf(stderr, "literal pattern does not match itself: %.*s\n",
                 static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }

  Filter f = Filter::New({std::string(pattern)}, {std::string(pattern)}, 10);
  (void)f.File(path, 5);
  (void)f.SkipDir(path);
  (void)f.Excluded(path);
  return 0;
}
