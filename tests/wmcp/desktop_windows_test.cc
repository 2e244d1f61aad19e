// The tools against the real Windows desktop (under Wine in CI): a test window with a button, a
// multi-line edit control, a list, an accelerator and a painted area, driven through the toolbox
// with the system desktop, and checked through the window's own state.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/win.h"
#include "image/png_decode.h"
#include "test_window.h"
#include "testing/testing.h"
#include "windows-mcp/desktop.h"
#include "windows-mcp/tools.h"

namespace tobrinel::wmcp {
namespace {

using nlohmann::json;

using testing::kLeftColour;
using testing::kPainted;
using testing::kRightColour;
using testing::TestWindow;
using testing::Tuple;

// The window is shared by the whole suite, while the desktop and the toolbox are built anew for
// each test. Click and shortcut counts, the edit's text and the list's scroll position therefore
// carry over from one test to the next, so a test compares with a count it read beforehand or
// resets what it depends on.
class DesktopWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrepareProcess();
    window_ = new TestWindow();
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }

  json Loc(POINT p) { return json::array({p.x, p.y}); }
  // ASSERT_FALSE returns from this helper alone, so after a failed call the calling test is marked
  // failed but still runs its next lines.
  void Ok(const char* tool, const json& args) {
    auto r = tools_.Call(tool, args);
    ASSERT_FALSE(r.is_error) << tool << ": " << r.Text();
  }

  static TestWindow* window_;
  std::unique_ptr<Desktop> desktop_ = NewSystemDesktop();
  // Declared after desktop_ because members are initialised in declaration order and this one
  // dereferences that pointer. The empty list offers the full set of tools, and the
  // one-millisecond pause keeps typing quick.
  Toolbox tools_{*desktop_, {{}, std::chrono::milliseconds(1)}};
};
TestWindow* DesktopWindowsTest::window_ = nullptr;

TEST_F(DesktopWindowsTest, MovePutsThePointerOnTheExactPixel) {
  const int x0 = GetSystemMetrics(SM_XVIRTUALSCREEN), y0 = GetSystemMetrics(SM_YVIRTUALSCREEN);
  // The virtual screen spans the monitors together and its origin can be negative. The last pixel
  // is origin plus size minus one: an origin of 0 and a width of 1920 give 1919.
  const int x1 = x0 + GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1;
  const int y1 = y0 + GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1;
  for (POINT p : {POINT{x0, y0}, POINT{x1, y1}, POINT{123, 457}, POINT{x1 / 2, y1 / 3}}) {
    Ok("Move", {{"loc", Loc(p)}});
    POINT at{};
    // Injected input takes effect some time after the call returns, so the position is polled. The
    // lambda leaves the last position it read in at, which the failure message then prints.
    EXPECT_TRUE(tobrinel::testing::WaitFor([&] {
      return GetCursorPos(&at) && at.x == p.x && at.y == p.y;
    })) << "wanted "
        << p.x << "," << p.y << " got " << at.x << "," << at.y;
  }
}

TEST_F(DesktopWindowsTest, ClickRunsTheButtonHandler) {
  // Read before the click because earlier tests may have raised the shared counter.
  const int before = window_->clicks;
  Ok("Click", {{"loc", Loc(window_->Centre(window_->button))}});
  EXPECT_TRUE(tobrinel::testing::WaitFor([&] { return window_->clicks == before + 1; }));
}

TEST_F(DesktopWindowsTest, TypeWritesUnicodeAndLineFeedsIntoTheFocusedEdit) {
  Ok("Click", {{"loc", Loc(window_->Centre(window_->edit))}});
  // Keystrokes go to whichever control has the focus, so typing before the click has been handled
  // could send the first characters elsewhere. The later comparison covers the whole text, so the
  // edit must also start out empty.
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] { return window_->Focus() == window_->edit; }));
  Ok("Type", {{"text",
               "Gr\xC3\xBC\xC3\x9F"
               "e \xF0\x9F\x91\x8B\nzwei"}});
  // The single line feed is typed as Enter, which a multi-line edit stores as a carriage return
  // and a line feed. The emoji takes two wchar_t units here, as wide characters are 16 bits on
  // Windows.
  const std::wstring want = L"Gr\u00FC\u00DFe \U0001F44B\r\nzwei";
  EXPECT_TRUE(tobrinel::testing::WaitFor([&] { return window_->EditText() == want; }))
      << win::Narrow(window_->EditText());
}

TEST_F(DesktopWindowsTest, TypingStopsWhenTheCallIsCancelled) {
  Ok("Click", {{"loc", Loc(window_->Centre(window_->edit))}});
  // Empties the text left by earlier tests. SendMessageW returns after the window's thread has
  // handled the message, so no wait is needed.
  SendMessageW(window_->edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call starts, so the outcome does not depend on timing between threads.
  cancel();
  // With an hour between characters the test can finish in reasonable time only if cancelling
  // breaks off the pause itself.
  Toolbox slow(*desktop_, {{}, std::chrono::hours(1)});
  auto r = slow.Call("Type", {{"text", "abc"}}, ctx);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "Error: " + ErrCanceled().Text());
  // The first character went out before the first pause.
  EXPECT_TRUE(tobrinel::testing::WaitFor([&] { return window_->EditText() == L"a"; }))
      << win::Narrow(window_->EditText());
}

