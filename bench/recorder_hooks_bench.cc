// What recording costs the user under Wine: the time from an injected key to its arrival in a
// window, without and with the recorder's input hooks running (their procedures run before every
// key reaches any window), and the cost of capturing a full-HD window.
//   recorder_hooks_bench.exe [SAMPLES]      (bench/recorder_hooks_bench.sh sets up Wine)
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/select.h"
#include "platform/windows/capture_windows.h"
#include "platform/windows/hooks_windows.h"

using namespace tobrinel;

namespace {

std::atomic<long long> g_arrived{0};

long long Now() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

double Micros(long long ticks) {
  static const double freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  return static_cast<double>(ticks) * 1e6 / freq;
}

LRESULT CALLBACK PassOn(int code, WPARAM wp, LPARAM lp) {
  return CallNextHookEx(nullptr, code, wp, lp);
}

// The floor: a low-level keyboard hook whose procedure only passes the call on, on a thread of its
// own as ours is. What the system itself charges for any hook.
struct BareHook {
  BareHook() {
    std::atomic<bool> ready{false};
    thread = std::thread([&] {
      MSG m;
      PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      tid = GetCurrentThreadId();
      HHOOK h = SetWindowsHookExW(WH_KEYBOARD_LL, PassOn, GetModuleHandleW(nullptr), 0);
      ready = true;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
      UnhookWindowsHookEx(h);
    });
    while (!ready.load()) std::this_thread::yield();
  }
  ~BareHook() {
    PostThreadMessageW(tid, WM_QUIT, 0, 0);
    thread.join();
  }
  std::thread thread;
  std::atomic<DWORD> tid{0};
};

LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_KEYDOWN) g_arrived = Now();
  return DefWindowProcW(h, msg, wp, lp);
}

struct Stats {
  double median, p90, max;
};

Stats Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

// Sends key presses one at a time and waits for each to arrive (the window's thread pumps).
std::vector<double> KeyLatencies(int samples) {
  std::vector<double> out;
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = 'A';
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  for (int i = 0; i < samples; ++i) {
    g_arrived = 0;
    const long long sent = Now();
    SendInput(1, &in[0], sizeof(INPUT));
    while (g_arrived.load() == 0) std::this_thread::yield();
    out.push_back(Micros(g_arrived.load() - sent));
    SendInput(1, &in[1], sizeof(INPUT));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 500;
  SetProcessDPIAware();
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  std::atomic<HWND> window{nullptr};
  std::atomic<DWORD> ui_tid{0};
  std::thread ui([&] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = CreateSolidBrush(RGB(40, 90, 160));
    wc.lpszClassName = L"TobrinelHooksBench";
    RegisterClassExW(&wc);
    HWND h = CreateWindowExW(0, wc.lpszClassName, L"Bench", WS_POPUP | WS_VISIBLE, 0, 0, sw, sh,
                             nullptr, nullptr, wc.hInstance, nullptr);
    SetForegroundWindow(h);
    SetFocus(h);
    ui_tid = GetCurrentThreadId();
    window = h;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    DestroyWindow(h);
  });
  while (!window.load()) std::this_thread::yield();
  KeyLatencies(20);  // warm up

  // The machine is shared: the three set-ups take turns in rounds, so that a busy spell does not
  // fall on one of them alone.
  constexpr int kRounds = 5;
  std::vector<double> plain_v, bare_v, ours_v;
  platform::RecorderHooks hooks;
  auto sink = std::make_shared<Queue<platform::InputEvent>>(8192);
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<long> events{0};
  std::thread drain([&, c = ctx] {
    while (sink->Receive(c)) events++;
  });
  for (int round = 0; round < kRounds; ++round) {
    auto p = KeyLatencies(samples / kRounds);
    plain_v.insert(plain_v.end(), p.begin(), p.end());
    {
      BareHook hook;
      KeyLatencies(10);
      auto b = KeyLatencies(samples / kRounds);
      bare_v.insert(bare_v.end(), b.begin(), b.end());
    }
    if (Error e = hooks.Start(Context(), sink)) {
      std::printf("hooks: %s\n", e.Text().c_str());
      return 1;
    }
    KeyLatencies(10);
    auto o = KeyLatencies(samples / kRounds);
    ours_v.insert(ours_v.end(), o.begin(), o.end());
    (void)hooks.Stop();
  }
  cancel();
  drain.join();
  const Stats plain = Summary(plain_v), bare = Summary(bare_v), hooked = Summary(ours_v);

  std::printf("key to window, %d samples (us)   median   p90     max\n", samples);
  std::printf("  without hooks                    %7.1f %7.1f %7.1f\n", plain.median, plain.p90,
              plain.max);
  std::printf("  with a hook that only passes on  %7.1f %7.1f %7.1f\n", bare.median, bare.p90,
              bare.max);
  std::printf("  with recording hooks             %7.1f %7.1f %7.1f\n", hooked.median, hooked.p90,
              hooked.max);
  std::printf("  added at the median              %7.1f\n", hooked.median - plain.median);
  std::printf("  events converted                 %ld\n", events.load());

  platform::WindowsCapture capture;
  platform::Window self;
  self.pid = GetCurrentProcessId();
  std::vector<double> ms;
  int w = 0, h = 0;
  for (int i = 0; i < 30; ++i) {
    const long long t0 = Now();
    auto f = capture.CaptureWindow(Context(), self);
    const long long t1 = Now();
    if (!f) {
      std::printf("capture: %s\n", f.error().Text().c_str());
      return 1;
    }
    w = f->image.width;
    h = f->image.height;
    ms.push_back(Micros(t1 - t0) / 1000.0);
  }
  const Stats cap = Summary(ms);
  std::printf("capture of %dx%d, 30 rounds (ms)  %7.2f %7.2f %7.2f\n", w, h, cap.median, cap.p90,
              cap.max);
  PostThreadMessageW(ui_tid, WM_QUIT, 0, 0);
  ui.join();
  return 0;
}
