// The web view host against a stand-in loader (fake/WebView2Loader.dll) with a pretend runtime:
// what the host asks of the runtime, the files it answers, and the message channel.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/win.h"
#include "shell/tray_shell.h"
#include "shell/windows/app_windows.h"
#include "testing/testing.h"
#include "ui/fakes.h"

namespace tobrinel::shell::win {
namespace {

using testing::WaitFor;
using tobrinel::win::Narrow;

// Builds a full path next to the test program, so the result does not depend on the current
// directory or on the system's search for a DLL of that name.
std::wstring FakeLoader() {
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dir(exe);
  dir.erase(dir.find_last_of(L"\\/") + 1);
  return dir + L"fake\\WebView2Loader.dll";
}

// The stand-in's own functions, for playing the runtime's part.
struct Fake {
  // The host is given the same path, and Windows maps a DLL once per process, so these functions
  // read the very state that the host's calls left behind.
  HMODULE dll = ::LoadLibraryW(FakeLoader().c_str());
  template <typename F>
  F fn(const char* name) {
    // The cast checks nothing: F has to repeat the exported function's signature exactly, and the
    // name has to exist, or the call goes through a wrong or null pointer.
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
  }
  int Count() { return fn<int (*)()>("FakeWebView_Count")(); }
  std::string UserData() { return Narrow(fn<const wchar_t* (*)()>("FakeWebView_UserData")()); }
  HWND Parent(int i) { return fn<HWND (*)(int)>("FakeWebView_Parent")(i); }
  std::string Navigated(int i) {
    return Narrow(fn<const wchar_t* (*)(int)>("FakeWebView_Navigated")(i));
  }
  std::string Filter(int i) { return Narrow(fn<const wchar_t* (*)(int)>("FakeWebView_Filter")(i)); }
  int Setting(int i, int which) { return fn<int (*)(int, int)>("FakeWebView_Setting")(i, which); }
  unsigned Background(int i) { return fn<unsigned (*)(int)>("FakeWebView_Background")(i); }
  int Visible(int i) { return fn<int (*)(int)>("FakeWebView_Visible")(i); }
  int Width(int i) { return fn<int (*)(int)>("FakeWebView_Width")(i); }
  int Focused(int i) { return fn<int (*)(int)>("FakeWebView_Focused")(i); }
  int Closed(int i) { return fn<int (*)(int)>("FakeWebView_Closed")(i); }
  int Posted(int i) { return fn<int (*)(int)>("FakeWebView_Posted")(i); }
  std::string PostedAt(int i, int n) {
    return Narrow(fn<const wchar_t* (*)(int, int)>("FakeWebView_PostedAt")(i, n));
  }
  void Loaded(int i) { fn<void (*)(int)>("FakeWebView_Loaded")(i); }
  // The converted wide strings are temporaries that live until the end of the full expression, so
  // both pointers stay valid for the whole call, but not after it.
  void Message(int i, const std::string& source, const std::string& json) {
    fn<void (*)(int, const wchar_t*, const wchar_t*)>("FakeWebView_Message")(
        i, tobrinel::win::Wide(source).c_str(), tobrinel::win::Wide(json).c_str());
  }
  struct Answer {
    int status;
    std::string body, headers;
  };
  Answer Request(int i, const std::string& uri) {
    std::string body(1 << 20, '\0');
    wchar_t headers[2048] = {};
    int len = 0;
    int status = fn<int (*)(int, const wchar_t*, char*, int, int*, wchar_t*, int)>(
        "FakeWebView_Request")(i, tobrinel::win::Wide(uri).c_str(), body.data(),
                               static_cast<int>(body.size()), &len, headers, 2048);
    body.resize(static_cast<std::size_t>(len));
    return {status, body, Narrow(headers)};
  }
};

class WebViewTest : public ::testing::Test {
 protected:
  // The stand-in is used on the UI thread only, as the runtime would be.
  template <typename F>
  auto OnUI(F f) {
    // Needs a result type that can be default-constructed, so calls without a result use
    // app_->OnUI directly. The lambda writes to this local by reference, which relies on
    // app_->OnUI returning only after it has run.
    decltype(f()) out{};
    app_->OnUI([&] { out = f(); });
    return out;
  }
  void SetUp() override {
    ASSERT_NE(fake_.dll, nullptr) << "no stand-in loader at " << Narrow(FakeLoader());
    // Holds the test thread back until the UI thread has either built the app or given up.
    std::promise<void> ready;
    ui_ = std::thread([&] {
      AppOptions o;
      // The process id keeps test programs running side by side from sharing one app id.
      o.id = "com.tobrinel.webview-test-" + std::to_string(::GetCurrentProcessId());
      o.events = tray_.Events([] {});
      o.web_view = true;
      o.web.loader = FakeLoader();
      o.web.user_data = L"C:\\data\\webview";
      o.web.service = service_;
      // Created on the thread that later runs the loop, because Windows delivers a window's
      // messages to the thread that created it.
      auto made = App::Create(std::move(o));
      if (!made) {
        ADD_FAILURE() << made.error();
        // Has to be set on failure too, or SetUp would wait forever. app_ is still empty then, and
        // the ASSERT after the wait ends the test.
        ready.set_value();
        return;
      }
      app_ = *made;
      // Comes before the ready signal, so a test can use tray_ at once without its calls being
      // held back.
      tray_.Init(app_);
      ready.set_value();
      app_->Run();
    });
    ready.get_future().wait();
    ASSERT_TRUE(app_);
    // The stand-in keeps its views for the life of the process: this test's are the last two.
    base_ = OnUI([&] { return fake_.Count(); }) - 2;
  }
  void TearDown() override {
    // Quit makes Run return, so it has to come before the join. The first test has already called
    // it by now, so a second Quit must do no harm.
    if (app_) app_->Quit();
    ui_.join();
  }