TEST_F(DesktopWindowsTest, ShortcutReachesTheWindowsAccelerator) {
  // Puts the keyboard focus inside the test window, so that the key messages land in the queue of
  // the thread that looks up its accelerators.
  Ok("Click", {{"loc", Loc(window_->Centre(window_->edit))}});
  const int before = window_->shortcuts;
  Ok("Shortcut", {{"shortcut", "ctrl+shift+k"}});
  EXPECT_TRUE(tobrinel::testing::WaitFor([&] { return window_->shortcuts == before + 1; }));
  auto bad = tools_.Call("Shortcut", {{"shortcut", "ctrl+hyper"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.Text(), "Error: unknown key \"hyper\" in shortcut \"ctrl+hyper\"");
}

TEST_F(DesktopWindowsTest, ScrollMovesTheList) {
  const POINT at = window_->Centre(window_->list);
  Ok("Click", {{"loc", Loc(at)}});
  auto top = [&] { return SendMessageW(window_->list, LB_GETTOPINDEX, 0, 0); };
  // The list is expected at its first item, which is also where this test leaves it.
  ASSERT_EQ(top(), 0);
  Ok("Scroll", {{"loc", Loc(at)}, {"direction", "down"}, {"wheel_times", 3}});
  EXPECT_TRUE(tobrinel::testing::WaitFor([&] { return top() > 0; }));
  // Ten notches up against three down overshoot on purpose: the list stops at item 0, so the exact
  // number of rows per notch does not matter.
  Ok("Scroll", {{"loc", Loc(at)}, {"direction", "up"}, {"wheel_times", 10}});
  EXPECT_TRUE(tobrinel::testing::WaitFor([&] { return top() == 0; }));
}

TEST_F(DesktopWindowsTest, ScreenshotOfAPaintedRegionHasItsColours) {
  POINT tl{kPainted.left, kPainted.top}, br{kPainted.right, kPainted.bottom};
  // kPainted is in client coordinates while the tool takes screen coordinates, so both corners are
  // converted. The right and bottom edges are exclusive, which makes the region 60 by 40 pixels.
  ClientToScreen(window_->main, &tl);
  ClientToScreen(window_->main, &br);
  auto r = tools_.Call("Screenshot", {{"region", {tl.x, tl.y, br.x, br.y}}});
  ASSERT_FALSE(r.is_error) << r.Text();
  ASSERT_EQ(r.content.size(), 2u);
  const int w = br.x - tl.x, h = br.y - tl.y;
  // Compares the first line alone. Were there no line feed, find would return npos and substr
  // would yield the whole text.
  EXPECT_EQ(r.content[0].text.substr(0, r.content[0].text.find('\n')),
            "Screenshot Size: " + Tuple({w, h}));
  auto img = image::testing::DecodePNG(r.content[1].data);
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->width, w);
  ASSERT_EQ(img->height, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // With a width of 60 the colours change at x = 30: columns 0 to 29 are the left colour and
      // 30 to 59 the right one.
      const COLORREF want = x < w / 2 ? kLeftColour : kRightColour;
      // Rows are packed without padding, four bytes to a pixel. For x = 5, y = 2 and w = 60 the
      // offset is (120 + 5) * 4 = 500.
      const std::uint8_t* p = &img->rgba[(static_cast<size_t>(y) * w + x) * 4];
      ASSERT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                (std::vector<int>{GetRValue(want), GetGValue(want), GetBValue(want), 255}))
          << "at " << x << "," << y;
    }
  }

  // The whole desktop: its size and every monitor.
  auto full = tools_.Call("Screenshot", json::object());
  ASSERT_FALSE(full.is_error) << full.Text();
  const int sw = GetSystemMetrics(SM_CXVIRTUALSCREEN), sh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  EXPECT_EQ(full.content[0].text.substr(0, full.content[0].text.find('\n')),
            "Screenshot Size: " + Tuple({sw, sh}));
  EXPECT_NE(full.content[0].text.find("\nVisible Displays: ("), std::string::npos);
}

TEST_F(DesktopWindowsTest, SnapshotListsTheWindowAndItsControls) {
  // The desktop is asked directly first, to check the structured state, and then through the
  // Snapshot tool, to check how that state is written as text.
  auto state = desktop_->Describe();
  ASSERT_TRUE(state) << state.error();
  const RECT wr = window_->ScreenRect(window_->main), br = window_->ScreenRect(window_->button);
  const platform::Rect want{wr.left, wr.top, wr.right, wr.bottom};
  bool listed = false;
  for (const Node& n : state->windows)
    listed = listed || (n.name == "wmcp test window" && n.rect == want);
  EXPECT_TRUE(listed);
  // Fatal, because the next line reads the foreground entry, which has meaning only when this flag
  // is set.
  ASSERT_TRUE(state->has_foreground);
  EXPECT_EQ(state->foreground.name, "wmcp test window");
  auto r = tools_.Call("Snapshot", {{"use_vision", false}});
  ASSERT_FALSE(r.is_error) << r.Text();
  const std::string box = Tuple({wr.left, wr.top, wr.right, wr.bottom});
  EXPECT_NE(r.Text().find("Foreground Window: \"wmcp test window\" class \"WmcpTestWindow\""),
            std::string::npos)
      << r.Text();
  EXPECT_NE(r.Text().find(box), std::string::npos) << r.Text();
  // Expects the rectangle in screen coordinates, as GetWindowRect reports it, and not relative to
  // the parent window.
  const std::string button =
      "- Button \"Press me\" at " + Tuple({br.left, br.top, br.right, br.bottom});
  EXPECT_NE(r.Text().find(button), std::string::npos) << r.Text();
  // The edit's content is never its name: it may be a password.
  EXPECT_NE(r.Text().find("- Edit \"\" at ("), std::string::npos) << r.Text();
}

}  // namespace
}  // namespace tobrinel::wmcp
