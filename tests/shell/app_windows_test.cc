// The tray application's native side with real windows: under Wine on a private display.
#include "shell/windows/app_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/win.h"
#include "image/png.h"
#include "shell/icons.h"
#include "shell/tray_shell.h"
#include "shell/windows/focus_windows.h"
#include "testing/log_recorder.h"
#include "testing/testing.h"

namespace tobrinel::shell::win {
namespace {

using testing::WaitFor;

// A PNG of the whole screen into the report folder (TOBRINEL_SHELL_SHOTS, else shell-report beside
// the test program), for people to look at.
void Screenshot(const std::string& name) {
  const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  HDC screen = ::GetDC(nullptr);
  HDC dc = ::CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height makes the bitmap top-down, so its first bytes are the top left pixel. The
  // copy loop below relies on that row order; with a positive height the picture would come out
  // upside down.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  // At 32 bits a pixel the rows need no padding, so the bitmap is exactly w * h * 4 bytes and one
  // index can run over it and the output alike.
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  // The bitmap that was in the context is kept, since it must be selected back before
  // DeleteObject: GDI does not delete a bitmap that is still selected.
  auto old = ::SelectObject(dc, bmp);
  ::BitBlt(dc, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  // This memory belongs to the bitmap and goes with it, so the pixels have to be copied out before
  // DeleteObject.
  auto* p = static_cast<const std::uint8_t*>(bits);
  // GDI stores blue, green, red and the encoder gets red first: the bytes 10, 20, 30, 0 become 30,
  // 20, 10, 255. The fourth byte of a screen copy carries no usable alpha, so each pixel is made
  // opaque.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = p[i + 2];
    rgba[i + 1] = p[i + 1];
    rgba[i + 2] = p[i];
    rgba[i + 3] = 255;
  }
  ::SelectObject(dc, old);
  ::DeleteObject(bmp);
  ::DeleteDC(dc);
  ::ReleaseDC(nullptr, screen);
  auto png = image::EncodePNG(w, h, rgba);
  // A picture that cannot be encoded or opened for writing is left out without failing the test
  // that asked for it.
  if (!png) return;
  const char* dir_env = std::getenv("TOBRINEL_SHELL_SHOTS");
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  const std::filesystem::path dir = dir_env
                                        ? std::filesystem::path(dir_env)
                                        : std::filesystem::path(exe).parent_path() / "shell-report";
  std::filesystem::create_directories(dir);
  // The wide-character open keeps folder names outside the ANSI code page working.
  if (FILE* f = _wfopen((dir / (name + ".png")).wstring().c_str(), L"wb")) {
    std::fwrite(png->data(), 1, png->size(), f);
    std::fclose(f);
  }
}

// The application on a UI thread of its own, as the agent runs it.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test thread waits on this promise, so both ways through the UI thread's start have to
    // fulfil it; a path without set_value would leave SetUp blocked.
    std::promise<void> ready;
    ui_ = std::thread([&] {
      AppOptions o;
      // The process id keeps test processes that run side by side from taking each other for a
      // first start. ASecondStartShowsTheMainWindow builds the same string, so the two must change
      // together.
      o.id = "com.tobrinel.shell-test-" + std::to_string(::GetCurrentProcessId());
      o.log = log::Logger(logs_);
      // Quitting is only counted here. The application keeps running after the quit function has
      // been called, and TearDown ends it.
      o.events = tray_.Events([this] { ++quits_; });
      // As the agent does: the whole end, whose quitting task calls into the windows.
      o.events.session_end = [this] {
        // Quit runs on a second thread while the caller blocks in join. If Quit had to wait for
        // the blocked thread, this would hang, and the log-off test with it.
        std::thread quitter([this] { app_->Quit(); });
        quitter.join();
        // Raised after the join, so a count of 1 also says that Quit has returned.
        ++session_ends_;
      };
      o.open_ui = [this] { ++opened_; };
      o.run_control = [this](const std::string& m) {
        std::lock_guard lock(mu_);
        controls_.push_back(m);
      };
      auto made = App::Create(std::move(o));
      if (!made) {
        // A failed Create leaves app_ null, and the ASSERT_TRUE in SetUp then keeps the test body
        // from running.
        ADD_FAILURE() << made.error();
        ready.set_value();
        return;
      }
      // Written before set_value and read after the wait, which orders the two threads, so app_
      // needs no lock.
      app_ = *made;
      // Init comes before the promise is fulfilled, so a test body starts with the shell already
      // connected to the application.
      tray_.Init(app_);
      ready.set_value();
      app_->Run();
    });
    ready.get_future().wait();
    ASSERT_TRUE(app_);
  }