  // The messages posted to a page so far, parsed.
  std::vector<nlohmann::json> Posted(int i) {
    // Count and texts are read in one turn on the UI thread, so no message handled there can slip
    // in between. The index i is relative to this test: 0 is the main page, 1 the overlay.
    return OnUI([&] {
      std::vector<nlohmann::json> out;
      for (int n = 0; n < fake_.Posted(base_ + i); ++n) {
        out.push_back(nlohmann::json::parse(fake_.PostedAt(base_ + i, n)));
      }
      return out;
    });
  }
  std::optional<nlohmann::json> Answer(int i, int id) {
    for (auto& m : Posted(i)) {
      // Posted events such as "state" carry no id, so its presence is checked before it is
      // compared. No match means that the answer has not come yet, which lets WaitFor poll this.
      if (m.contains("id") && m["id"] == id) return m;
    }
    return std::nullopt;
  }

  Fake fake_;
  std::shared_ptr<ui::testing::FakeBackend> backend_ = std::make_shared<ui::testing::FakeBackend>();
  std::shared_ptr<ui::Events> events_ = std::make_shared<ui::Events>();
  // Built from the two members above, so it has to stay declared after them.
  std::shared_ptr<ui::DesktopService> service_ =
      std::make_shared<ui::DesktopService>(backend_, events_);
  TrayShell tray_{log::Logger()};
  std::shared_ptr<App> app_;
  std::thread ui_;
  int base_ = 0;
};

TEST_F(WebViewTest, BothWindowsGetAWebViewWithTheirSettings) {
  ASSERT_TRUE(app_->HasWebView());
  const int main = base_, overlay = base_ + 1;
  EXPECT_EQ(OnUI([&] { return fake_.Parent(main); }), app_->MainWindow());
  EXPECT_EQ(OnUI([&] { return fake_.Parent(overlay); }), app_->OverlayWindow());
  EXPECT_EQ(OnUI([&] { return fake_.UserData(); }), "C:\\data\\webview");
  EXPECT_EQ(OnUI([&] { return fake_.Navigated(main); }), "https://ui.tobrinel.invalid/");
  EXPECT_EQ(OnUI([&] { return fake_.Navigated(overlay); }),
            "https://ui.tobrinel.invalid/#/overlay");
  EXPECT_EQ(OnUI([&] { return fake_.Filter(main); }), "https://ui.tobrinel.invalid/*");
  for (int v : {main, overlay}) {
    // Dev tools, context menu and browser keys off; no status bar, no zoom.
    for (int which : {0, 1, 2, 4, 5}) {
      EXPECT_EQ(OnUI([&] { return fake_.Setting(v, which); }), 0) << v << " " << which;
    }
    EXPECT_EQ(OnUI([&] { return fake_.Visible(v); }), 1);
  }
  EXPECT_EQ(OnUI([&] { return fake_.Setting(main, 3); }), 1);  // the header drags the window
  EXPECT_EQ(OnUI([&] { return fake_.Background(main); }), 0xff000000u);
  EXPECT_EQ(OnUI([&] { return fake_.Background(overlay); }), 0u);  // transparent
  EXPECT_EQ(OnUI([&] { return fake_.Width(main); }), 440);
  EXPECT_EQ(OnUI([&] { return fake_.Width(overlay); }), 560);
  // This style leaves the window without an opaque surface of its own, so the transparent
  // background of its view can show what lies behind.
  EXPECT_TRUE(::GetWindowLongPtrW(app_->OverlayWindow(), GWL_EXSTYLE) & WS_EX_NOREDIRECTIONBITMAP);

  app_->Quit();
  EXPECT_EQ(fake_.Closed(main), 1);
  EXPECT_EQ(fake_.Closed(overlay), 1);
}

TEST_F(WebViewTest, FilesComeFromTheEmbeddedAssets) {
  auto index = OnUI([&] { return fake_.Request(base_, "https://ui.tobrinel.invalid/"); });
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<div id=\"root\""), std::string::npos) << index.body.substr(0, 200);
  EXPECT_NE(index.headers.find("Content-Type: text/html"), std::string::npos) << index.headers;
  auto logo =
      OnUI([&] { return fake_.Request(base_ + 1, "https://ui.tobrinel.invalid/logo.svg?v=1"); });
  // The "?v=1" plays no part in finding the file. Asking through the overlay's view also shows
  // that both views are answered.
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body.rfind("<svg", 0), 0u);
  EXPECT_NE(logo.headers.find("image/svg+xml"), std::string::npos) << logo.headers;
  EXPECT_EQ(OnUI([&] { return fake_.Request(base_, "https://ui.tobrinel.invalid/secret"); }).status,
            404);
  // A file of this name does exist, as shown above, so the 404 comes from the host name and not
  // from the path.
  EXPECT_EQ(OnUI([&] { return fake_.Request(base_, "https://elsewhere.example/logo.svg"); }).status,
            404);
}

