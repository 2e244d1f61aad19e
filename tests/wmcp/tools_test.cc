/*
 * Runs a Toolbox against a fake desktop and checks both sides of each tool call: what reaches the
 * desktop and what text or image goes back to the caller. The fake writes each action into `calls`
 * as a short string, so a test empties that log, makes a call and compares the log with the
 * expected lines. Bad arguments and desktop failures are expected as results with is_error set and
 * a text starting with "Error: ", not as exceptions. Tests that need other options build a second
 * Toolbox on the same fake, and so share its log.
 */
#include "windows-mcp/tools.h"

#include <gtest/gtest.h>

#include <regex>

#include "fake_desktop.h"
#include "image/decode.h"

namespace tobrinel::wmcp {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so a failure, screen size or hook set on the
// desktop cannot leak into the next test. The desktop must stay declared before the toolbox,
// because members are built in that order and the toolbox is built from it.
class ToolsTest : public ::testing::Test {
 protected:
  testing::FakeDesktop desktop;
  // An empty list of names offers all the tools, as the first test shows. The 25 ms is the pause
  // between typed characters and comes back in the log as "every 25ms".
  Toolbox tools{desktop, {{}, std::chrono::milliseconds(25)}};
};

TEST_F(ToolsTest, ListsTheSevenToolsWithObjectSchemas) {
  std::vector<std::string> names;
  for (const ToolSpec& t : tools.List()) {
    names.push_back(t.name);
    EXPECT_EQ(t.input_schema["type"], "object") << t.name;
    EXPECT_FALSE(t.description.empty());
  }
  // Comparing whole vectors fixes the order of the tools as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"Snapshot", "Screenshot", "Click", "Type", "Scroll",
                                             "Shortcut", "Move"}));
}