  // gtest calls this even when SetUp failed, hence the null check. For tests that called Quit
  // themselves it is a second call. The join cannot be left out: destroying a std::thread that is
  // still joinable terminates the process.
  void TearDown() override {
    if (app_) app_->Quit();
    ui_.join();
  }

  // Returns a copy made under the lock, because run_control may append while the test compares.
  std::vector<std::string> Controls() {
    std::lock_guard lock(mu_);
    return controls_;
  }

  TrayShell tray_{log::Logger()};
  std::shared_ptr<App> app_;
  std::thread ui_;
  std::shared_ptr<testing::LogRecorder> logs_ = std::make_shared<testing::LogRecorder>();
  // The counters are raised by callbacks on other threads and read by the test thread, so they are
  // atomic.
  std::atomic<int> quits_{0};
  std::atomic<int> session_ends_{0};
  std::atomic<int> opened_{0};
  std::mutex mu_;
  std::vector<std::string> controls_;
};

// Reads up to 255 characters. The buffer starts zeroed, so a window without text gives an empty
// string. For a child control such as a button this works only inside the own process, where
// Windows asks the control itself.
std::string TitleOf(HWND h) {
  wchar_t buf[256] = {};
  ::GetWindowTextW(h, buf, 256);
  return tobrinel::win::Narrow(buf);
}

TEST_F(AppTest, WindowsStartHiddenWithTheirStylesAndTheOverlaySitsBottomRight) {
  HWND main = app_->MainWindow(), overlay = app_->OverlayWindow();
  ASSERT_TRUE(main && overlay);
  EXPECT_FALSE(::IsWindowVisible(main));
  EXPECT_FALSE(::IsWindowVisible(overlay));
  EXPECT_EQ(TitleOf(main), "Tobrinel");
  EXPECT_EQ(TitleOf(overlay), "Tobrinel Automation");

  const LONG_PTR ex = ::GetWindowLongPtrW(overlay, GWL_EXSTYLE);
  // No activation on a click, no taskbar button and a place above normal windows: the overlay
  // needs all three bits, so each is checked by itself and a failure prints the missing one in
  // hex.
  for (LONG_PTR bit : {WS_EX_NOACTIVATE, WS_EX_TOOLWINDOW, WS_EX_TOPMOST}) {
    EXPECT_EQ(ex & bit, bit) << std::hex << bit;
  }
  EXPECT_EQ(::GetWindowLongPtrW(main, GWL_EXSTYLE) & (WS_EX_TOOLWINDOW | WS_EX_TOPMOST), 0);
  for (HWND h : {main, overlay}) {
    const LONG_PTR style = ::GetWindowLongPtrW(h, GWL_STYLE);
    EXPECT_TRUE(style & WS_POPUP);
    // WS_CAPTION is the border and dialog frame bits together, so a plain border fails this check
    // too.
    EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME));  // frameless, not resizable
  }
  RECT r;
  ::GetWindowRect(main, &r);
  EXPECT_EQ(r.right - r.left, 440);
  EXPECT_EQ(r.bottom - r.top, 640);

  // The run is emitted before the overlay is shown, so there is a title and a step to paint for
  // the screenshot.
  tray_.Emit(
      "state",
      {{"run", {{"phase", "running"}, {"title", "Rechnung ablegen"}, {"step", 2}, {"steps", 5}}}});
  tray_.SetOverlayVisible(true);
  ASSERT_TRUE(::IsWindowVisible(overlay));
  // The work area leaves out the taskbar, so the expected corner is not simply that of the screen.
  RECT work;
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  ::GetWindowRect(overlay, &r);
  // 572 is the width of 560 plus a margin of 12, and 84 is the height of 72 plus the same margin.
  // With a work area of 1024 by 768 the overlay starts at 452, 684 and ends at 1012, 756.
  EXPECT_EQ(r.left, work.right - 572);
  EXPECT_EQ(r.top, work.bottom - 84);
  EXPECT_EQ(r.right - r.left, 560);
  EXPECT_EQ(r.bottom - r.top, 72);
  ::UpdateWindow(overlay);
  Screenshot("overlay-running");

  // The user can close neither window for good: the overlay stays, the main window only hides.
  ::SendMessageW(overlay, WM_CLOSE, 0, 0);
  // SendMessage returns after the window has handled WM_CLOSE, so the result can be checked
  // without waiting.
  EXPECT_TRUE(::IsWindow(overlay) && ::IsWindowVisible(overlay));
  ::SendMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_TRUE(::IsWindow(main));

  tray_.SetOverlayVisible(false);
  EXPECT_FALSE(::IsWindowVisible(overlay));
}