TEST_F(WebViewTest, CallsRoundTripAndStateReachesLoadedPages) {
  const std::string origin = "https://ui.tobrinel.invalid/";
  // Plays the end of the page load. SetUp alone posts nothing that this test could count on.
  app_->OnUI([&] { fake_.Loaded(base_); });
  // A page that has loaded gets the current state at once.
  auto first = Posted(0);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0]["event"], "state");

  app_->OnUI([&] {
    fake_.Message(base_, origin, R"({"id":7,"method":"Pause","args":[]})");
    fake_.Message(base_, origin, R"({"id":8,"method":"Explode","args":[]})");
  });
  // Answers may arrive later than the call that sent the message, and in either order, so the test
  // waits for both and finds them by id.
  ASSERT_TRUE(WaitFor([&] { return Answer(0, 7) && Answer(0, 8); }));
  EXPECT_TRUE(Answer(0, 7)->contains("result"));
  // An unknown method still gets an answer under its own id; without one, the page would wait for
  // a reply that never comes.
  EXPECT_EQ((*Answer(0, 8))["error"].get<std::string>().rfind("ui: unknown method", 0), 0u);

  // An event reaches the loaded page only: the overlay has not loaded.
  const auto before = Posted(0).size();
  events_->Emit("state", {{"run", {{"phase", "running"}}}});
  ASSERT_TRUE(WaitFor([&] { return Posted(0).size() == before + 1; }));
  EXPECT_EQ(Posted(0).back()["data"]["run"]["phase"], "running");
  EXPECT_TRUE(Posted(1).empty());
}

TEST_F(WebViewTest, MessagesFromAnotherOriginAreIgnored) {
  const std::string origin = "https://ui.tobrinel.invalid/";
  app_->OnUI([&] {
    // This origin is plainly foreign, while the next one begins with the text of the right host
    // name and would pass a check that compares only the beginning.
    fake_.Message(base_, "https://elsewhere.example/", R"({"id":1,"method":"Stop","args":[]})");
    fake_.Message(base_, "https://ui.tobrinel.invalid.elsewhere.example/",
                  R"({"id":2,"method":"Stop","args":[]})");
    // A dropped message leaves nothing to wait for, so this permitted one is sent last and its
    // answer marks the moment to look.
    fake_.Message(base_, origin, R"({"id":3,"method":"Resume","args":[]})");
  });
  ASSERT_TRUE(WaitFor([&] { return Answer(0, 3).has_value(); }));
  EXPECT_FALSE(Answer(0, 1));
  EXPECT_FALSE(Answer(0, 2));
  // Stronger than the missing answers: neither Stop reached the backend, not even without a reply.
  EXPECT_EQ(backend_->Calls(), std::vector<std::string>{"Resume"});
}

TEST_F(WebViewTest, TheMainWindowShowsAndTakesTheFocusOnceItsPageIsReady) {
  tray_.ShowMain();
  EXPECT_TRUE(::IsWindowVisible(app_->MainWindow()));
  // The window is already visible, but the focus waits for the page; taking it earlier would give
  // the keyboard to a view with nothing loaded.
  EXPECT_EQ(OnUI([&] { return fake_.Focused(base_); }), 0);
  app_->OnUI([&] { fake_.Loaded(base_); });
  EXPECT_EQ(OnUI([&] { return fake_.Focused(base_); }), 1);
  // The page's own close button only hides the window.
  app_->OnUI(
      [&] { fake_.Message(base_, "https://ui.tobrinel.invalid/", R"({"window":"close"})"); });
  EXPECT_FALSE(::IsWindowVisible(app_->MainWindow()));
  // The handle is still valid, so the window was hidden and not destroyed, and it can be shown
  // again.
  EXPECT_TRUE(::IsWindow(app_->MainWindow()));
}

}  // namespace
}  // namespace tobrinel::shell::win
