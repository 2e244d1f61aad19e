// The sync loop with the real clock and the OS's watcher:
//   sync_watch WORK_DIR [FOLDERS] [IDLE_SECONDS]
// 1. Latency: a file is written into a watched scope; the time until its upload item is in the
//    outbox, with the default quiet time of 2 s. Five rounds; each one is printed.
// 2. Idle cost: the CPU time the process uses while it watches FOLDERS (default 20,000) folders
//    in which nothing happens, over IDLE_SECONDS (default 60).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "outbox/outbox.h"
#include "sync/syncer.h"

namespace {

double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tobrinel;
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  if (argc < 2) {
    std::fprintf(stderr, "usage: sync_watch WORK_DIR [FOLDERS] [IDLE_SECONDS]\n");
    return 2;
  }
  std::string work = argv[1];
  int folders = argc > 2 ? std::atoi(argv[2]) : 20000;
  int idle = argc > 3 ? std::atoi(argv[3]) : 60;
  std::string root = JoinPath(work, "scope");
  fs::remove_all(work);
  for (int i = 0; i < folders; ++i) {
    std::string d = "d", e = "e";
    d += std::to_string(i / 100);
    e += std::to_string(i % 100);
    fs::create_directories(fs::path(root) / d / e);
  }

  RealClock clock;
  auto ob = outbox::Outbox::Open(JoinPath(work, "outbox.db"), log::Logger(), clock);
  if (!ob) return std::fprintf(stderr, "%s\n", ob.error().Text().c_str()), 1;
  sync::Deps d;
  d.outbox = ob->get();
  d.clock = &clock;
  auto s = sync::Syncer::New(std::move(d));
  if (!s) return std::fprintf(stderr, "%s\n", s.error().Text().c_str()), 1;
  api::SyncScope scope;
  scope.id = "bench";
  scope.path = root;
  Signal trigger;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread loop([&, ctx = ctx] {
    (void)(*s)->Run(
        ctx,
        [&]() -> std::optional<api::SyncConfig> {
          return api::SyncConfig{{}, {scope}};
        },
        trigger);
  });
  auto pending = [&] { return (*ob)->CountPending(Context(), "sync:").value_or(-1); };
  auto t0 = Clock::now();
  while ((*s)->Snapshot().last_scan == Time{})
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("first full scan of %d folders: %.2f s\n", folders,
              std::chrono::duration<double>(Clock::now() - t0).count());

  for (int round = 0; round < 5; ++round) {
    std::int64_t before = pending();
    auto start = Clock::now();
    std::string name = "file";
    name += std::to_string(round);
    std::ofstream(fs::path(root) / "d7" / "e7" / name) << "round " << round;
    while (pending() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("write to queued upload, round %d: %.3f s\n", round,
                std::chrono::duration<double>(Clock::now() - start).count());
  }

  double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  double cpu = CpuSeconds() - cpu0;
  std::printf("CPU while watching %d idle folders for %d s: %.3f s (%.3f%% of one core)\n", folders,
              idle, cpu, 100.0 * cpu / idle);
  cancel();
  loop.join();
  fs::remove_all(work);
  return 0;
}
