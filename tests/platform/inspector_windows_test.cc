// The element inspector: its logic with a fake element source (Wine 8 has no UI Automation
// object, so UI Automation itself cannot be asked here), and under Wine for real what Wine does
// answer: the classic focus of test_window.exe's password edit, and a clean failure at a point.
#include "platform/windows/inspector_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/select.h"
#include "testing/testing.h"
#include "wine_input.h"

namespace tobrinel::platform {
namespace {

// Both conditions must hold: bit 0x20 in the style and an edit class, which may also be a longer
// name containing EDIT. Other style bits such as 0x80 make no difference, and 0 in place of a
// window is answered with false.
TEST(PasswordEditTest, ClassAndStyle) {
  EXPECT_TRUE(IsPasswordEditClass("Edit", 0x20));
  EXPECT_TRUE(IsPasswordEditClass("WindowsForms10.EDIT.app.0", 0x20 | 0x80));
  EXPECT_FALSE(IsPasswordEditClass("Edit", 0x80));
  EXPECT_FALSE(IsPasswordEditClass("Button", 0x20));
  EXPECT_FALSE(IsPasswordEdit(0));
}

// Wine has no UI Automation object, so the logic around it is tested with a fake source.
class FakeSource final : public ElementSource {
 public:
  // The inspector owns the source, so the answers and counters live here, where the test can still
  // read them after the inspector is gone. The counters and hold are atomic because they are used
  // while a request runs on another thread; the plain members must be set before the first
  // request.
  struct Shared {
    std::atomic<int> opens{0}, closes{0}, asks{0};
    Error open_err;
    std::optional<Element> focused, at;
    std::atomic<Event*> hold{nullptr};  // when set, At waits for it
  };
  explicit FakeSource(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Error Open() override {
    s_->opens++;
    return s_->open_err;
  }
  // The error is wrapped, so callers have to recognise it with Is.
  Result<Element> Focused() override {
    s_->asks++;
    if (s_->focused) return *s_->focused;
    return Fail(Wrap("none", ErrNotFound()));
  }
  Result<Element> At(int x, int y) override {
    // Counted before the wait, so a test can tell that a request has got this far. The wait uses a
    // context of its own: cancelling the caller's does not end it, only the event does.
    s_->asks++;
    if (Event* h = s_->hold.load()) (void)Wait(Context(), *h);
    if (!s_->at) return Fail(Wrap("none", ErrNotFound()));
    Element e = *s_->at;
    // The rectangle is made from the point asked for, so an answer shows which request it belongs
    // to.
    e.rect = Rect{x, y, x + 1, y + 1};
    return e;
  }
  void Close() override { s_->closes++; }

 private:
  std::shared_ptr<Shared> s_;
};

Element Named(std::string name, bool password = false) {
  Element e;
  e.name = std::move(name);
  e.is_password = password;
  return e;
}

TEST(InspectorLogicTest, UnavailableOnceMeansUnavailableForEveryRequest) {
  auto s = std::make_shared<FakeSource::Shared>();
  s->open_err = ErrUiaUnavailable();
  {
    // The failed Open is remembered: the second request gets the same error without another Open,
    // and neither gets as far as asking the source.
    WindowsInspector in(std::make_unique<FakeSource>(s),
                        [] { return Result<Element>(Fail(ErrNotFound())); });
    EXPECT_TRUE(Is(in.ElementAt(Context(), 1, 2).error(), ErrUiaUnavailable()));
    EXPECT_TRUE(Is(in.ElementAt(Context(), 1, 2).error(), ErrUiaUnavailable()));
    EXPECT_EQ(s->opens, 1) << "no retry";
    EXPECT_EQ(s->asks, 0);
  }
  // The inspector has been destroyed by now; its source is closed once even though Open failed.
  EXPECT_EQ(s->closes, 1);
}

TEST(InspectorLogicTest, FocusedElementJoinsUiAutomationAndTheClassicFocus) {
  struct Case {
    const char* name;
    std::optional<Element> uia;
    std::optional<Element> classic;
    std::string want_name;  // "" for an error
    bool want_password;
  };
  // Neither classic element has a name. In the mixed cases the name must therefore come from UI
  // Automation, while the classic side adds only the password mark; where UI Automation has
  // nothing, the classic element is the whole answer, with an empty name.
  Element edit;
  edit.class_name = "Edit";
  edit.is_password = true;
  Element plain;
  plain.class_name = "Edit";
  const Case cases[] = {
      {"UI Automation's element", Named("Suche"), plain, "Suche", false},
      {"a classic password edit marks it", Named("Kennwort"), edit, "Kennwort", true},
      {"UI Automation says password itself", Named("PIN", true), std::nullopt, "PIN", true},
      {"the classic control without UI Automation", std::nullopt, edit, "", true},
      {"neither", std::nullopt, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<FakeSource::Shared>();
    s->focused = c.uia;
    // The reference to c is good for as long as the inspector lives, as both end with this round
    // of the loop.
    WindowsInspector in(std::make_unique<FakeSource>(s), [&c]() -> Result<Element> {
      if (c.classic) return *c.classic;
      return Fail(ErrNotFound());
    });
    auto got = in.FocusedElement(Context());
    if (!c.uia && !c.classic) {
      EXPECT_TRUE(!got && Is(got.error(), ErrNotFound())) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->name, c.want_name) << c.name;
    EXPECT_EQ(got->is_password, c.want_password) << c.name;
  }
}

TEST(InspectorLogicTest, ASlowLookupEndsWithTheCallersContextAndLaterOnesAreServed) {
  auto s = std::make_shared<FakeSource::Shared>();
  s->at = Named("Knopf");
  // Declared before the inspector and so destroyed after it, because the source may still be
  // waiting on it.
  Event release;
  s->hold = &release;
  WindowsInspector in(std::make_unique<FakeSource>(s),
                      [] { return Result<Element>(Fail(ErrNotFound())); });
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, c = cancel] {
    // Cancels only once the source is being asked; an earlier cancel could end the request before
    // it reached At.
    testing::WaitFor([&] { return s->asks.load() == 1; });
    c();
  });
  // Returns while At is still blocked, which works only because the source is asked on a different
  // thread from the caller's.
  auto slow = in.ElementAt(ctx, 5, 6);
  // Joined before any check that could leave the test, since destroying a joinable thread ends the
  // program.
  canceller.join();
  EXPECT_TRUE(Is(slow.error(), ErrCanceled()));
  // The first request has already loaded the pointer and still needs Fire; with hold cleared, the
  // next one does not wait.
  s->hold = nullptr;
  release.Fire();
  auto next = in.ElementAt(Context(), 7, 8);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "Knopf");
  // A late answer to the first request would have been 5,6 to 6,7.
  EXPECT_EQ(next->rect, (Rect{7, 8, 8, 9})) << "the late answer of the first request was dropped";
}

using testing::OtherProgram;

TEST(WindowsInspectorTest, PasswordEditAndButtonOfAnotherProgram) {
  OtherProgram p(L"--rect 200,150,300,200 --controls --title Formular");
  ASSERT_TRUE(p.started());
  HWND win = nullptr;
  // The other program starts in its own time, so its window is looked for until it appears.
  ASSERT_TRUE(
      testing::WaitFor([&] { return (win = FindWindowW(L"TobrinelTestWindow", L"Formular")); }));
  SetForegroundWindow(win);
  WindowsInspector inspector;
  Result<Element> focused = Fail(Error("not yet"));
  // The focus may arrive some time after the window comes to the front, so other elements and
  // errors are passed over until a password element is reported. The last answer is kept for the
  // failure message.
  ASSERT_TRUE(testing::WaitFor([&] {
    focused = inspector.FocusedElement(Context());
    return focused && focused->is_password;
  })) << (focused ? focused->class_name : focused.error().Text());

  // The button lies at 10,10 to 110,40 of the window.
  auto button = inspector.ElementAt(Context(), 200 + 60, 150 + 25);
  if (!button) {
    // Wine's UI Automation does not find elements by point everywhere: the look-up fails
    // cleanly instead.
    std::printf("note: UI Automation under this Wine gives no element at a point: %s\n",
                button.error().Text().c_str());
    // Only these two errors are accepted as having no element; any other still fails the test.
    EXPECT_TRUE(Is(button.error(), ErrNotFound()) || Is(button.error(), ErrUiaUnavailable()));
  } else {
    EXPECT_EQ(button->control_type, "Button");
    EXPECT_EQ(button->name, "OK");
    // In screen coordinates: the window's corner 200,150 plus the button's 10,10 and 110,40. The
    // point asked for, 260,175, is its middle.
    EXPECT_EQ(button->rect, (Rect{210, 160, 310, 190}));
    EXPECT_FALSE(button->is_password);
  }

  // An ended context answers at once.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // Only the failure is checked, not which error it is.
  EXPECT_FALSE(inspector.ElementAt(ended, 0, 0));
}

}  // namespace
}  // namespace tobrinel::platform
