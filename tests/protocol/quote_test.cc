/*
 * Checks how arbitrary bytes are turned into a double-quoted literal: printable UTF-8 passes
 * through, control characters get short or numeric escapes, and bytes that do not form valid UTF-8
 * are written one by one in hex.
 */
#include "protocol/quote.h"

#include <gtest/gtest.h>

namespace tobrinel::protocol {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  };
  // The input with a nul states its length, 5, because a plain literal would end at the nul and
  // lose the x.
  const Case cases[] = {
      {"", R"("")"},
      {"run.batch", R"("run.batch")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd\ae\bf\fg\vh", R"("a\nb\tc\rd\ae\bf\fg\vh")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"héllo 日本 🙂", "\"héllo 日本 🙂\""},
      {"\xff\xfe bad \xc3", R"("\xff\xfe bad \xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate half
      {"\xc2\x85 \xe2\x80\xa8 \xef\xbb\xbf", R"("\u0085 \u2028 \ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace tobrinel::protocol