TEST_F(AppTest, OverlayButtonsCallTheRunControls) {
  HWND overlay = app_->OverlayWindow();
  // Only the button's release is posted, at client coordinates halfway down the 72 pixel high
  // overlay. Posting returns at once, so each result is awaited.
  auto click = [&](int x) { ::PostMessageW(overlay, WM_LBUTTONUP, 0, MAKELPARAM(x, 36)); };
  tray_.Emit("state", {{"run", {{"phase", "running"}, {"steps", 3}}}});
  tray_.SetOverlayVisible(true);
  // x is 506: past the right margin of 16 and 38 into the button, half of its 76 pixels.
  click(560 - 16 - 38);           // "Stopp"
  // x is 408: past the margin of 16, the 76 of the first button and a gap of 8, then 52 into the
  // next button.
  click(560 - 16 - 76 - 8 - 52);  // "Pause"
  // Both clicks must have been handled before the state changes, because the same spot means
  // "Pause" or "Resume" depending on the phase.
  ASSERT_TRUE(WaitFor([&] { return Controls().size() == 2; }));
  tray_.Emit("state", {{"run", {{"phase", "paused"}, {"title", "X"}}}});
  ::UpdateWindow(overlay);
  Screenshot("overlay-paused");
  click(560 - 16 - 76 - 8 - 52);  // now "Fortsetzen"
  ASSERT_TRUE(WaitFor([&] { return Controls().size() == 3; }));
  tray_.Emit("state", {{"run", {{"phase", "waiting"}, {"title", "X"}}}});
  // That nothing happened cannot be waited for. The stop click follows in the same queue, so once
  // it has arrived, an extra call from this click would show in the final list.
  click(560 - 16 - 76 - 8 - 52);  // no button there while waiting
  click(560 - 16 - 38);
  ASSERT_TRUE(WaitFor([&] { return Controls().size() == 4; }));
  EXPECT_EQ(Controls(), (std::vector<std::string>{"Stop", "Pause", "Resume", "Stop"}));
}

// A window of another program: Notepad, which Wine ships.
struct OtherProgram {
  OtherProgram() {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // CreateProcessW may write into its command line, so it gets a string's own buffer and not a
    // literal.
    std::wstring cmd = L"notepad.exe";
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi)) {
      // window and the process handle stay null here: the test's ASSERT_NE reports the failure,
      // and the destructor has nothing to end.
      return;
    }
    WaitFor([&] {
      window = ::FindWindowW(L"Notepad", nullptr);
      return window != nullptr && ::IsWindowVisible(window);
    });
  }
  ~OtherProgram() {
    // Waits up to ten seconds for the process to be gone, so that its window is not found or
    // brought forward in a later test.
    if (pi.hProcess) {
      ::TerminateProcess(pi.hProcess, 0);
      ::WaitForSingleObject(pi.hProcess, 10000);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(pi.hThread);
    }
  }
  PROCESS_INFORMATION pi{};
  HWND window = nullptr;
};

