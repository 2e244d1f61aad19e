#include "base/text.h"

#include <gtest/gtest.h>

namespace tobrinel {
namespace {

TEST(Text, ExcerptCutsLongTextsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", 5, "short"},
      {"abcdef", 3, "abc \u2026 (6 bytes)"},
      // "ä" is two bytes; a cut in its middle keeps it out whole.
      {"a\u00e4b", 2, "a \u2026 (4 bytes)"},
      {std::string(1 << 20, 'x'), 4, "xxxx \u2026 (1048576 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.text, c.max), c.want) << c.text.size();
}

}  // namespace
}  // namespace tobrinel