TEST_F(ToolsTest, OffersOnlyTheNamedTools) {
  std::vector<std::string> unknown;
  // The input has stray spaces, empty pieces and the wrong order. Spaces and empty pieces vanish,
  // and the result follows the order of the tool list, so Click comes before Type although Type
  // was named first.
  EXPECT_EQ(OfferedTools(" Type,Click ,Wait,,", &unknown),
            (std::vector<std::string>{"Click", "Type"}));
  EXPECT_EQ(unknown, std::vector<std::string>{"Wait"});

  Toolbox some(desktop, {{"Click"}, {}});
  ASSERT_EQ(some.List().size(), 1u);
  // A tool that exists but is not offered gets the same answer as one that does not exist, and the
  // desktop sees nothing of the call.
  auto r = some.Call("Type", {{"text", "x"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "Error: unknown tool \"Type\"");
  EXPECT_TRUE(desktop.calls.empty());
}

TEST_F(ToolsTest, ArgumentsReachTheDesktopOrFailClearly) {
  // The rows also fix how values are read. 20.6 rounds to 21, and 3.0 passes as a whole number
  // while 1.5 does not. The right edge is outside the desktop, so x = 300 fails on a width of 300.
  // Down and left give negative amounts, and a scroll without further arguments is one notch down.
  const struct {
    const char* tool;
    json args;
    std::string want;  // the desktop call, or the result text of a failure
  } cases[] = {
      {"Click", {{"loc", {10, 20}}}, "click 10,20 left 1"},
      {"Click", {{"loc", {5, 20.6}}, {"button", "right"}, {"clicks", 2}}, "click 5,21 right 2"},
      {"Click",
       {{"loc", {-1, 20}}},
       "Error: position (-1,20) lies outside the desktop (0,0,300,200)"},
      {"Move",
       {{"loc", {300, 0}}},
       "Error: position (300,0) lies outside the desktop (0,0,300,200)"},
      {"Click", {{"loc", {1, 2}}, {"button", "middle"}, {"clicks", 3.0}}, "click 1,2 middle 3"},
      {"Click", {{"loc", {10}}}, "Error: loc must be an array of 2 numbers"},
      {"Click", {{"loc", {1, "2"}}}, "Error: loc[1] must be a number"},
      {"Click", {{"loc", {1, 2}}, {"clicks", 4}}, "Error: clicks must be between 1 and 3"},
      {"Click", {{"loc", {1, 2}}, {"clicks", 1.5}}, "Error: clicks must be a whole number"},
      {"Click",
       {{"loc", {1, 2}}, {"button", "side"}},
       "Error: button must be one of \"left\", \"right\", \"middle\", not \"side\""},
      {"Move", {{"loc", {7, 8}}}, "move 7,8"},
      {"Scroll", {{"loc", {5, 6}}}, "scroll 5,6 v -1"},
      {"Scroll", {{"loc", {5, 6}}, {"direction", "up"}, {"wheel_times", 3}}, "scroll 5,6 v 3"},
      {"Scroll",
       {{"loc", {5, 6}}, {"type", "horizontal"}, {"direction", "left"}, {"wheel_times", 2}},
       "scroll 5,6 h -2"},
      {"Scroll",
       {{"loc", {5, 6}}, {"direction", "left"}},
       "Error: direction must be one of \"up\", \"down\", not \"left\" for vertical scrolling"},
      {"Scroll",
       {{"loc", {5, 6}}, {"wheel_times", 0}},
       "Error: wheel_times must be between 1 and 1000000000"},
      {"Shortcut", {{"shortcut", "ctrl+shift+s"}}, "press 17 16 83"},
      {"Shortcut",
       {{"shortcut", "ctrl+foo"}},
       "Error: unknown key \"foo\" in shortcut \"ctrl+foo\""},
      {"Shortcut", json::object(), "Error: shortcut must be a text"},
      {"Type", {{"text", "hi\n"}}, "type 3 every 25ms"},
      {"Type", {{"text", "\xFF"}}, "Error: text is not valid UTF-8"},
      {"Type", {{"text", 5}}, "Error: text must be a text"},
      {"Move", json::array({1, 2}), "Error: arguments must be an object"},
      {"Wait", json::object(), "Error: unknown tool \"Wait\""},
  };
  for (const auto& c : cases) {
    // One row holds the byte FF, which is not valid UTF-8. With its default error handler dump
    // would throw on it, so bad bytes are replaced in the trace.
    SCOPED_TRACE(std::string(c.tool) + " " +
                 c.args.dump(-1, ' ', false, json::error_handler_t::replace));
    // All rows share one desktop, so the log must be emptied or a row would see the calls of the
    // rows before it.
    desktop.calls.clear();
    auto r = tools.Call(c.tool, c.args);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The prefix decides which of its two meanings `want` has in this row.
    if (c.want.rfind("Error: ", 0) == 0) {
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(r.Text(), c.want);
      // A refused call must not have done part of its work first.
      EXPECT_TRUE(desktop.calls.empty());
    } else {
      EXPECT_FALSE(r.is_error) << r.Text();
      EXPECT_EQ(desktop.calls, std::vector<std::string>{c.want});
    }
  }
}

// Any amount scrolls, and a long scroll or a long text goes out in steps that end when the call is
// cancelled.
TEST_F(ToolsTest, LongScrollsAndTextsGoInStepsThatCanBeCancelled) {
  auto r = tools.Call("Scroll", {{"loc", {5, 6}}, {"direction", "up"}, {"wheel_times", 125}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text(), "Scrolled up 125 notches at (5,6).");
  // 125 notches leave as twelve steps of 10 and a last one of 5, since 12 * 10 + 5 = 125. The
  // result text still names the whole amount.
  std::vector<std::string> want(12, "scroll 5,6 v 10");
  want.push_back("scroll 5,6 v 5");
  EXPECT_EQ(desktop.calls, want);

  Toolbox quick{desktop, {}};  // no pause between characters: typed in chunks
  desktop.calls.clear();
  // 100 characters, the 64th an emoji (two halves, which no chunk splits).
  std::string text = std::string(63, 'a') + "\xF0\x9F\x91\x8B" + std::string(36, 'b');
  r = quick.Call("Type", {{"text", text}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text(), "Typed 100 characters.");
  // The desktop counts UTF-16 units and the result text counts characters. The first step holds 63
  // letters and both halves of the emoji, 65 units. The 36 letters left make 101 units for 100
  // characters.
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"type 65 every 0ms", "type 36 every 0ms"}));

  // Both amounts are far larger than three steps could carry, so a log that stops at three entries
  // can come only from the cancellation.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"Scroll", {{"loc", {5, 6}}, {"wheel_times", 1000000000}}},
           {"Type", {{"text", std::string(1000000, 'x')}}}}) {
    SCOPED_TRACE(tool);
    auto [ctx, cancel] = WithCancel(Context());
    desktop.calls.clear();
    // In C++17 a lambda cannot capture a structured binding directly, so `cancel` is copied into a
    // capture of its own. The hook cancels during the third desktop call.
    desktop.on_call = [&, cancel = cancel] {
      if (desktop.calls.size() == 3) cancel();
    };
    r = quick.Call(tool, args, ctx);
    // The hook is removed so that it cannot fire in later calls.
    desktop.on_call = nullptr;
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.Text(), "Error: context canceled");
    // The call in progress still counts, but no fourth one follows, so the context is looked at
    // between steps.
    EXPECT_EQ(desktop.calls.size(), 3u);
  }
}