TEST_F(AppTest, TheUsersProgramKeepsTheFocusAndGetsItBackWhenTheOverlayHides) {
  OtherProgram notepad;
  ASSERT_NE(notepad.window, nullptr) << "notepad did not start";
  ::SetForegroundWindow(notepad.window);
  ASSERT_TRUE(WaitFor([&] { return ::GetForegroundWindow() == notepad.window; }));

  tray_.Emit("state", {{"run", {{"phase", "running"}, {"title", "Notizen"}}}});
  tray_.SetOverlayVisible(true);
  EXPECT_TRUE(::IsWindowVisible(app_->OverlayWindow()));
  EXPECT_EQ(::GetForegroundWindow(), notepad.window);
  ::UpdateWindow(app_->OverlayWindow());
  Screenshot("overlay-over-notepad");

  // Meanwhile one of our windows took the foreground: hiding the overlay gives it back to the
  // program the user last worked in.
  HWND main = app_->MainWindow();
  // Runs on the UI thread, which owns the window and may bring it to the front.
  app_->OnUI([&] {
    ::ShowWindow(main, SW_SHOW);
    ::SetForegroundWindow(main);
  });
  // Without this wait the last check could pass just because Notepad had never lost the
  // foreground.
  ASSERT_TRUE(WaitFor([&] { return ::GetForegroundWindow() == main; }));
  // The main window is hidden first, so hiding the overlay is what has to hand the foreground
  // back.
  app_->OnUI([&] { ::ShowWindow(main, SW_HIDE); });
  tray_.SetOverlayVisible(false);
  EXPECT_FALSE(::IsWindowVisible(app_->OverlayWindow()));
  EXPECT_TRUE(WaitFor([&] { return ::GetForegroundWindow() == notepad.window; }));
}

TEST(FocusHelpers, WindowChecks) {
  EXPECT_FALSE(Ours(nullptr));
  EXPECT_FALSE(Alive(nullptr));
  EXPECT_FALSE(Usable(nullptr));
  EXPECT_EQ(ExcludeFromCapture(nullptr).Text(), "overlay has no window handle yet");
  // The two windows differ in the tool window style, so the different answers of Usable below come
  // from that bit.
  HWND tool = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"t", WS_POPUP | WS_VISIBLE, 0, 0, 10,
                                10, nullptr, nullptr, nullptr, nullptr);
  HWND plain = ::CreateWindowExW(0, L"STATIC", L"p", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr,
                                 nullptr, nullptr, nullptr);
  EXPECT_TRUE(Ours(plain));
  EXPECT_TRUE(Alive(tool));
  EXPECT_FALSE(Usable(tool));
  EXPECT_TRUE(Usable(plain));
  ::ShowWindow(plain, SW_MINIMIZE);
  // A minimised window still counts as visible for IsWindowVisible, so visibility alone does not
  // make a window usable.
  EXPECT_FALSE(Usable(plain));
  // Our own windows never count as the user's.
  HWND top = TopmostOtherWindow();
  // Null is a valid answer: on a private display there may be no other program's window.
  EXPECT_TRUE(top == nullptr || !Ours(top));
  ::DestroyWindow(tool);
  ::DestroyWindow(plain);
}

TEST_F(AppTest, TrayIconAddedChangedAndRemoved) {
  // Init set the "offline" icon with "Tobrinel".
  ASSERT_TRUE(WaitFor([&] { return app_->TrayShown(); }));
  EXPECT_EQ(app_->Tooltip(), "Tobrinel");
  tray_.SetTray("executing", "Tobrinel – Automation läuft");
  EXPECT_TRUE(app_->TrayShown());
  EXPECT_EQ(app_->Tooltip(), "Tobrinel – Automation läuft");

  // The icon is gone from the tray (Explorer restarted): TaskbarCreated brings it back.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = app_->MainWindow();
  // The shell knows an icon by its window and this number together, so it has to equal the number
  // the application registers with.
  nid.uID = 1;
  // The success of the delete proves that the shell really had the icon, not just that the
  // application believes so.
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &nid));
  // NIM_MODIFY fails for an icon the shell does not know, which makes it a probe for the icon's
  // presence here and below.
  EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &nid));
  ::SendMessageW(app_->MainWindow(), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  nid.uFlags = NIF_TIP;
  // The probe sets the text the icon already has, so it changes nothing that is visible.
  wcscpy(nid.szTip, L"Tobrinel – Automation läuft");
  EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &nid));

  app_->Quit();
  EXPECT_FALSE(app_->TrayShown());
  // The same call that succeeded before Quit now fails: the icon is gone from the shell itself,
  // not only from TrayShown.
  EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &nid));
}

