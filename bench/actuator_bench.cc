// What the agent adds to the automation helper's own time, on the real desktop: a click carried
// through the whole path (executor, helper actuator with its window lookup and rules, the helper
// process, the input) beside the helper's own Click call, and a batch screenshot (the helper
// captures and shrinks to 1280; the agent checks the PNG and stores and queues it through the
// engine's image upload) beside the helper's own Screenshot call. Windows only;
// bench/actuator_bench.sh runs it under Wine on a 1920x1080 display.
//
//   actuator_bench HELPER_EXE TARGET_EXE [ROUNDS]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "actuator/helper_actuator.h"
#include "actuator/versioned.h"
#include "base/select.h"
#include "base/sys.h"
#include "engine/engine.h"
#include "executor/executor.h"
#include "helper/helper.h"
#include "image/decode.h"
#include "image/png.h"
#include "image/scale.h"
#include "net/http.h"
#include "platform/system.h"

namespace {

using namespace tobrinel;
using Steady = std::chrono::steady_clock;

double Median(const std::function<bool(int)>& once, int rounds, const char* what) {
  std::vector<double> ms;
  // One round first, untimed: the first call pays for loading codecs and touching fresh memory.
  for (int i = -1; i < rounds; ++i) {
    const auto start = Steady::now();
    if (!once(i + 1)) {
      std::printf("%-44s failed\n", what);
      std::exit(1);
    }
    if (i >= 0)
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("%-44s median %8.2f ms   p90 %8.2f ms   (%d rounds)\n", what, median,
              ms[ms.size() * 9 / 10], rounds);
  return median;
}

// The target: another program's window over the whole screen (tests/platform/test_window.exe),
// as the user's programs are. A window of this process would not do: reading its title from
// another thread sends it a message, and clicks into it are handled by this process.
class Target {
 public:
  Target(const std::string& exe, int w, int h) {
    std::wstring line = L"\"" + std::filesystem::path(exe).wstring() + L"\" --rect 0,0," +
                        std::to_wstring(w) + L"," + std::to_wstring(h) +
                        L" --title \"Bench target\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi_)) {
      return;
    }
    WaitForInputIdle(pi_.hProcess, 10000);
    for (int i = 0; i < 500 && !hwnd_; ++i) {
      hwnd_ = FindWindowW(nullptr, L"Bench target");
      if (!hwnd_) Sleep(20);
    }
    if (hwnd_) SetForegroundWindow(hwnd_);
  }
  ~Target() { End(); }
  void End() {
    if (!pi_.hProcess) return;
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
    pi_ = PROCESS_INFORMATION{};
  }
  bool shown() const { return hwnd_ != nullptr; }

 private:
  PROCESS_INFORMATION pi_{};
  HWND hwnd_ = nullptr;
};

// prefix + n (written out: GCC 12 at -O3 warns wrongly about "literal" + std::to_string).
std::string Numbered(const char* prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

class FixedVersions final : public executor::AppVersions {
 public:
  std::string Version(const std::string&) override { return "1.0.0.0"; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: actuator_bench HELPER_EXE TARGET_EXE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::max(3, std::atoi(argv[3])) : 20;
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  std::printf("screen: %dx%d\n", sw, sh);
  Target target(argv[2], sw, sh);
  if (!target.shown()) {
    std::printf("the target window did not show\n");
    return 1;
  }

  const std::string dir =
      (std::filesystem::temp_directory_path() / "tobrinel-actuator-bench").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  helper::HelperConfig hc;
  hc.exe = argv[1];
  hc.dir = dir + "\\helper";
  auto helper = helper::NewHelper(hc);
  if (Error e = helper->Start(Context())) {
    std::printf("helper: %s\n", e.Text().c_str());
    return 1;
  }
  auto platform = platform::New({platform::WithHelper(helper)});

  // The engine only for its image upload: the PNG is stored and its upload queued in the outbox.
  engine::Options eo;
  eo.platform = platform;
  eo.http = net::NewHttpClient(net::ClientOptions{});
  eo.data_dir = dir + "\\data";
  auto eng = engine::Engine::New(std::move(eo));
  if (!eng) {
    std::printf("engine: %s\n", eng.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<engine::Engine> engine(std::move(*eng));

  RealClock clock;
  actuator::HelperOptions ao;
  ao.helper = helper;
  ao.desktop = platform->Desktop();
  ao.images = [engine](const Context& ctx, const std::string& key, std::string_view png) {
    return engine->UploadImage(ctx, key, png);
  };
  ao.allowlist = [] { return std::vector<std::string>{"test_window.exe"}; };
  ao.consent = [] { return true; };
  ao.clock = &clock;
  auto act = std::make_shared<actuator::HelperActuator>(ao);

  const nlohmann::json click_args = {{"loc", {sw / 2, sh / 2}}, {"button", "left"}, {"clicks", 1}};
  const double own_click = Median(
      [&](int) {
        auto r = helper->Call(Context(), "Click", click_args);
        return r && !r->is_error;
      },
      rounds, "helper Click call");

  Median(
      [&](int) {
        protocol::Action a;
        a.id = "a1";
        a.kind = "click";
        a.x = 640;
        a.y = sh * 1280 / sw / 2;
        return act->Do(Context(), {"bench", "d"}, a).first.ok;
      },
      rounds, "  of which: the actuator's Do");

  // The executor with the versioned actuator (no batch screenshot: the click alone).
  std::mutex mu;
  std::shared_ptr<Event> result;  // the round's; guarded by mu
  std::string failure;            // written before result fires
  executor::Options xo;
  xo.actuator = std::make_shared<actuator::Versioned>(act, std::make_shared<FixedVersions>());
  xo.send = [&](const Context&, const std::string&, const protocol::Message& m) {
    if (auto* r = std::get_if<protocol::RunResult>(&m)) {
      if (!r->results.empty() && !r->results[0].ok) failure = r->results[0].error;
      std::lock_guard<std::mutex> l(mu);
      result->Fire();
    }
    return Error();
  };
  auto exec = std::make_shared<executor::Executor>(std::move(xo));
  auto [root, cancel] = WithCancel(Context());
  std::thread loop([&, ctx = root] { (void)exec->Run(ctx); });
  const double path_click = Median(
      [&](int i) {
        auto done = std::make_shared<Event>();
        {
          std::lock_guard<std::mutex> l(mu);
          result = done;
        }
        protocol::RunBatch b;
        b.run_id = "bench";
        b.batch_id = Numbered("c", i);
        protocol::Action a;
        a.id = "a1";
        a.kind = "click";
        a.x = 640;  // the middle of the 1280-wide screenshot
        a.y = sh * 1280 / sw / 2;
        b.actions.push_back(a);
        exec->Enqueue(Context(), b);
        (void)Wait(Context(), *done);
        if (!failure.empty()) std::printf("click: %s\n", failure.c_str());
        return failure.empty();
      },
      rounds, "click through executor, actuator, helper");
  cancel();
  loop.join();

  const double own_full_shot = Median(
      [&](int) {
        auto r = helper->Call(Context(), "Screenshot", nlohmann::json::object());
        return r && !r->is_error;
      },
      rounds, "helper Screenshot call, whole size");
  // The call as the actuator makes it: the helper shrinks before it encodes.
  const double own_shot = Median(
      [&](int) {
        auto r = helper->Call(Context(), "Screenshot", nlohmann::json{{"max_edge", 1280}});
        return r && !r->is_error;
      },
      rounds, "helper Screenshot call, max_edge 1280");
  const double path_shot = Median(
      [&](int i) {
        auto r = act->BatchScreenshot(Context(), {"bench", Numbered("s", i)});
        if (!r) std::printf("screenshot: %s\n", r.error().Text().c_str());
        return r.has_value();
      },
      rounds, "batch screenshot (checked, queued)");

  // Where the batch screenshot's time goes: the shot as our helper sends it, and what a helper
  // that sends the whole shot would cost (decoding, shrinking, encoding again).
  auto pngOf = [&](const nlohmann::json& args) {
    std::string png;
    auto raw = helper->Call(Context(), "Screenshot", args);
    if (raw) {
      for (const auto& c : raw->content) {
        if (c.type == "image") png = c.data;
      }
    }
    return png;
  };
  const std::string sent = pngOf(nlohmann::json{{"max_edge", 1280}});
  Median([&](int) { return image::CheckPNG(sent).has_value(); }, rounds,
         "  of which: PNG structure check");
  std::string out = sent;
  Median([&](int i) { return !engine->UploadImage(Context(), Numbered("k", i), out); }, rounds,
         "  of which: stored and queued");
  const std::string png = pngOf(nlohmann::json::object());
  if (png.empty()) return 1;
  image::Pixels px, small;
  Median(
      [&](int) {
        auto r = image::Decode(png);
        if (r) px = std::move(*r);
        return r.has_value();
      },
      rounds, "a whole-size shot instead: decoding");
  const double k = 1280.0 / std::max(px.width, px.height);
  Median(
      [&](int) {
        auto r = image::Scale(px, static_cast<int>(px.width * k + 0.5),
                              static_cast<int>(px.height * k + 0.5), image::Filter::kCatmullRom);
        if (r) small = std::move(*r);
        return r.has_value();
      },
      rounds, "  shrinking");
  Median(
      [&](int) {
        auto r = image::EncodePNG(small.width, small.height, small.rgba);
        return r.has_value();
      },
      rounds, "  PNG encoding");
  Median([&](int) { return platform->Desktop()->WindowAt(Context(), sw / 2, sh / 2).has_value(); },
         rounds, "the click's window lookup");

  std::printf(
      "click: %.2fx the helper's own time; batch screenshot: %.2fx the helper's call as the "
      "actuator makes it, %.2fx its whole-size call\n",
      path_click / own_click, path_shot / own_shot, path_shot / own_full_shot);
  (void)helper->Close();
  (void)engine->Close();
  std::fflush(stdout);
  target.End();
  std::_Exit(0);  // everything is closed; the static destructors have nothing to add
}