// A screenshot too big for one message line is sent smaller (its text still names the size of the
// captured area); one that cannot be made small enough is an error, not a line the agent refuses.
TEST_F(ToolsTest, AScreenshotTooBigForOneMessageIsSentSmaller) {
  desktop.noise = true;
  // The third option limits the bytes of an image. 300 by 200 pixels at four bytes each are 240000
  // bytes before compression. One halving leaves 60000, which is below the limit of 100000.
  Toolbox small{desktop, {{}, {}, 100000}};
  auto r = small.Call("Screenshot", json::object());
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.content[0].text,
            "Screenshot Original Size: (300,200)\nVisible Displays: (0,0,300,200)");
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_LE(r.content[1].data.size(), 100000u);
  // The PNG header names the image's size: 150 by 100 pixels.
  const std::string& png = r.content[1].data;
  // The width and height are read from bytes 16 to 23, so a shorter string has to stop the test
  // here.
  ASSERT_GT(png.size(), 24u);
  // PNG stores its numbers with the highest byte first. Each char goes through unsigned char,
  // because a negative char would otherwise spread its sign bits over the other bytes. The width
  // starts at 16, after the 8-byte signature and the length and type of the first chunk.
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 150u);
  EXPECT_EQ(be32(20), 100u);

  // No PNG fits into 20 bytes, as the signature and the header chunk alone take 33, so shrinking
  // has to end in an error.
  Toolbox tiny{desktop, {{}, {}, 20}};
  r = tiny.Call("Screenshot", json::object());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text().rfind("Error: screenshot of ", 0), 0u) << r.Text();

  // Halving averages each block of up to four pixels.
  platform::Image img{3, 1, {0, 0, 0, 255, 100, 200, 50, 255, 7, 8, 9, 255}};
  // A width of 3 gives one block of two pixels and one of a single pixel, so the result is 2 wide.
  // The first block averages (0,0,0) and (100,200,50) to (50,100,25), and the lone last pixel
  // stays as it is.
  platform::Image half = HalfSize(img);
  EXPECT_EQ(half.width, 2);
  EXPECT_EQ(half.height, 1);
  EXPECT_EQ(half.rgba, (std::vector<std::uint8_t>{50, 100, 25, 255, 7, 8, 9, 255}));
}

