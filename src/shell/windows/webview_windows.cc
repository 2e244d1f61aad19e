/*
 * Puts two web views into windows the caller owns, answers their page requests from embedded
 * assets and carries method calls to the service and back. Start asks for the runtime's
 * environment, environmentReady then asks for a controller per window, and controllerReady
 * registers the handlers and navigates. A page's call goes from message() into a queue, a worker
 * runs it in work(), and the answer returns through the caller's post function to post() on the UI
 * thread. The runtime's callbacks hold only weak pointers to the shared Impl, so one that arrives
 * late finds nothing to act on. close() stops the workers before it releases the COM objects.
 */
#include "shell/windows/webview_windows.h"

#include <shlwapi.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "WebView2.h"
#include "base/context.h"
#include "base/win.h"
#include "ui/assets.h"

namespace tobrinel::shell::win {

const char* const kWebOrigin = "https://ui.tobrinel.invalid";

namespace {

using tobrinel::win::Narrow;
using tobrinel::win::Wide;

// A COM object with one Invoke, for the runtime's completion and event callbacks.
template <typename I, typename A, typename B>
class Handler final : public I {
 public:
  // The count starts at one, so whoever creates a handler owns a reference and must call Release
  // after handing it to the runtime, which holds its own for as long as it needs the callback.
  explicit Handler(std::function<HRESULT(A, B)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result is kept in a local because refs_ is gone once the object has deleted itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_(a, b); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(A, B)> fn_;
};

template <typename I, typename A, typename B, typename Fn>
I* MakeHandler(Fn fn) {
  return new Handler<I, A, B>(std::function<HRESULT(A, B)>(std::move(fn)));
}

// Releases a COM pointer at the end of a scope.
template <typename T>
struct Ref {
  // Starts empty and is meant to be filled once: operator& hands out the address without releasing
  // a pointer already held. It must not be copied either, since both copies would release the same
  // reference.
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Takes a string the runtime allocated.
std::string Take(LPWSTR s) {
  // A getter that failed leaves its pointer null, which reads here as an empty string.
  if (s == nullptr) return "";
  std::string out = Narrow(s);
  ::CoTaskMemFree(s);
  return out;
}

using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

}  // namespace

// Must be owned by a shared_ptr before any callback is made, because the methods call
// shared_from_this. The COM pointers and loaded belong to the UI thread; calls is shared with the
// workers and guarded by mu.
struct WebViewHost::Impl : std::enable_shared_from_this<Impl> {
  WebViewOptions o;
  HMODULE loader = nullptr;
  HWND windows[2] = {nullptr, nullptr};  // main, overlay
  ICoreWebView2Environment* env = nullptr;
  // Indexed like windows, as are views and loaded: 0 is the main page, 1 the overlay. An entry
  // stays null until its controller has arrived, so users have to check it.
  ICoreWebView2Controller* controllers[2] = {nullptr, nullptr};
  ICoreWebView2* views[2] = {nullptr, nullptr};
  bool loaded[2] = {false, false};
  // Zero means there is no subscription to end.
  std::uint64_t subscription = 0;
  // Atomic because the service's event callback reads it too, outside the UI thread's control.
  std::atomic<bool> closed{false};

  // Calls from the pages, taken by a few workers.
  std::mutex mu;
  // The _any variant is needed for the wait that takes a stop token.
  std::condition_variable_any cv;
  std::deque<std::pair<int, ui::BridgeMessage>> calls;
  std::vector<std::jthread> workers;
  Context ctx;
  CancelFunc cancel;

