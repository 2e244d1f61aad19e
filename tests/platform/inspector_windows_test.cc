// The element inspector under Wine, with test_window.exe's button and password edit. Wine's UI
// Automation answers only part of what Windows does; the classic view of the focus is real.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

#include "platform/windows/inspector_windows.h"
#include "testing/testing.h"

namespace tobrinel::platform {
namespace {

TEST(PasswordEditTest, ClassAndStyle) {
  EXPECT_TRUE(IsPasswordEditClass("Edit", 0x20));
  EXPECT_TRUE(IsPasswordEditClass("WindowsForms10.EDIT.app.0", 0x20 | 0x80));
  EXPECT_FALSE(IsPasswordEditClass("Edit", 0x80));
  EXPECT_FALSE(IsPasswordEditClass("Button", 0x20));
  EXPECT_FALSE(IsPasswordEdit(0));
}

class Program {
 public:
  explicit Program(const std::wstring& args) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    std::wstring line = L"\"" + dir + L"test_window.exe\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &si, &pi_);
  }
  ~Program() {
    if (!started_) return;
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
  }
  bool started() const { return started_; }

 private:
  bool started_ = false;
  PROCESS_INFORMATION pi_{};
};

TEST(WindowsInspectorTest, PasswordEditAndButtonOfAnotherProgram) {
  Program p(L"--rect 200,150,300,200 --controls --title Formular");
  ASSERT_TRUE(p.started());
  HWND win = nullptr;
  ASSERT_TRUE(testing::WaitFor([&] { return (win = FindWindowW(L"TobrinelTestWindow", L"Formular")); }));
  SetForegroundWindow(win);
  WindowsInspector inspector;
  Result<Element> focused = Fail(Error("not yet"));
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
    EXPECT_TRUE(Is(button.error(), ErrNotFound()) || Is(button.error(), ErrUiaUnavailable()));
  } else {
    EXPECT_EQ(button->control_type, "Button");
    EXPECT_EQ(button->name, "OK");
    EXPECT_EQ(button->rect, (Rect{210, 160, 310, 190}));
    EXPECT_FALSE(button->is_password);
  }

  // An ended context answers at once.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(inspector.ElementAt(ended, 0, 0));
}

}  // namespace
}  // namespace tobrinel::platform