TEST_F(AppTest, MenuEntriesAndLabelsFollowTheRecordingState) {
  std::vector<std::string> ran;
  // The commands may run on another thread than the test, so the list has its own lock.
  std::mutex ran_mu;
  auto add = [&](const char* what) {
    std::lock_guard lock(ran_mu);
    ran.push_back(what);
  };
  tray_.SetRecordingCommands({[&] { add("pause"); }, [&] { add("resume"); }, [&] { add("stop"); }});
  // The separator takes an index too: while idle "Beenden…" is entry 2, and while recording it is
  // entry 4.
  const std::vector<std::string> idle{"Status öffnen", "-", "Beenden…"};
  EXPECT_EQ(app_->MenuLabels(), idle);
  tray_.SetRecordingControls("recording");
  EXPECT_EQ(app_->MenuLabels(),
            (std::vector<std::string>{"Status öffnen", "Aufzeichnung pausieren",
                                      "Aufzeichnung beenden", "-", "Beenden…"}));
  app_->ClickMenu(1);
  tray_.SetRecordingControls("paused");
  EXPECT_EQ(app_->MenuLabels(),
            (std::vector<std::string>{"Status öffnen", "Aufzeichnung fortsetzen",
                                      "Aufzeichnung beenden", "-", "Beenden…"}));
  // Index 1 was "pausieren" a moment ago and is "fortsetzen" now, so the three clicks give pause,
  // resume, stop.
  app_->ClickMenu(1);
  app_->ClickMenu(2);
  tray_.SetRecordingControls("idle");
  EXPECT_EQ(app_->MenuLabels(), idle);
  {
    std::lock_guard lock(ran_mu);
    // Read without waiting, so this also requires ClickMenu to return only after the command has
    // run.
    EXPECT_EQ(ran, (std::vector<std::string>{"pause", "resume", "stop"}));
  }
  // "Status öffnen" shows the main window: without a web view, the page in the browser.
  app_->ClickMenu(0);
  EXPECT_EQ(opened_, 1);
}

// The quit question's window and its buttons by their texts.
struct QuitDialog {
  HWND window = nullptr;
  HWND quit = nullptr, cancel = nullptr;
  // Called for each child window. TRUE keeps the enumeration going, so both buttons are found in
  // whatever order they come. The cancel button is accepted under its German or its English text.
  static BOOL CALLBACK Child(HWND h, LPARAM lp) {
    auto* d = reinterpret_cast<QuitDialog*>(lp);
    const std::string t = TitleOf(h);
    if (t == "Beenden") d->quit = h;
    if (t == "Abbrechen" || t == "Cancel") d->cancel = h;
    return TRUE;
  }
  // Meant to be polled: it is false until the window and its cancel button exist. The quit button
  // is not part of the answer, so callers check it themselves.
  bool Find() {
    window = ::FindWindowW(nullptr, L"Tobrinel beenden?");
    if (window == nullptr) return false;
    ::EnumChildWindows(window, &Child, reinterpret_cast<LPARAM>(this));
    return cancel != nullptr;
  }
};

