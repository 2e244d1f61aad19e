// The web UI inside the agent's own windows: Microsoft's WebView2 in the main window and in the
// overlay. The pages come from the embedded files, answered from memory on a virtual origin of
// our own (no port, nothing another program could reach); method calls and the "state" event go
// over each web view's message channel to the DesktopService, and only messages from our origin
// are taken.
//
// Threads: everything here runs on the UI thread, as WebView2 requires; the service's events are
// posted to it. Calls from the pages run on the host's own workers, since a call may block.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "ui/service.h"

namespace tobrinel::shell::win {

// "https://ui.tobrinel.invalid": the pages' origin. The name can never resolve on any network.
extern const char* const kWebOrigin;

struct WebViewOptions {
  std::wstring loader = L"WebView2Loader.dll";  // the loader library, beside the executable
  std::wstring user_data;                       // the runtime's profile folder
  bool dev_tools = false;  // dev tools, context menu and browser keys (debug builds only)
  std::shared_ptr<ui::DesktopService> service;
  log::Logger log;
  // Runs fn on the UI thread later (never inside the call).
  std::function<void(std::function<void()>)> post;
  std::function<void()> main_ready;  // the main page has loaded
  std::function<void()> close_main;  // the main page asked to close its window
};

class WebViewHost {
 public:
  // Loads the loader and asks for the runtime's environment; an error when either is missing,
  // and the caller falls back to the browser and its own overlay. The two web views follow
  // once the runtime answers. REQUIRES: the UI thread; both windows exist.
  static Result<std::unique_ptr<WebViewHost>> Start(WebViewOptions o, HWND main, HWND overlay);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Fits a web view to its window after a size change.
  void Resize(HWND window);
  // Gives the keyboard focus to the main page.
  void Focus();

  struct Impl;

 private:
  explicit WebViewHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tobrinel::shell::win
