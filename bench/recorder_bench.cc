// What a recording costs: one screenshot from capture to JPEG (fingerprint, scale 2560 x 1440 to
// 1280 x 720, encode at quality 75) beside libjpeg-turbo's own encode of the same scaled image, and
// the aggregation cost per raw input event (typing, clicking, scrolling).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image/jpeg.h"
#include "image/scale.h"
#include "platform/platform.h"
#include "recorder/aggregate.h"
#include "recorder/shooter.h"

namespace tobrinel::recorder {
namespace {

// A desktop-like picture: flat panels, a toolbar gradient and lines of "text" (dense
// high-contrast strokes), which is what window captures mostly hold.
platform::Image Screen(int w, int h) {
  platform::Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  std::uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      std::uint8_t r = 240, g = 240, b = 240;
      if (y < 60) {
        r = static_cast<std::uint8_t>(30 + y), g = static_cast<std::uint8_t>(60 + y), b = 140;
      } else if (x < 300) {
        r = 225, g = 230, b = 238;
      }
      const bool text_row = y > 80 && (y % 28) < 14 && x > 320 && (x % 700) < 640;
      if (text_row) {
        seed = seed * 1664525u + 1013904223u;
        if ((seed >> 28) < 5) r = g = b = 20;
      }
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
  return img;
}

const platform::Image& Captured() {
  static const platform::Image img = Screen(2560, 1440);
  return img;
}

}  // namespace

const std::vector<std::uint8_t>& Scaled() {
  static const std::vector<std::uint8_t> px =
      *image::ScaleRGBA(2560, 1440, Captured().rgba, 1280, 720);
  return px;
}

namespace {

void BM_Fingerprint(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(Fingerprint(Captured()));
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);

void BM_Scale(benchmark::State& st) {
  for (auto _ : st)
    benchmark::DoNotOptimize(image::ScaleRGBA(2560, 1440, Captured().rgba, 1280, 720));
}
BENCHMARK(BM_Scale)->Unit(benchmark::kMillisecond);

void BM_EncodeJPEG(benchmark::State& st) {
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto j = image::EncodeJPEG(1280, 720, Scaled(), 75);
    bytes = j->size();
  }
  st.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeJPEG)->Unit(benchmark::kMillisecond);

// The reference: libjpeg-turbo's own encode of the same 1280 x 720 image from RGB rows, as cjpeg
// reads a PPM (quality 75, 4:2:0, the accurate DCT).
void BM_TurboJPEGReference(benchmark::State& st) {
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i < Scaled().size(); i += 4)
    rgb.insert(rgb.end(), &Scaled()[i], &Scaled()[i] + 3);
  tjhandle tj = tjInitCompress();
  for (auto _ : st) {
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), 1280, 1280 * 3, 720, TJPF_RGB, &buf, &size, TJSAMP_420, 75, 0);
    tjFree(buf);
  }
  tjDestroy(tj);
}
BENCHMARK(BM_TurboJPEGReference)->Unit(benchmark::kMillisecond);

// The whole path of one new screenshot after the capture: fingerprint, size, scale, encode.
void BM_ShotPipeline(benchmark::State& st) {
  for (auto _ : st) {
    const auto& img = Captured();
    benchmark::DoNotOptimize(Fingerprint(img));
    const image::Fit fit = image::FitWithin(img.width, img.height, 1280);
    auto px = image::ScaleRGBA(img.width, img.height, img.rgba, fit.width, fit.height);
    benchmark::DoNotOptimize(image::EncodeJPEG(fit.width, fit.height, *px, 75));
  }
}
BENCHMARK(BM_ShotPipeline)->Unit(benchmark::kMillisecond);

// Aggregation alone: no inspector, no capture, batches handed to a sink that keeps nothing.
struct Agg {
  Agg() {
    AggregatorDeps d;
    d.recording_id = "r-bench";
    d.tuning = Tuning{}.WithDefaults();
    d.clock = &clock;
    d.server = &server;
    d.send = [](const Context&, const std::string&, const protocol::Message&) { return Error(); };
    agg = std::make_unique<Aggregator>(std::move(d));
    agg->SetAllowlist({"notepad.exe"});
    ev.window.process = "notepad.exe";
    ev.window.title = "Unbenannt - Editor";
    ev.window.class_name = "Notepad";
  }
  FakeClock clock;
  ServerClock server{clock};
  std::unique_ptr<Aggregator> agg;
  platform::InputEvent ev;
};

void BM_AggregateTyping(benchmark::State& st) {
  Agg a;
  const char* text = "Rechnung Nr. 2025-0042 vom 17.12.";
  std::size_t i = 0;
  for (auto _ : st) {
    const char c = text[i++ % 33];
    a.ev.kind = (i & 1) ? "key_down" : "key_up";
    a.ev.key = std::string(1, c);
    a.ev.text = (i & 1) ? std::string(1, c) : std::string();
    a.ev.time = a.clock.Now();
    a.agg->Handle(a.ev);
    if (i % 64 == 0) {
      a.clock.Advance(std::chrono::seconds(3));  // a pause ends the run; the batch goes out
      a.agg->Tick(a.clock.Now());
    }
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_AggregateTyping);

void BM_AggregateMouse(benchmark::State& st) {
  Agg a;
  std::size_t i = 0;
  for (auto _ : st) {
    const std::size_t k = i++ % 4;
    a.ev.kind = k == 0 ? "mouse_down" : k == 1 ? "mouse_up" : "wheel";
    a.ev.button = "left";
    a.ev.delta = -120;
    a.ev.x = static_cast<int>(i % 1000);
    a.ev.y = 300;
    a.ev.time = a.clock.Now();
    a.agg->Handle(a.ev);
    a.clock.Advance(std::chrono::milliseconds(600));
    if (k == 3) a.agg->Tick(a.clock.Now());
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_AggregateMouse);

}  // namespace
}  // namespace tobrinel::recorder

// --write-ppm=PATH writes the scaled image as a PPM, so that cjpeg can encode the same picture:
//   recorder_bench --write-ppm=/tmp/shot.ppm && time cjpeg -quality 75 /tmp/shot.ppm >/dev/null
int main(int argc, char** argv) {
  const std::string flag = "--write-ppm=";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(flag, 0) != 0) continue;
    std::FILE* f = std::fopen(a.substr(flag.size()).c_str(), "wb");
    if (!f) return 1;
    std::fprintf(f, "P6\n1280 720\n255\n");
    const auto& px = tobrinel::recorder::Scaled();
    for (std::size_t p = 0; p < px.size(); p += 4) std::fwrite(&px[p], 1, 3, f);
    std::fclose(f);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