  void environmentReady(ICoreWebView2Environment* e);
  void controllerReady(int i, ICoreWebView2Controller* c);
  HRESULT resource(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT message(int i, ICoreWebView2WebMessageReceivedEventArgs* args);
  void post(int i, const std::string& json);
  void work(std::stop_token stop);
  void close();
};

void WebViewHost::Impl::environmentReady(ICoreWebView2Environment* e) {
  env = e;
  // The environment is only lent for the length of the callback, so a reference is taken here and
  // given back in close().
  env->AddRef();
  for (int i = 0; i < 2; ++i) {
    std::weak_ptr<Impl> weak = shared_from_this();
    auto* h = MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                          ICoreWebView2Controller*>(
        [weak, i](HRESULT hr, ICoreWebView2Controller* c) -> HRESULT {
          auto self = weak.lock();
          // A controller that arrives after close() must not be stored, because close() does its
          // releasing only once.
          if (!self || self->closed) return S_OK;
          if (FAILED(hr) || c == nullptr) {
            self->o.log.Error(
                "web view not created",
                {{"err", tobrinel::win::CodeError("web view", i == 0 ? "main" : "overlay",
                                                  static_cast<unsigned long>(hr))}});
            return S_OK;
          }
          self->controllerReady(i, c);
          return S_OK;
        });
    // Success only means that the request was accepted; the controller or its error comes to the
    // handler later. A failure for one window is logged and the loop goes on, so the other can
    // still get its view.
    HRESULT hr = env->CreateCoreWebView2Controller(windows[i], h);
    h->Release();
    if (FAILED(hr)) {
      o.log.Error("web view not created",
                  {{"err", tobrinel::win::CodeError("web view", i == 0 ? "main" : "overlay",
                                                    static_cast<unsigned long>(hr))}});
    }
  }
}

void WebViewHost::Impl::controllerReady(int i, ICoreWebView2Controller* c) {
  controllers[i] = c;
  // Keeps the controller beyond the callback; close() releases it.
  c->AddRef();
  RECT r;
  ::GetClientRect(windows[i], &r);
  c->put_Bounds(r);
  // The main page on black, the overlay's pill on nothing at all.
  Ref<ICoreWebView2Controller2> c2;
  // This is an optional interface, as are Settings3 and Settings9 below. A runtime without it
  // keeps its default and the view still works.
  if (SUCCEEDED(c->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(&c2)))) {
    // The fields are alpha, red, green, blue: {255, 0, 0, 0} is opaque black for the main page and
    // {0, 0, 0, 0} fully transparent for the overlay.
    COREWEBVIEW2_COLOR bg{static_cast<BYTE>(i == 0 ? 255 : 0), 0, 0, 0};
    c2->put_DefaultBackgroundColor(bg);
  }
  c->put_IsVisible(TRUE);
  // The getter hands over a reference of its own, which close() releases separately from the
  // controller's.
  if (FAILED(c->get_CoreWebView2(&views[i])) || views[i] == nullptr) return;
  ICoreWebView2* wv = views[i];

  Ref<ICoreWebView2Settings> settings;
  if (SUCCEEDED(wv->get_Settings(&settings)) && settings) {
    settings->put_AreDevToolsEnabled(o.dev_tools);
    settings->put_AreDefaultContextMenusEnabled(o.dev_tools);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    Ref<ICoreWebView2Settings3> s3;
    if (SUCCEEDED(
            settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(&s3)))) {
      s3->put_AreBrowserAcceleratorKeysEnabled(o.dev_tools);
    }
    // The page's header drags the frameless main window (CSS app-region).
    Ref<ICoreWebView2Settings9> s9;
    if (i == 0 && SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings9,
                                                     reinterpret_cast<void**>(&s9)))) {
      s9->put_IsNonClientRegionSupportEnabled(TRUE);
    }
  }

  std::weak_ptr<Impl> weak = shared_from_this();
  // Reused for all three registrations and then dropped, since no handler is ever removed singly.
  EventRegistrationToken token;
  // The runtime raises WebResourceRequested only for addresses that match a filter. The filter and
  // all handlers have to be in place before Navigate below, or the first request would miss them.
  const std::wstring filter = Wide(std::string(kWebOrigin) + "/*");
  wv->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  auto* res = MakeHandler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                          ICoreWebView2WebResourceRequestedEventArgs*>(
      [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
        auto self = weak.lock();
        return self ? self->resource(args) : S_OK;
      });
  wv->add_WebResourceRequested(res, &token);
  res->Release();
  auto* msg = MakeHandler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                          ICoreWebView2WebMessageReceivedEventArgs*>(
      [weak, i](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        auto self = weak.lock();
        return self ? self->message(i, args) : S_OK;
      });
  wv->add_WebMessageReceived(msg, &token);
  msg->Release();
  auto* nav = MakeHandler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                          ICoreWebView2NavigationCompletedEventArgs*>(
      [weak, i](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
        auto self = weak.lock();
        if (!self || self->closed) return S_OK;
        BOOL ok = FALSE;
        args->get_IsSuccess(&ok);
        // loaded stays false after a failed navigation, so service events are not sent to that
        // page.
        if (!ok) {
          self->o.log.Warn("web view page not loaded", {{"view", i == 0 ? "main" : "overlay"}});
          return S_OK;
        }
        // Set before the state is posted. From here on the event subscription in Start includes
        // this page as well.
        self->loaded[i] = true;
        // A page that just loaded needs the current state; later ones come as events.
        if (self->o.service) self->post(i, self->o.service->StateEvent());
        if (i == 0 && self->o.main_ready) self->o.main_ready();
        return S_OK;
      });
  wv->add_NavigationCompleted(nav, &token);
  nav->Release();
  // Both views load the same document; the overlay differs only in the fragment, which resource()
  // cuts off before it looks for an asset.
  const std::string page = std::string(kWebOrigin) + (i == 0 ? "/" : "/#/overlay");
  wv->Navigate(Wide(page).c_str());
}