TEST_F(AppTest, CancellingTheQuitQuestionChangesNothing) {
  const int quit_entry = 2;  // "Status öffnen", separator, "Beenden…"
  ASSERT_EQ(app_->MenuLabels()[quit_entry], "Beenden…");
  // ClickMenu does not return while the question is open, so it gets a thread of its own and the
  // test thread plays the user.
  std::thread asker([&] { app_->ClickMenu(quit_entry); });
  QuitDialog d;
  ASSERT_TRUE(WaitFor([&] { return d.Find() && d.quit != nullptr; }));
  ::RedrawWindow(d.window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  Screenshot("quit-question");
  EXPECT_EQ(TitleOf(d.quit), "Beenden");
  // "Abbrechen" is the default button.
  EXPECT_EQ(::GetWindowLongPtrW(d.cancel, GWL_STYLE) & 0x0f, BS_DEFPUSHBUTTON);
  ::PostMessageW(d.cancel, BM_CLICK, 0, 0);
  // Once the asker is joined the answer has been dealt with, so a count of 0 is final and not
  // merely early.
  asker.join();
  EXPECT_EQ(quits_, 0);
  EXPECT_TRUE(::IsWindow(app_->MainWindow()));
  EXPECT_TRUE(app_->TrayShown());

  // And "Beenden" runs the quit function.
  std::thread again([&] { app_->ClickMenu(quit_entry); });
  // A fresh object, since the handles in d belong to the closed question and would satisfy the
  // wait too early.
  QuitDialog d2;
  ASSERT_TRUE(WaitFor([&] { return d2.Find() && d2.quit != nullptr; }));
  ::PostMessageW(d2.quit, BM_CLICK, 0, 0);
  again.join();
  EXPECT_EQ(quits_, 1);
}

TEST_F(AppTest, ASecondStartShowsTheMainWindow) {
  const std::string id = "com.tobrinel.shell-test-" + std::to_string(::GetCurrentProcessId());
  EXPECT_FALSE(HandOver(id + "-none"));  // nothing runs under that id
  // HandOver returning true says that the running application was reached; the window is shown on
  // its own time, so the next line waits.
  ASSERT_TRUE(HandOver(id));
  EXPECT_TRUE(WaitFor([&] { return opened_ == 1; }));
}

// Log-off: the question is always answered yes, and the end runs before the window answers
// WM_ENDSESSION, since Windows may end the process at any moment after that.
TEST_F(AppTest, TheSessionsEndRunsTheWholeEndBeforeTheWindowAnswers) {
  HWND main = app_->MainWindow();
  // The message is sent from the test thread, which stays blocked until the UI thread's window
  // procedure returns. The checks after each SendMessage therefore see the state at the moment of
  // the answer.
  EXPECT_EQ(::SendMessageW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  // Another program refused the log-off: the session goes on.
  ::SendMessageW(main, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_EQ(session_ends_, 0);
  EXPECT_TRUE(app_->TrayShown());

  ::SendMessageW(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(session_ends_, 1);
  EXPECT_FALSE(app_->TrayShown());
  EXPECT_FALSE(::IsWindow(main));
  auto said = logs_->Find("session ends: shutting down");
  // Exactly one entry: the refused log-off before must not have logged a shutdown.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(std::get<std::string>(testing::AttrOf(said[0], "reason")), "logoff");
}

// The folder dialog is the system's own, on the main window and for folders only: closing it
// is "cancelled by user" (which the shell turns into no choice), and a folder typed into its name
// box and confirmed comes back as that folder's path.
TEST_F(AppTest, TheFolderDialogForRealCancelledAndChosen) {
  const wchar_t* title = L"Ordner für Tobrinel auswählen";
  auto dialog = [&] { return ::FindWindowW(nullptr, title); };

  // Starts as a success with an empty string, so the has_value check below fails unless PickFolder
  // stored an error. The picker thread writes it and the test reads it after the join.
  Result<std::string> got = std::string();
  std::thread picker([&] { got = app_->PickFolder(tobrinel::win::Narrow(title)); });
  HWND d = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (d = dialog()) != nullptr && ::IsWindowVisible(d); }));
  // Being owned by the main window keeps the dialog above it.
  EXPECT_EQ(::GetWindow(d, GW_OWNER), app_->MainWindow());
  ::RedrawWindow(d, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  Screenshot("folder-dialog");
  ::PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
  picker.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("cancelled by user"), std::string::npos) << got.error();

  // The Windows folder exists on every installation, so the dialog accepts it without the test
  // creating one.
  wchar_t windir[MAX_PATH] = {};
  ASSERT_GT(::GetWindowsDirectoryW(windir, MAX_PATH), 0u);
  std::thread again([&] { got = app_->PickFolder(tobrinel::win::Narrow(title)); });
  // The first dialog closed before its thread was joined, so this search can only find the second.
  ASSERT_TRUE(WaitFor([&] { return (d = dialog()) != nullptr && ::IsWindowVisible(d); }));
  HWND name = nullptr;
  // The name box may appear later than the dialog itself, so it is awaited separately. The search
  // covers direct children only.
  ASSERT_TRUE(
      WaitFor([&] { return (name = ::FindWindowExW(d, nullptr, L"Edit", nullptr)) != nullptr; }));
  ::SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(windir));
  ::PostMessageW(d, WM_COMMAND, IDOK, 0);
  again.join();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, tobrinel::win::Narrow(windir));
}

}  // namespace
}  // namespace tobrinel::shell::win
