/*
 * Checks the rules an action must pass, the texts it is refused with, and the JSON that actions,
 * results and image references become. Rows of the validation table start from a small builder,
 * change the members the row is about and compare the whole error text, which is empty for a valid
 * action. The rule for executable names is tested by samples and then against an RE2 pattern over
 * generated strings. The JSON tests compare dumped text, so key order and left-out members count
 * too.
 */
#include "protocol/actions.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <functional>

namespace tobrinel::protocol {
namespace {

// Passes validation as it stands, though button and clicks keep their defaults, so a refusal in a
// row built on it comes from the member that row changes.
Action Click() {
  Action a;
  a.id = "a1";
  a.kind = "click";
  a.x = 10;
  a.y = 20;
  return a;
}

struct ValidateCase {
  const char* name;
  Action action;
  const char* want;  // "" for valid
};

template <class F>
Action With(Action a, F change) {
  change(a);
  return a;
}

// Sets id and kind alone, so a row without a change shows what the bare kind lacks. Calling an
// empty std::function throws, hence the test before the call.
Action Of(const char* kind, const std::function<void(Action&)>& change = nullptr) {
  Action a;
  a.id = "a1";
  a.kind = kind;
  if (change) change(a);
  return a;
}

// Validate reports one problem, so rows with several faults fix the order of its checks: the id,
// then launch and program outside activate, then the form of program, then the process.
TEST(Validate, FirstProblemInOrderWithExactTexts) {
  auto region = [](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return std::optional<std::array<std::int64_t, 4>>({x0, y0, x1, y1});
  };
  const ValidateCase cases[] = {
      {"missing id wins over everything",
       With(Of("bogus"),
            [](Action& a) {
              // Three faults at once: no id, an unknown kind, and launch outside activate. The
              // missing id wins, and the text then has no id or kind in front.
              a.id.clear();
              a.launch = true;
            }),
       "action: missing id"},
      {"launch on click", With(Click(), [](Action& a) { a.launch = true; }),
       "action a1 (click): launch and program are only valid for activate"},
      {"program on click, before its own form", With(Click(), [](Action& a) { a.program = "XYZ"; }),
       "action a1 (click): launch and program are only valid for activate"},
      {"program in upper case",
       Of("activate",
          [](Action& a) {
            a.process = "x.exe";
            a.program = "0123456789ABCDEF";
          }),
       "action a1 (activate): program must be a pick id (16 hex digits)"},
      {"program of 15 digits",
       Of("activate",
          [](Action& a) {
            a.process = "x.exe";
            a.program = "0123456789abcde";
          }),
       "action a1 (activate): program must be a pick id (16 hex digits)"},
      {"program checked before process", Of("activate", [](Action& a) { a.program = "nothex"; }),
       "action a1 (activate): program must be a pick id (16 hex digits)"},
      {"program in lower case with process",
       Of("activate",
          [](Action& a) {
            a.process = "x.exe";
            a.program = "0123456789abcdef";
          }),
       ""},
      {"program without process", Of("activate", [](Action& a) { a.program = "0123456789abcdef"; }),
       "action a1 (activate): process required"},
      // key
      {"key without combo", Of("key"), "action a1 (key): combo required"},
      {"key repeat 0", Of("key", [](Action& a) { a.combo = "ctrl+s"; }), ""},
      {"key repeat 50",
       Of("key",
          [](Action& a) {
            // 50 is the last value accepted and 51 the first refused. The row above leaves repeat
            // at its default of 0 and passes, although the text speaks of 1..50.
            a.combo = "ctrl+s";
            a.repeat = 50;
          }),
       ""},
      {"key repeat 51",
       Of("key",
          [](Action& a) {
            a.combo = "ctrl+s";
            a.repeat = 51;
          }),
       "action a1 (key): repeat must be 1..50"},
      {"key repeat -1 is unsigned-large",
       Of("key",
          [](Action& a) {
            // As 0 is accepted, a signed test for more than 50 would let -1 through. Read as an
            // unsigned number, -1 is far above 50 and fails like 51.
            a.combo = "ctrl+s";
            a.repeat = -1;
          }),
       "action a1 (key): repeat must be 1..50"},
      // type
      {"type without text", Of("type"), "action a1 (type): text required"},
      {"type", Of("type", [](Action& a) { a.text = "héllo"; }), ""},
      // wait
      {"wait 0", Of("wait"), "action a1 (wait): seconds must be in (0, 60]"},
      {"wait -1", Of("wait", [](Action& a) { a.seconds = -1; }),
       "action a1 (wait): seconds must be in (0, 60]"},
      {"wait 60", Of("wait", [](Action& a) { a.seconds = 60; }), ""},
      {"wait 0.001", Of("wait", [](Action& a) { a.seconds = 0.001; }), ""},
      {"wait 60.001", Of("wait", [](Action& a) { a.seconds = 60.001; }),
       "action a1 (wait): seconds must be in (0, 60]"},
      // zoom
      {"zoom without region", Of("zoom"), "action a1 (zoom): region required"},
      {"zoom x1 == x0", Of("zoom", [&](Action& a) { a.region = region(0, 0, 0, 10); }),
       "action a1 (zoom): region must be [x0, y0, x1, y1] with x1 > x0, y1 > y0"},
      {"zoom y1 < y0", Of("zoom", [&](Action& a) { a.region = region(0, 5, 1, 4); }),
       "action a1 (zoom): region must be [x0, y0, x1, y1] with x1 > x0, y1 > y0"},
      {"zoom negative x0", Of("zoom", [&](Action& a) { a.region = region(-1, 0, 1, 1); }),
       "action a1 (zoom): region must be [x0, y0, x1, y1] with x1 > x0, y1 > y0"},
      {"zoom 1x1", Of("zoom", [&](Action& a) { a.region = region(0, 0, 1, 1); }), ""},
      // click
      {"click without y", With(Click(), [](Action& a) { a.y.reset(); }),
       "action a1 (click): x and y required"},
      {"click at 0,0 is a position",
       With(Click(),
            [](Action& a) {
              // Both coordinates are present with the value 0. The check has to ask whether x and
              // y are set, not whether they are non-zero.
              a.x = 0;
              a.y = 0;
            }),
       ""},
      {"click Left", With(Click(), [](Action& a) { a.button = "Left"; }),
       "action a1 (click): invalid button Left"},
      {"click middle", With(Click(), [](Action& a) { a.button = "middle"; }), ""},
      {"click clicks 3", With(Click(), [](Action& a) { a.clicks = 3; }), ""},
      {"click clicks 4", With(Click(), [](Action& a) { a.clicks = 4; }),
       "action a1 (click): clicks must be 1..3"},
      {"click clicks -1", With(Click(), [](Action& a) { a.clicks = -1; }),
       "action a1 (click): clicks must be 1..3"},
      // scroll
      {"scroll without x",
       Of("scroll",
          [](Action& a) {
            a.y = 1;
            a.direction = "up";
            a.amount = 1;
          }),
       "action a1 (scroll): x and y required"},
      {"scroll without direction",
       Of("scroll",
          [](Action& a) {
            // The direction stays empty and is quoted as it is, so the wanted text ends with a
            // space.
            a.x = a.y = 1;
            a.amount = 1;
          }),
       "action a1 (scroll): invalid direction "},
      {"scroll Up",
       Of("scroll",
          [](Action& a) {
            a.x = a.y = 1;
            a.direction = "Up";
            a.amount = 1;
          }),
       "action a1 (scroll): invalid direction Up"},
      {"scroll without amount",
       Of("scroll",
          [](Action& a) {
            // amount stays at 0 and is refused, as seconds is in the wait rows. For clicks and
            // repeat, 0 passes as not given.
            a.x = a.y = 1;
            a.direction = "down";
          }),
       "action a1 (scroll): amount must be >= 1"},
      {"scroll",
       Of("scroll",
          [](Action& a) {
            a.x = a.y = 1;
            a.direction = "left";
            a.amount = 3;
          }),
       ""},
      // activate
      {"activate without process", Of("activate"), "action a1 (activate): process required"},
      {"activate bad pattern",
       Of("activate",
          [](Action& a) {
            a.process = "x.exe";
            a.title_pattern = "(abc";
          }),
       "action a1 (activate): invalid title_pattern: missing ): (abc"},
      {"activate back-reference is not RE2",
       Of("activate",
          [](Action& a) {
            // RE2 has no back-references, so it reads \1 as a bad escape. The words after "invalid
            // title_pattern: " are RE2's own, and a release that changes them breaks this row.
            a.process = "x.exe";
            a.title_pattern = R"((a)\1)";
          }),
       "action a1 (activate): invalid title_pattern: invalid escape sequence: \\1"},
      {"activate Perl classes and flags",
       Of("activate",
          [](Action& a) {
            a.process = "x.exe";
            a.title_pattern = R"((?i)^\w+ - Editor\s*\d{1,3}$)";
          }),
       ""},
      {"activate launch with a full path",
       Of("activate",
          [](Action& a) {
            // The name rule applies only together with launch: the row further down with a path
            // and no launch is valid.
            a.process = R"(C:\Windows\notepad.exe)";
            a.launch = true;
          }),
       R"(action a1 (activate): launch needs an executable name such as "msedge.exe", not a path)"},
      {"activate launch notepad.exe",
       Of("activate",
          [](Action& a) {
            a.process = "notepad.exe";
            a.launch = true;
          }),
       ""},
      {"activate a path without launch",
       Of("activate", [](Action& a) { a.process = "C:/x/notepad.exe"; }), ""},
      // the rest
      {"snapshot", Of("snapshot"), ""},
      {"screenshot", Of("screenshot"), ""},
      {"kind in capitals", Of("Click"), "action a1 (Click): unknown kind"},
      {"no kind", Of(""), "action a1 (): unknown kind"},
  };
  for (const auto& c : cases) {
    tobrinel::Error err = c.action.Validate();
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

// At least one character must stand before the ending: "..exe" passes with its first dot as that
// character, while ".exe" has none. White space may stand inside a name but not at its start, and
// nothing may follow the ending, so "notepad.exe " fails.
TEST(Validate, ExecutableNames) {
  for (const char* good : {"msedge.exe", "My App.EXE", "notepad.Exe", "a.exe", "..exe", "日本.exe",
                           "x y\tz.exe"}) {
    EXPECT_TRUE(IsExecutableName(good)) << good;
  }
  for (const char* bad :
       {"", ".exe", "notepad", "notepad.exe ", "notepad.exec", R"(C:\notepad.exe)", "C:notepad.exe",
        "dir/notepad.exe", " notepad.exe", "\tnotepad.exe", "note*pad.exe", "note?.exe", "\"q\".exe",
        "<a>.exe", "a|b.exe", "exe"}) {
    EXPECT_FALSE(IsExecutableName(bad)) << bad;
  }
}

TEST(Validate, ExecutableNamesAgreeWithTheServersPattern) {
  // Every string of up to four characters over an alphabet of the interesting ones, and each of
  // them with ".exe" appended, against RE2 with the pattern the server states.
  const RE2 pattern(R"(^[^\\/:*?"<>|\s][^\\/:*?"<>|]*\.[eE][xX][eE]$)");
  // A pattern that did not compile would match nothing, and the comparisons below would then blame
  // IsExecutableName.
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  // The vertical tab is here because RE2's \s leaves it out: "\v.exe" matches the pattern, so
  // IsExecutableName has to accept it, where a test with isspace would refuse it.
  const std::vector<std::string> alphabet = {"a", ".",  " ", "\t", "\v", "\n", "\\", "/", ":", "*",
                                             "?", "\"", "<", ">",  "|",  "e",  "E",  "x", "é"};
  // A std::function, because the body calls itself by name, which a lambda held in an auto
  // variable cannot do.
  std::function<void(const std::string&)> each = [&](const std::string& s) {
    for (const std::string& name : {s, s + ".exe", s + ".EXE"}) {
      ASSERT_EQ(IsExecutableName(name), RE2::FullMatch(name, pattern)) << "\"" << name << "\"";
    }
    // The limit is in bytes, and é takes two in UTF-8: "éé" is not extended further, while "aaa"
    // still gets one more character.
    if (s.size() >= 4) return;
    for (const auto& c : alphabet) each(s + c);
  };
  each("");
}

// The wanted order is not alphabetical, so ToJson must return an object that keeps the order of
// insertion; a plain nlohmann::json sorts its keys.
TEST(ActionJson, EveryFieldInOrderAndEmptyOnesLeftOut) {
  // Mixes members of several kinds. Validate would refuse it for launch on a click, but ToJson
  // writes what is set without checking it.
  Action full;
  full.id = "a1";
  full.kind = "click";
  full.x = 0;
  full.y = -5;
  full.button = "right";
  full.clicks = 2;
  full.modifiers = {"ctrl", "shift"};
  full.text = "t";
  full.combo = "c";
  full.repeat = 3;
  full.direction = "up";
  full.amount = 4;
  full.seconds = 1.5;
  full.region = std::array<std::int64_t, 4>{1, 2, 3, 4};
  full.process = "p.exe";
  full.title_pattern = "^T$";
  full.launch = true;
  full.program = "0123456789abcdef";
  EXPECT_EQ(
      ToJson(full).dump(),
      R"({"id":"a1","kind":"click","x":0,"y":-5,"button":"right","clicks":2,"modifiers":["ctrl","shift"],)"
      R"("text":"t","combo":"c","repeat":3,"direction":"up","amount":4,"seconds":1.5,"region":[1,2,3,4],)"
      R"("process":"p.exe","title_pattern":"^T$","launch":true,"program":"0123456789abcdef"})");
  // Here repeat, clicks and the rest have their defaults and are left out. The x of 0 above is
  // written because it is set.
  EXPECT_EQ(ToJson(Of("snapshot")).dump(), R"({"id":"a1","kind":"snapshot"})");
}

TEST(ResultJson, OkAlwaysWrittenOutputAndImageOnlyWhenPresent) {
  Result r;
  r.id = "a1";
  EXPECT_EQ(ToJson(r).dump(), R"({"id":"a1","ok":false})");
  r.skipped = true;
  r.error = "run stopped";
  EXPECT_EQ(ToJson(r).dump(), R"({"id":"a1","ok":false,"skipped":true,"error":"run stopped"})");
  Result full;
  full.id = "a2";
  full.ok = true;
  full.output = nlohmann::json{{"simulated", true}};
  // Filled by position: if width and height changed places in the struct this would still compile,
  // and the wanted 1280 and 720 would show it.
  full.image = ImageRef{"run:r1:b1:a2:image", 1280, 720, 0.5};
  EXPECT_EQ(
      ToJson(full).dump(),
      R"({"id":"a2","ok":true,"output":{"simulated":true},)"
      R"("image":{"upload_key":"run:r1:b1:a2:image","width":1280,"height":720,"scale":0.5}})");
  // A present but null-free value of any JSON type is kept; even `false` and 0 are outputs.
  full.output = nlohmann::json(0);
  full.image.reset();
  EXPECT_EQ(ToJson(full).dump(), R"({"id":"a2","ok":true,"output":0})");
}

// Unlike an action, an image reference writes its empty and zero members. The scale comes out as
// 0.0 because nlohmann::json gives a whole floating-point number a decimal point.
TEST(ImageRefJson, AllFourAlwaysWritten) {
  EXPECT_EQ(ToJson(ImageRef{}).dump(), R"({"upload_key":"","width":0,"height":0,"scale":0.0})");
}

}  // namespace
}  // namespace tobrinel::protocol