HRESULT WebViewHost::Impl::resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Ref<ICoreWebView2WebResourceRequest> req;
  // env is null once close() has run, and no response can be built without it.
  if (FAILED(args->get_Request(&req)) || !req || env == nullptr) return S_OK;
  LPWSTR uri_raw = nullptr;
  req->get_Uri(&uri_raw);
  std::string uri = Take(uri_raw);
  const std::string origin = kWebOrigin;
  const ui::Asset* asset = nullptr;
  // The slash belongs to the test, so a longer host name that merely begins with ours does not
  // match. Such an address leaves asset null and gets the 404 below.
  if (uri.rfind(origin + "/", 0) == 0) {
    std::string path = uri.substr(origin.size());
    // Query and fragment are no part of an asset's name: "/app.js?v=1#top" is looked up as
    // "/app.js". Without either, find_first_of gives npos and substr keeps the whole path.
    path = path.substr(0, path.find_first_of("?#"));
    asset = ui::FindAsset(path);
  }
  const std::string_view body = asset ? asset->body : std::string_view("not found");
  // The stream takes a copy of the bytes. It starts with one reference, which is released below
  // once the response has been created from it.
  IStream* stream = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                        static_cast<UINT>(body.size()));
  if (stream == nullptr) return E_OUTOFMEMORY;
  // The pages may load only from their own origin and talk only through the message channel.
  std::string headers =
      "Content-Type: " + std::string(asset ? asset->type : "text/plain; charset=utf-8") +
      "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
      "\r\nContent-Security-Policy: default-src 'self'; img-src 'self' data:; "
      "style-src 'self' 'unsafe-inline'; connect-src 'none'; frame-ancestors 'none'";
  Ref<ICoreWebView2WebResourceResponse> resp;
  HRESULT hr = env->CreateWebResourceResponse(
      stream, asset ? 200 : 404, asset ? L"OK" : L"Not Found", Wide(headers).c_str(), &resp);
  stream->Release();
  if (SUCCEEDED(hr)) args->put_Response(resp.p);
  return S_OK;
}

HRESULT WebViewHost::Impl::message(int i, ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source_raw = nullptr;
  args->get_Source(&source_raw);
  const std::string source = Take(source_raw);
  // Only our own pages may call: a page that navigated elsewhere gets no door into the agent.
  if (source.rfind(std::string(kWebOrigin) + "/", 0) != 0) {
    o.log.Warn("web view message from another origin ignored", {{"source", source}});
    return S_OK;
  }
  LPWSTR json_raw = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&json_raw))) return S_OK;
  ui::BridgeMessage m = ui::ParseBridgeMessage(Take(json_raw));
  if (m.kind == ui::BridgeMessage::Kind::kClose) {
    // Only the main page can close its window; the same message from the overlay is dropped.
    if (i == 0 && o.close_main) o.close_main();
    return S_OK;
  }
  if (m.kind != ui::BridgeMessage::Kind::kCall) return S_OK;
  {
    // Held for the size check and the insertion together, so the limit is exact. The workers take
    // the same lock to remove calls.
    std::lock_guard lock(mu);
    // A page that floods the channel gets refusals instead of an ever longer queue.
    if (calls.size() >= 64) {
      post(i, ui::BridgeAnswer(m.id, Fail(Error("ui: too many calls"))));
      return S_OK;
    }
    calls.emplace_back(i, std::move(m));
  }
  cv.notify_one();
  return S_OK;
}

// REQUIRES: the UI thread.
void WebViewHost::Impl::post(int i, const std::string& json) {
  // An answer or event may have been queued for the UI thread before close() and run after it; it
  // is dropped here.
  if (closed || views[i] == nullptr) return;
  views[i]->PostWebMessageAsJson(Wide(json).c_str());
}

void WebViewHost::Impl::work(std::stop_token stop) {
  while (true) {
    std::pair<int, ui::BridgeMessage> call;
    {
      std::unique_lock lock(mu);
      // On a stop request the wait returns whether calls is non-empty. A worker therefore still
      // takes what is queued, with the context already cancelled, and leaves only when the queue
      // is empty.
      if (!cv.wait(lock, stop, [this] { return !calls.empty(); })) return;
      call = std::move(calls.front());
      calls.pop_front();
    }
    const ui::BridgeMessage& m = call.second;
    // Runs without the lock, since the call may block: the UI thread can keep queueing and the
    // other workers can keep taking calls. Answers may thus come back in another order than the
    // calls, and the page matches them by id.
    const std::string text = ui::BridgeAnswer(m.id, o.service->Call(ctx, m.method, m.args));
    std::weak_ptr<Impl> weak = shared_from_this();
    // Web views may only be touched on the UI thread, so the answer travels there. The weak
    // pointer lets it lapse if the host has gone meanwhile.
    o.post([weak, i = call.first, text] {
      if (auto self = weak.lock()) self->post(i, text);
    });
  }
}

