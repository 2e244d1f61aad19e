// The platform seam itself: ToolResult::Text, the shared errors, and the bundle this build makes.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/http.h"
#include "platform/system.h"
#include "testing/platform_fakes.h"
#include "testing/testing.h"

namespace tobrinel::platform {
namespace {

// The newline goes between text items, and an image between them adds nothing: a, image, b gives
// "a\nb". An empty text item still counts, so "" and "b" give "\nb".
TEST(ToolResultTest, TextJoinsTextItemsOnly) {
  Content a{"text", "a", "", ""};
  Content img{"image", "", "\x89PNG", "image/png"};
  Content b{"text", "b", "", ""};
  struct Case {
    std::vector<Content> items;
    std::string want;
  } cases[] = {
      {{a, img, b}, "a\nb"},
      {{img, img}, ""},
      {{}, ""},
      {{Content{"text", "", "", ""}, b}, "\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ((ToolResult{c.items, false}.Text()), c.want);
}

TEST(PlatformErrorsTest, TextsAndIdentityThroughWrapping) {
  EXPECT_EQ(ErrUnsupported().Text(), "unsupported operation");
  EXPECT_EQ(ErrNotFound().Text(), "platform: not found");
  EXPECT_EQ(ErrRequiresElevation().Text(), "platform: program requires elevation");
  // Wrap puts its text and ": " in front of the inner error's text and keeps the inner error's
  // identity for Is.
  Error launch = Error::Wrap("launch notepad.exe", ErrNotFound());
  EXPECT_EQ(launch.Text(), "launch notepad.exe: platform: not found");
  // ErrNotFound sits two layers deep here, under "executor" and "launch notepad.exe".
  EXPECT_TRUE(Is(Error::Wrap("executor", launch), ErrNotFound()));
  EXPECT_FALSE(Is(launch, ErrRequiresElevation()));
}

TEST(SystemPlatformTest, WithoutHelperEveryHelperCallAndTheHooksAreUnsupported) {
  testing::TempDir dir;
  auto p = New({WithDataDir(dir.path())});
  EXPECT_EQ(OSName(), TOBRINEL_TEST_OS);

  auto helper = p->Helper();
  EXPECT_TRUE(Is(helper->Start(Context()), ErrUnsupported()));
  auto call = helper->Call(Context(), "State-Tool", ToolArgs::object());
  ASSERT_FALSE(call);
  EXPECT_TRUE(Is(call.error(), ErrUnsupported()));
  // Close succeeds although Start failed, and so does Stop on the hooks below; a shutdown path
  // need not remember what was started.
  EXPECT_FALSE(helper->Close());

  // A real queue, so that the refusal cannot come from a missing sink.
  auto sink = std::make_shared<Queue<InputEvent>>(4);
  EXPECT_TRUE(Is(p->Hooks()->Start(Context(), sink), ErrUnsupported()));
  EXPECT_FALSE(p->Hooks()->Stop());

  // Services are made once: every getter hands out the same one.
  EXPECT_EQ(p->Keyring(), p->Keyring());
  EXPECT_EQ(p->Desktop(), p->Desktop());

  // The system proxy never sends loopback traffic through a proxy.
  net::Request req;
  req.url = "http://127.0.0.1:8787/v1/device/config/";
  auto proxy = p->Proxy()->ForRequest(Context(), req);
  ASSERT_TRUE(proxy) << proxy.error();
  // Success with an empty optional means a direct connection; a failed lookup would have been
  // caught by the assertion above.
  EXPECT_FALSE(proxy->has_value());
}

TEST(SystemPlatformTest, DesktopAnswersTheEndedContextFirst) {
  auto p = New();
  auto [ctx, cancel] = WithCancel(Context());
  // The context ends before the calls are made. On Linux this also shows the order of the checks:
  // ErrCanceled comes back even where a live context would get ErrUnsupported.
  cancel();
  EXPECT_TRUE(Is(p->Desktop()->Launch(ctx, LaunchSpec{}), ErrCanceled()));
  auto frame = NewCapture()->CaptureWindow(ctx, Window{});
  ASSERT_FALSE(frame);
  EXPECT_TRUE(Is(frame.error(), ErrCanceled()));
  if (std::string_view(TOBRINEL_TEST_OS) == "linux") {
    // Linux has no desktop to drive and no session to watch.
    EXPECT_TRUE(Is(p->Desktop()->Activate(Context(), Window{}), ErrUnsupported()));
    EXPECT_TRUE(Is(NewSession()->Watch(Context(), nullptr), ErrUnsupported()));
  }
}

TEST(SystemPlatformTest, WithHelperReplacesTheStub) {
  auto fake = std::make_shared<testing::FakeHelper>();
  platform::ToolResult shot;
  shot.content.push_back(Content{"text", "ok", "", ""});
  fake->SetResult("Click-Tool", shot);
  auto p = New({WithHelper(fake)});
  ASSERT_EQ(p->Helper(), fake);
  // The same call gave ErrUnsupported without WithHelper; now it reaches the fake.
  ASSERT_FALSE(p->Helper()->Start(Context()));
  auto r = p->Helper()->Call(Context(), "Click-Tool", ToolArgs{{"loc", {10, 20}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Text(), "ok");
  ASSERT_EQ(fake->Calls().size(), 1u);
  // The arguments arrive as structured JSON: the second element of "loc" is still the number 20.
  EXPECT_EQ(fake->Calls()[0].args["loc"][1], 20);
}

TEST(FakeDesktopTest, WindowAtTakesTheTopmostWindowUnderThePoint) {
  testing::FakeDesktop d;
  // Both windows contain the point (150, 150), so the first lookup depends on which one is on top.
  Window top{"Editor", "Notepad", "notepad.exe", "", 7, 1, Rect{100, 100, 300, 300}, false};
  Window below{"Desktop", "Progman", "explorer.exe", "", 3, 2, Rect{0, 0, 1920, 1080}, false};
  d.SetWindows({top, below});
  EXPECT_EQ(*d.WindowAt(Context(), 150, 150), top);
  // x = 300 is just outside the editor, which covers 100 to 299, so the lookup falls through to
  // the desktop window.
  EXPECT_EQ(*d.WindowAt(Context(), 300, 150), below);  // right edge is exclusive
  EXPECT_TRUE(Is(d.WindowAt(Context(), -5, 0).error(), ErrNotFound()));
  ASSERT_FALSE(d.Activate(Context(), below));
  EXPECT_EQ(*d.Foreground(Context()), below);
}

TEST(FakeKeyringTest, HangsUntilReleasedAndFailsWhenTold) {
  testing::FakeKeyring kr;
  kr.Hang();
  std::thread writer([&] { EXPECT_FALSE(kr.Set("k", "v")); });
  // Waits until the writer is really held inside Set. Without this, the empty store below could
  // just mean that the thread had not run yet.
  ASSERT_TRUE(testing::WaitFor([&] { return kr.Blocked() == 1; }));
  EXPECT_TRUE(kr.Entries().empty());
  kr.Release();
  // Only after the join is it certain that the released Set has stored its value.
  writer.join();
  EXPECT_EQ(*kr.Get("k"), "v");
  Error broken("CredReadW: broken");
  kr.FailWith(broken);
  EXPECT_TRUE(kr.Get("k").error().SameAs(broken));
}

}  // namespace
}  // namespace tobrinel::platform
