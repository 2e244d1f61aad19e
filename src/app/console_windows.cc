#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/console.h"
#include "base/win.h"

namespace tobrinel::app {

void PrepareConsole() { ::SetConsoleOutputCP(CP_UTF8); }

void UseConsole(bool own) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && !(own && ::AllocConsole())) return;
  // A handle that was already there (a file, a pipe) stays; only missing ones go to the console.
  auto keep = [](DWORD which, HANDLE old, FILE* f, const char* device, const char* mode) {
    if (old != nullptr && old != INVALID_HANDLE_VALUE) {
      ::SetStdHandle(which, old);
    } else if (std::freopen(device, mode, f) == nullptr) {
      return;
    }
  };
  keep(STD_INPUT_HANDLE, in, stdin, "CONIN$", "r");
  keep(STD_OUTPUT_HANDLE, out, stdout, "CONOUT$", "w");
  keep(STD_ERROR_HANDLE, err, stderr, "CONOUT$", "w");
}

Error OpenInBrowser(const std::string& target) {
  const std::wstring w = win::Wide(target);
  // Values above 32 mean success (the documented contract of ShellExecuteW).
  auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return Error("open browser: ShellExecute failed with " + std::to_string(r));
  return Error();
}

struct InterruptWatcher::Impl {
  std::function<void(int)> on_interrupt;
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  int inflight = 0;  // handler calls still using this watcher
  bool done = false;
};

namespace {

// The console calls its handler on a new thread of its own, without a user pointer. g_mu makes
// taking the watcher and registering the call one step, so the destructor can wait for the call.
std::mutex g_mu;
InterruptWatcher::Impl* g_watcher = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  InterruptWatcher::Impl* w;
  int n;
  {
    std::lock_guard global(g_mu);
    w = g_watcher;
    if (w == nullptr) return FALSE;
    std::lock_guard lock(w->mu);
    ++w->inflight;
    n = ++w->count;
  }
  w->on_interrupt(n);
  std::unique_lock lock(w->mu);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning lets the system end the process at once: hold it until shutdown is done.
    w->cv.wait_for(lock, std::chrono::seconds(5), [w] { return w->done; });
  }
  --w->inflight;
  w->cv.notify_all();
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::Install(
    std::function<void(int)> on_interrupt) {
  auto impl = std::make_unique<Impl>();
  impl->on_interrupt = std::move(on_interrupt);
  {
    std::lock_guard global(g_mu);
    if (g_watcher != nullptr) {
      return tl::unexpected(Error("console: an interrupt watcher is already installed"));
    }
    g_watcher = impl.get();
  }
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    std::lock_guard global(g_mu);
    g_watcher = nullptr;
    return tl::unexpected(
        Error("console: SetConsoleCtrlHandler failed: error " + std::to_string(::GetLastError())));
  }
  return std::unique_ptr<InterruptWatcher>(new InterruptWatcher(std::move(impl)));
}

InterruptWatcher::InterruptWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InterruptWatcher::~InterruptWatcher() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    std::lock_guard global(g_mu);
    g_watcher = nullptr;
  }
  Done();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->inflight == 0; });
}

void InterruptWatcher::Done() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->done = true;
  }
  impl_->cv.notify_all();
}

}  // namespace tobrinel::app