// Asked for a longer edge of at most max_edge, the helper sends the shot shrunk and names the
// captured size as the original one; a shot that fits already is sent as it is.
TEST_F(ToolsTest, AScreenshotIsShrunkToTheLongerEdgeItIsAskedFor) {
  // The limit is held as JSON so that rows can pass null, a fraction or a string. A limit of 299
  // gives a height of 200 * 299 / 300 = 199.3, sent as 199. Null counts as no limit, and 300
  // equals the longer edge, so nothing shrinks.
  const struct {
    json max_edge;
    std::string text;
    std::int64_t w, h;  // of the PNG sent; 0: an error
  } cases[] = {
      {150, "Screenshot Original Size: (300,200)\nVisible Displays: (0,0,300,200)", 150, 100},
      {299, "Screenshot Original Size: (300,200)\nVisible Displays: (0,0,300,200)", 299, 199},
      {300, "Screenshot Size: (300,200)\nVisible Displays: (0,0,300,200)", 300, 200},
      {5000, "Screenshot Size: (300,200)\nVisible Displays: (0,0,300,200)", 300, 200},
      {nullptr, "Screenshot Size: (300,200)\nVisible Displays: (0,0,300,200)", 300, 200},
      {0, "Error: max_edge must be between 1 and 2147483647", 0, 0},
      {1.5, "Error: max_edge must be a whole number", 0, 0},
      {"1280", "Error: max_edge must be a whole number", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_edge.dump());
    auto r = tools.Call("Screenshot", {{"max_edge", c.max_edge}});
    EXPECT_EQ(r.content[0].text, c.text);
    if (c.w == 0) {
      EXPECT_TRUE(r.is_error);
      continue;
    }
    // The checks below read the second content item, which an error result need not have.
    ASSERT_FALSE(r.is_error);
    ASSERT_EQ(r.content.size(), 2u);
    auto size = image::CheckPNG(r.content[1].data);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, c.w);
    EXPECT_EQ(size->height, c.h);
  }
}

TEST_F(ToolsTest, ResultTextsNeverRepeatTypedText) {
  auto r = tools.Call("Type", {{"text", "secret \xF0\x9F\x91\x8B"}});
  // Only a count comes back: seven characters of "secret " and one emoji make 8, which the desktop
  // receives as 9 units.
  EXPECT_EQ(r.Text(), "Typed 8 characters.");
  EXPECT_EQ(desktop.typed.size(), 9u);  // the emoji is a surrogate pair
}

TEST_F(ToolsTest, DesktopFailuresAreErrorResults) {
  // The fake keeps failing until the test ends, so all three tools meet the same error. Screenshot
  // and Snapshot also get a `loc` they have no use for, and the desktop's error shows that it does
  // not stop them.
  desktop.fail = Error("send click input: Access is denied");
  for (const char* tool : {"Click", "Screenshot", "Snapshot"}) {
    auto r = tools.Call(tool, {{"loc", {1, 2}}});
    EXPECT_TRUE(r.is_error) << tool;
    EXPECT_EQ(r.Text(), "Error: send click input: Access is denied") << tool;
  }
}

