/*
 * Checks how text becomes keystrokes and how shortcut names become virtual-key codes, without
 * touching a desktop. Text goes through TypeStrokes and shortcuts through ParseShortcut, and each
 * returns either a list or an error. The tests therefore assert which of the two they got before
 * reading it, and compare lists in full, order included.
 */
#include "windows-mcp/keys.h"

#include <gtest/gtest.h>

namespace tobrinel::wmcp {
namespace {

// Builds the strokes expected for plain characters. The third field is true for a low surrogate,
// the second half of a pair, so 0xD83D gets false and 0xDC4B gets true.
std::vector<Keystroke> U(std::initializer_list<std::uint16_t> units) {
  std::vector<Keystroke> out;
  for (auto u : units) out.push_back({true, u, u >= 0xDC00 && u <= 0xDFFF});
  return out;
}

TEST(KeysTest, TextBecomesCodeUnitsWithEnterForLineEnds) {
  auto s = TypeStrokes(
      "Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x91\x8B");  // "Grüße 👋"
  ASSERT_TRUE(s) << s.error();
  // U+1F44B less 0x10000 is 0xF44B. Its upper bits, 0x3D, give 0xD83D and its lower ten, 0x4B,
  // give 0xDC4B.
  EXPECT_EQ(*s, U({'G', 'r', 0xFC, 0xDF, 'e', ' ', 0xD83D, 0xDC4B}));

  // "\n", "\r\n" and a lone "\r" are each one Enter; a tab is the Tab key.
  auto lines = TypeStrokes("a\nb\r\nc\rd\te");
  ASSERT_TRUE(lines) << lines.error();
  // With the first field false, the second is a virtual-key code and not a character.
  const Keystroke enter{false, 0x0D, false}, tab{false, 0x09, false};
  const std::vector<Keystroke> want = {{true, 'a', false}, enter, {true, 'b', false}, enter,
                                       {true, 'c', false}, enter, {true, 'd', false}, tab,
                                       {true, 'e', false}};
  EXPECT_EQ(*lines, want);
}

TEST(KeysTest, InvalidUtf8IsRefused) {
  // In order: a sequence cut short, a lead byte without its continuation, an overlong slash, an
  // encoded surrogate, a value above U+10FFFF, and a byte that UTF-8 does not use.
  for (const char* bad :
       {"\xC3", "\xC3(", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    auto s = TypeStrokes(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Text(), "text is not valid UTF-8");
  }
}

TEST(KeysTest, ShortcutsNameVirtualKeys) {
  // Keys stay in the order written, and letters become upper case because those are their
  // virtual-key codes. In "ctrl++" the second plus is the key itself, 0xBB.
  const struct {
    const char* text;
    std::vector<std::uint16_t> keys;
  } ok[] = {
      {"ctrl+shift+s", {0x11, 0x10, 'S'}},
      {"Alt+F4", {0x12, 0x73}},
      {"win+r", {0x5B, 'R'}},
      {" ctrl + c ", {0x11, 'C'}},
      {"ctrl++", {0x11, 0xBB}},
      {"f24", {0x87}},
      {"shift+Tab", {0x10, 0x09}},
      {"ctrl+alt+delete", {0x11, 0x12, 0x2E}},
      {"enter", {0x0D}},
      {"7", {'7'}},
  };
  for (const auto& c : ok) {
    auto keys = ParseShortcut(c.text);
    ASSERT_TRUE(keys) << c.text << ": " << keys.error();
    EXPECT_EQ(*keys, c.keys) << c.text;
  }
  // A trailing plus leaves an empty last name, which is reported as an unknown key, whereas a
  // shortcut of blanks alone has its own error.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"ctrl+foo", "unknown key \"foo\" in shortcut \"ctrl+foo\""},
      {"f25", "unknown key \"f25\" in shortcut \"f25\""},
      {"ctrl+", "unknown key \"\" in shortcut \"ctrl+\""},
      {"  ", "shortcut is empty"},
  };
  for (const auto& c : bad) {
    auto keys = ParseShortcut(c.text);
    ASSERT_FALSE(keys) << c.text;
    EXPECT_EQ(keys.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace tobrinel::wmcp
