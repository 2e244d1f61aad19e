// Window capture for real under Wine: windows of the test's own, partly covered by another
// program's window (test_window.exe), and the parts that must come out black.
#include "platform/windows/capture_windows.h"

#include <gtest/gtest.h>

#include "base/win.h"
#include "testing/testing.h"
#include "wine_input.h"

namespace tobrinel::platform {
namespace {

using testing::OtherProgram;
using testing::TestWindow;

// Tells whether the process has a top-level window with the visible style. A captureless lambda is
// needed as the callback, so the pid and the answer travel through the LPARAM.
bool VisibleWindowOf(DWORD pid) {
  struct Find {
    DWORD pid;
    bool found = false;
  } f{pid};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        if (owner == f->pid && IsWindowVisible(h)) f->found = true;
        // FALSE ends the enumeration at the first hit. EnumWindows then returns FALSE as well,
        // which is why its result is not looked at.
        return !f->found;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

Rgb PixelAt(const Frame& f, int x, int y) {  // screen coordinates
  // Rows are packed, four bytes a pixel. In a frame at 100,100 that is 400 wide, pixel 150,150
  // starts at (50 * 400 + 50) * 4 = 80200. The point must lie inside the frame's rect, since a
  // negative difference would wrap in the cast.
  const std::size_t i =
      (static_cast<std::size_t>(y - f.rect.y0) * static_cast<std::size_t>(f.image.width) +
       static_cast<std::size_t>(x - f.rect.x0)) *
      4;
  return {f.image.rgba[i], f.image.rgba[i + 1], f.image.rgba[i + 2]};
}

// Every pixel is `inside` where `expect_inside` holds and black elsewhere; alpha is always 255.
::testing::AssertionResult Pixels(const Frame& f, Rgb inside,
                                  const std::function<bool(int, int)>& expect_inside) {
  for (int y = f.rect.y0; y < f.rect.y1; ++y) {
    for (int x = f.rect.x0; x < f.rect.x1; ++x) {
      const std::size_t i =
          (static_cast<std::size_t>(y - f.rect.y0) * static_cast<std::size_t>(f.image.width) +
           static_cast<std::size_t>(x - f.rect.x0)) *
          4;
      if (f.image.rgba[i + 3] != 255)
        return ::testing::AssertionFailure() << "alpha at " << x << "," << y;
      const Rgb want = expect_inside(x, y) ? inside : Rgb{0, 0, 0};
      if (!(PixelAt(f, x, y) == want)) {
        const Rgb got = PixelAt(f, x, y);
        return ::testing::AssertionFailure()
               << "pixel " << x << "," << y << " is " << got.r << "," << got.g << "," << got.b;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Names the process only. One capture then takes in its windows together, as the side by side test
// relies on.
Window Own() {
  Window w;
  w.pid = GetCurrentProcessId();
  return w;
}

TEST(WindowsCaptureTest, AnotherProgramsWindowOverThePartIsLeftOut) {
  TestWindow ours(L"Captured", RECT{100, 100, 500, 400}, RGB(220, 40, 20));
  // The last two numbers are a size: the cover spans 300,200 to 700,500 and so hides the captured
  // window from 300,200 to its corner at 500,400.
  OtherProgram cover(L"--rect 300,200,400,300 --color 0000FF --topmost --title Cover");
  ASSERT_TRUE(cover.started());
  ASSERT_TRUE(testing::WaitFor([&] { return VisibleWindowOf(cover.pid()); }));
  WindowsCapture capture;
  Result<Frame> frame = Fail(Error("not yet"));
  // Painting is asynchronous: wait until both windows show their colours.
  ASSERT_TRUE(testing::WaitFor([&] {
    // Assigned to the outer variable, so the checks below see the very frame that matched, and a
    // timeout can report the last error.
    frame = capture.CaptureWindow(Context(), Own());
    return frame && PixelAt(*frame, 150, 150) == (Rgb{220, 40, 20}) &&
           PixelAt(*frame, 450, 350) == (Rgb{0, 0, 0});
  })) << (frame ? "pixels never matched" : frame.error().Text());
  EXPECT_EQ(frame->rect, (Rect{100, 100, 500, 400}));
  EXPECT_EQ(frame->image.width, 400);
  EXPECT_EQ(frame->image.height, 300);
  EXPECT_TRUE(Pixels(*frame, {220, 40, 20}, [](int x, int y) { return x < 300 || y < 200; }));
}

TEST(WindowsCaptureTest, TwoWindowsSideBySideLeaveTheGapBlack) {
  TestWindow left(L"Left", RECT{50, 60, 250, 260}, RGB(20, 160, 60));
  TestWindow right(L"Right", RECT{350, 100, 550, 300}, RGB(20, 160, 60));
  WindowsCapture capture;
  Result<Frame> frame = Fail(Error("not yet"));
  ASSERT_TRUE(testing::WaitFor([&] {
    // The frame is the box around both windows: the smallest left and top (50, 60) and the largest
    // right and bottom (550, 300).
    frame = capture.CaptureWindow(Context(), Own());
    return frame && frame->rect == (Rect{50, 60, 550, 300}) &&
           PixelAt(*frame, 60, 70) == (Rgb{20, 160, 60}) &&
           PixelAt(*frame, 540, 290) == (Rgb{20, 160, 60});
  })) << (frame ? "frame never matched" : frame.error().Text());
  // Black is expected in more than the gap from 250 to 350: also below the left window (y from
  // 260) and above the right one (y under 100).
  EXPECT_TRUE(Pixels(*frame, {20, 160, 60},
                     [](int x, int y) { return (x < 250 && y < 260) || (x >= 350 && y >= 100); }));
}

TEST(WindowsCaptureTest, NoVisibleWindow) {
  WindowsCapture capture;
  EXPECT_TRUE(Is(capture.CaptureWindow(Context(), Window{}).error(), ErrNoVisibleWindow()));
  OtherProgram hidden(L"--rect 100,100,200,200 --title Hidden");
  ASSERT_TRUE(hidden.started());
  // Without this wait the capture could fail merely because the program has not shown its window
  // yet.
  ASSERT_TRUE(testing::WaitFor([&] { return VisibleWindowOf(hidden.pid()); }));
  HWND h = nullptr;
  ASSERT_TRUE(
      testing::WaitFor([&] { return (h = FindWindowW(L"TobrinelTestWindow", L"Hidden")); }));
  // A minimized window keeps its visible style, so VisibleWindowOf would still find it; the
  // capture must nevertheless count it as not visible.
  ShowWindow(h, SW_MINIMIZE);
  ASSERT_TRUE(testing::WaitFor([&] { return IsIconic(h) != 0; }));
  Window w;
  w.pid = hidden.pid();
  EXPECT_TRUE(Is(capture.CaptureWindow(Context(), w).error(), ErrNoVisibleWindow()));
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // The test opens no window in its own process, so this also shows that cancellation is reported
  // ahead of a missing window.
  EXPECT_TRUE(Is(capture.CaptureWindow(ended, Own()).error(), ErrCanceled()));
}

}  // namespace
}  // namespace tobrinel::platform
