// Key names, the text of key presses with dead keys, and control type names: the tables the
// Windows hooks and inspector rely on, fed with the answers the system's key translation gives.
#include "platform/input_text.h"

#include <gtest/gtest.h>

namespace tobrinel::platform {
namespace {

// A fixed name for the key code wins over the text: 32 with " " is "space", and 48 with "=" is
// still "0". Without one, a single printable character names the key in lower case, so "Ü" gives
// "ü". Two characters or a control character do not count, which leaves "vk_" and the code in hex,
// padded to two digits: 7 gives "vk_07".
TEST(KeyNameTest, FixedNamesThenRules) {
  struct Case {
    std::uint32_t vk;
    std::string text, want;
  };
  const Case cases[] = {
      {8, "", "backspace"},  {13, "\r", "enter"},   {32, " ", "space"},      {46, "", "delete"},
      {160, "", "shift"},    {163, "", "ctrl"},     {165, "", "alt"},        {92, "", "win"},
      {101, "5", "num5"},    {111, "/", "divide"},  {65, "A", "a"},          {90, "", "z"},
      {48, "=", "0"},        {112, "", "f1"},       {124, "", "f13"},        {135, "", "f24"},
      {0xBA, "ü", "ü"},      {0xBA, "Ü", "ü"},      {0xDE, "Ä", "ä"},        {0xBF, "#", "#"},
      {0xE2, "", "vk_e2"},   {0xBA, "ab", "vk_ba"}, {0xBA, "\x03", "vk_ba"}, {7, "", "vk_07"},
      {0x1FF, "", "vk_1ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyName(c.vk, c.text), c.want) << c.vk << " " << c.text;
}

// A pair without an entry gives 0, whether the accent is known but the letter is not listed, or
// the first character is no accent at all. Case matters: ÿ is in the table, its capital is not.
TEST(ComposeDeadTest, TheTable) {
  EXPECT_EQ(ComposeDead(U'\u00B4', U'e'), U'é');
  EXPECT_EQ(ComposeDead(U'\u00B4', U'Y'), U'Ý');
  EXPECT_EQ(ComposeDead(U'`', U'U'), U'Ù');
  EXPECT_EQ(ComposeDead(U'^', U'e'), U'ê');
  EXPECT_EQ(ComposeDead(U'~', U'n'), U'ñ');
  EXPECT_EQ(ComposeDead(U'\u00A8', U'y'), U'ÿ');
  EXPECT_EQ(ComposeDead(U'\u00A8', U'Y'), 0u) << "no capital Ÿ in the table";
  EXPECT_EQ(ComposeDead(U'`', U'y'), 0u);
  EXPECT_EQ(ComposeDead(U'x', U'a'), 0u);
}

// One key press as the system's translation answers it: its return value and its units.
struct Answer {
  // Negative for a dead key, 0 for nothing typed, otherwise the number of units that count.
  int n;
  std::u16string units;
};

// All presses go through the same KeyState in order, since a dead key shows only in the text of a
// later press.
std::vector<std::string> Texts(KeyState& s, const std::vector<Answer>& presses) {
  std::vector<std::string> out;
  for (const auto& p : presses) out.push_back(s.Text(p.n, p.units));
  return out;
}

TEST(KeyStateTest, DeadKeysComposeByTheTable) {
  struct Case {
    const char* name;
    std::vector<Answer> presses;
    std::vector<std::string> want;
  };
  // A dead key gives "" and waits. For "^", "\x03", "o" the control character also gives ""
  // without using it up, so "o" becomes "ô". Where no composition exists the accent is put before
  // the text, as in "´x"; a space gives the accent alone.
  const Case cases[] = {
      {"acute then e", {{-1, u"\u00B4"}, {1, u"e"}}, {"", "é"}},
      {"circumflex then e", {{-1, u"^"}, {1, u"e"}}, {"", "ê"}},
      {"acute then space", {{-1, u"\u00B4"}, {1, u" "}}, {"", "´"}},
      {"acute then x", {{-1, u"\u00B4"}, {1, u"x"}}, {"", "´x"}},
      {"acute then two units", {{-1, u"\u00B4"}, {2, u"ab"}}, {"", "´ab"}},
      {"a control key keeps the dead key", {{-1, u"^"}, {1, u"\x03"}, {1, u"o"}}, {"", "", "ô"}},
      {"nothing typed keeps it too", {{-1, u"~"}, {0, u""}, {1, u"n"}}, {"", "", "ñ"}},
      {"a second dead key replaces the first", {{-1, u"^"}, {-1, u"`"}, {1, u"a"}}, {"", "", "à"}},
      {"the dead key is used once", {{-1, u"^"}, {1, u"a"}, {1, u"a"}}, {"", "â", "a"}},
      {"plain text", {{1, u"A"}, {1, u"@"}, {1, u"\r"}}, {"A", "@", ""}},
      {"a surrogate pair", {{2, u"\U0001F600"}}, {"\U0001F600"}},
      {"a lone surrogate", {{1, u"\xD83D"}}, {""}},
      {"only the counted units", {{1, u"ab"}}, {"a"}},
  };
  for (const auto& c : cases) {
    // A new state for each case, so that a dead key left waiting cannot change the next one.
    KeyState s;
    EXPECT_EQ(Texts(s, c.presses), c.want) << c.name;
  }
}

TEST(KeyStateTest, ModifiersFillTheTranslationTable) {
  KeyState s;
  s.Update(160, true);  // left Shift
  auto t = s.Table();
  EXPECT_EQ(t[16], 0x80);
  EXPECT_EQ(t[160], 0x80);
  EXPECT_EQ(t[17], 0);
  s.Update(160, false);
  // This one press fills four entries: 165 and the general Alt 18, plus left Ctrl 162 and the
  // general Ctrl 17. Its release has to clear the Ctrl entries too, or the check of 17 under left
  // Alt below would fail.
  s.Update(165, true);  // AltGr: Ctrl and right Alt as Windows sees it
  t = s.Table();
  EXPECT_EQ(t[16], 0);
  EXPECT_EQ(t[17], 0x80);
  EXPECT_EQ(t[162], 0x80);
  EXPECT_EQ(t[18], 0x80);
  EXPECT_EQ(t[165], 0x80);
  EXPECT_EQ(t[164], 0);
  s.Update(165, false);
  s.Update(164, true);  // left Alt
  t = s.Table();
  EXPECT_EQ(t[164], 0x80);
  EXPECT_EQ(t[165], 0);
  EXPECT_EQ(t[17], 0);
  s.Update(164, false);
  s.Update(20, true);  // Caps Lock toggles on presses only
  s.Update(20, false);
  // The entry holds just the toggle, not whether the key is down: the second press makes it 0
  // while the key is still held.
  EXPECT_EQ(s.Table()[20], 0x01);
  s.Update(20, true);
  EXPECT_EQ(s.Table()[20], 0);
  s.Update(91, true);
  EXPECT_TRUE(s.win());
}

// The ids run without a gap in meaning only from 50000 to 50040; the neighbours on both sides give
// an empty name, not an error.
TEST(ControlTypeNameTest, TheFortyOneNames) {
  EXPECT_EQ(ControlTypeName(50000), "Button");
  EXPECT_EQ(ControlTypeName(50004), "Edit");
  EXPECT_EQ(ControlTypeName(50020), "Text");
  EXPECT_EQ(ControlTypeName(50032), "Window");
  EXPECT_EQ(ControlTypeName(50040), "AppBar");
  EXPECT_EQ(ControlTypeName(50041), "");
  EXPECT_EQ(ControlTypeName(49999), "");
  EXPECT_EQ(ControlTypeName(0), "");
}

}  // namespace
}  // namespace tobrinel::platform