TEST_F(ToolsTest, ScreenshotTextMatchesWhatTheAgentReads) {
  // The second monitor lies left of the first, so the desktop starts at x = -100 and is 300 -
  // (-100) = 400 wide. The second row's region reaches past the corner and is cut to
  // 250,150-300,200, which leaves 50 by 50.
  desktop.screen = {-100, 0, 300, 200};
  desktop.monitors = {{0, 0, 300, 200}, {-100, 0, 0, 150}};
  const struct {
    json args;
    std::string capture, size;
  } cases[] = {
      {json::object(), "capture -100,0-300,200", "(400,200)"},
      {{{"region", {250, 150, 400, 300}}}, "capture 250,150-300,200", "(50,50)"},
      {{{"region", {-100, 0, -90, 5}}}, "capture -100,0--90,5", "(10,5)"},
  };
  // The patterns play the reader of the text. The size may come with or without "Original", and
  // display edges may be negative.
  const std::regex size_re("Screenshot (?:Original )?Size: \\((\\d+),(\\d+)\\)");
  const std::regex display_re("\\((-?\\d+),(-?\\d+),(-?\\d+),(-?\\d+)\\)");
  for (const auto& c : cases) {
    desktop.calls.clear();
    auto r = tools.Call("Screenshot", c.args);
    ASSERT_FALSE(r.is_error) << r.Text();
    EXPECT_EQ(desktop.calls, std::vector<std::string>{c.capture});
    ASSERT_EQ(r.content.size(), 2u);
    EXPECT_EQ(r.content[0].text,
              "Screenshot Size: " + c.size + "\nVisible Displays: (0,0,300,200) (-100,0,0,150)");
    EXPECT_TRUE(std::regex_search(r.content[0].text, size_re));
    // The count starts at "Visible", so that only the display list adds to it. Two monitors must
    // give exactly two matches.
    const std::string displays = r.content[0].text.substr(r.content[0].text.find("Visible"));
    EXPECT_EQ(std::distance(std::sregex_iterator(displays.begin(), displays.end(), display_re),
                            std::sregex_iterator()),
              2);
    EXPECT_EQ(r.content[1].type, "image");
    EXPECT_EQ(r.content[1].mime_type, "image/png");
    // The first byte of a PNG is not a letter, so the comparison starts at the second.
    EXPECT_EQ(r.content[1].data.substr(1, 3), "PNG");
  }
  // The first region is empty because its left and right edges are both 10. The second starts at x
  // = 400, beyond the right edge at 300, so no part of it is left to capture.
  for (const auto& [region, text] : std::vector<std::pair<json, std::string>>{
           {{10, 10, 10, 20}, "Error: region (10,10,10,20) is empty"},
           {{400, 0, 500, 10},
            "Error: region (400,0,500,10) lies outside the desktop (-100,0,300,200)"},
           {{1, 2, 3}, "Error: region must be an array of 4 numbers"}}) {
    auto r = tools.Call("Screenshot", {{"region", region}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.Text(), text);
  }
}

TEST_F(ToolsTest, SnapshotKeepsPositionsOutOfQuotedNames) {
  desktop.state.has_foreground = true;
  // The title holds brackets with numbers and quotation marks. Escaped inside quotes, its "(1,2)"
  // cannot be taken for the position, which stands outside them after "at".
  desktop.state.foreground = {
      "Report (1,2) \"draft\"", "Notepad", "notepad.exe", {10, 20, 410, 320}};
  desktop.state.windows = {desktop.state.foreground,
                           {"Desk", "Progman", "explorer.exe", {0, 0, 300, 200}}};
  desktop.state.elements = {{"OK", "Button", "", {20, 30, 80, 50}}};
  desktop.state.source = "window enumeration";
  auto r = tools.Call("Snapshot", {{"use_vision", false}});
  ASSERT_FALSE(r.is_error) << r.Text();
  // The foreground window is also repeated in the list of open windows.
  EXPECT_EQ(r.Text(),
            "Desktop described through window enumeration.\n"
            "Foreground Window: \"Report (1,2) \\\"draft\\\"\" class \"Notepad\" process "
            "\"notepad.exe\" at (10,20,410,320)\n\n"
            "Open Windows:\n"
            "- \"Report (1,2) \\\"draft\\\"\" class \"Notepad\" process \"notepad.exe\" at "
            "(10,20,410,320)\n"
            "- \"Desk\" class \"Progman\" process \"explorer.exe\" at (0,0,300,200)\n\n"
            "Interactive Elements:\n"
            "- Button \"OK\" at (20,30,80,50)\n");

  auto vision = tools.Call("Snapshot", {{"use_vision", true}});
  ASSERT_EQ(vision.content.size(), 2u);
  EXPECT_EQ(vision.content[1].type, "image");
  // A string is refused rather than read as true.
  EXPECT_TRUE(tools.Call("Snapshot", {{"use_vision", "yes"}}).is_error);
}

}  // namespace
}  // namespace tobrinel::wmcp