void WebViewHost::Impl::close() {
  // Only the first caller gets past this line, so nothing is released twice.
  if (closed.exchange(true)) return;
  // The order matters: first no new events, then the context is cancelled so that calls waiting on
  // it can end, then the workers are asked to stop.
  if (o.service && subscription) o.service->events().Unsubscribe(subscription);
  if (cancel) cancel();
  for (auto& w : workers) w.request_stop();
  // Destroying a jthread joins it, so this waits for calls still running. Afterwards no worker
  // uses Impl, which they hold by plain pointer.
  workers.clear();
  for (int i = 0; i < 2; ++i) {
    if (views[i]) views[i]->Release();
    if (controllers[i]) {
      // Close shuts the web view down; releasing the pointer alone only gives up our reference.
      controllers[i]->Close();
      controllers[i]->Release();
    }
    views[i] = nullptr;
    controllers[i] = nullptr;
  }
  if (env) env->Release();
  env = nullptr;
}

Result<std::unique_ptr<WebViewHost>> WebViewHost::Start(WebViewOptions o, HWND main, HWND overlay) {
  auto impl = std::make_shared<Impl>();
  impl->o = std::move(o);
  impl->windows[0] = main;
  impl->windows[1] = overlay;
  impl->loader = ::LoadLibraryW(impl->o.loader.c_str());
  if (impl->loader == nullptr) {
    return Fail(tobrinel::win::LastError("load", Narrow(impl->o.loader)));
  }
  auto create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
      ::GetProcAddress(impl->loader, "CreateCoreWebView2EnvironmentWithOptions")));
  // Nothing has been started yet, so unloading the library is all the cleanup needed.
  if (create == nullptr) {
    ::FreeLibrary(impl->loader);
    return Fail(Error("web view: the loader has no CreateCoreWebView2EnvironmentWithOptions"));
  }
  // Made before the workers start, since each of their calls passes ctx.
  std::tie(impl->ctx, impl->cancel) = WithCancel(Context());
  std::weak_ptr<Impl> weak = impl;
  auto* h = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                        ICoreWebView2Environment*>(
      [weak](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
        auto self = weak.lock();
        if (!self || self->closed) return S_OK;
        if (FAILED(hr) || env == nullptr) {
          self->o.log.Error("web view runtime failed",
                            {{"err", tobrinel::win::CodeError("web view", "environment",
                                                              static_cast<unsigned long>(hr))}});
          return S_OK;
        }
        self->environmentReady(env);
        return S_OK;
      });
  // A null folder makes the runtime pick its default place.
  const wchar_t* data = impl->o.user_data.empty() ? nullptr : impl->o.user_data.c_str();
  HRESULT hr = create(nullptr, data, nullptr, h);
  h->Release();
  if (FAILED(hr)) {
    // Marks the Impl closed and releases what it holds before the library is unloaded.
    impl->close();
    ::FreeLibrary(impl->loader);
    // 0x80070002: no runtime installed.
    return Fail(tobrinel::win::CodeError("web view", "runtime", static_cast<unsigned long>(hr)));
  }
  // Without a service there are neither events nor workers, so work() can use o.service unchecked.
  if (impl->o.service) {
    impl->subscription = impl->o.service->events().Subscribe([weak](const std::string& text) {
      auto self = weak.lock();
      if (!self || self->closed) return;
      // The event may come on any thread, so loaded is read only after the hop to the UI thread. A
      // page not loaded yet misses nothing: it gets the current state when its navigation
      // completes.
      self->o.post([weak, text] {
        if (auto s = weak.lock()) {
          for (int i = 0; i < 2; ++i) {
            if (s->loaded[i]) s->post(i, text);
          }
        }
      });
    });
    for (int n = 0; n < 4; ++n) {
      // A plain pointer is enough here because close() joins the workers while the host still owns
      // the Impl.
      impl->workers.emplace_back([p = impl.get()](std::stop_token stop) { p->work(stop); });
    }
  }
  return std::unique_ptr<WebViewHost>(new WebViewHost(std::move(impl)));
}

WebViewHost::~WebViewHost() {
  impl_->close();
  // The loader stays loaded: the runtime's callbacks may still reach into it while the process
  // winds down.
}

void WebViewHost::Resize(HWND window) {
  for (int i = 0; i < 2; ++i) {
    // Before its controller exists a window needs nothing: controllerReady reads the window's size
    // itself.
    if (impl_->windows[i] == window && impl_->controllers[i]) {
      RECT r;
      ::GetClientRect(window, &r);
      impl_->controllers[i]->put_Bounds(r);
    }
  }
}

void WebViewHost::Focus() {
  if (impl_->controllers[0]) {
    impl_->controllers[0]->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
}

}  // namespace tobrinel::shell::win
