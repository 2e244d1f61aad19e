// One scan of one folder as a process of its own, so that its peak memory is the scan's alone:
//   sync_scan DB_DIR FOLDER [PATHS_FILE]
// Opens (or reuses) DB_DIR/outbox.db, scans FOLDER as scope "bench" and prints one line with the
// counters, the wall time of the scan and the process's peak resident memory. With PATHS_FILE
// (one relative path a line), the scan is limited to those paths, as the sync loop's scan of
// the paths a watcher reported. bench/sync_bench runs it beside sha256sum, openssl and find over
// the same files.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "outbox/outbox.h"
#include "sync/syncer.h"

int main(int argc, char** argv) {
  using namespace tobrinel;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: sync_scan DB_DIR FOLDER [PATHS_FILE]\n");
    return 2;
  }
  std::optional<std::vector<std::string>> paths;
  if (argc == 4) {
    paths.emplace();
    std::ifstream in(argv[3]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) paths->push_back(line);
    }
  }
  RealClock clock;
  auto ob = outbox::Outbox::Open(JoinPath(argv[1], "outbox.db"), log::Logger(), clock);
  if (!ob) {
    std::fprintf(stderr, "%s\n", ob.error().Text().c_str());
    return 1;
  }
  // The folder is chosen on this PC, as the sync requires of every folder it reads.
  const std::string folder = FromPath(std::filesystem::absolute(ToPath(argv[2])));
  sync::ChosenFolders chosen(JoinPath(argv[1], "chosen_folders.json"));
  if (Error e = chosen.Add(folder)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 1;
  }
  sync::Deps d;
  d.outbox = ob->get();
  d.clock = &clock;
  d.chosen = &chosen;
  // The files were just made: read at once rather than left to settle, as a long-standing
  // folder would be.
  d.settle = std::chrono::nanoseconds(1);
  if (const char* b = std::getenv("SYNC_SCAN_BATCH")) d.batch_size = std::atoi(b);
  auto s = sync::Syncer::New(std::move(d));
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  api::SyncScope scope;
  scope.id = "bench";
  scope.path = folder;
  auto start = std::chrono::steady_clock::now();
  auto st = (*s)->ScanPaths(Context(), scope, paths);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("files=%lld hashed=%lld changed=%lld unchanged=%lld seconds=%.3f maxrss_mb=%.1f\n",
              static_cast<long long>(st->files), static_cast<long long>(st->hashed),
              static_cast<long long>(st->changed), static_cast<long long>(st->unchanged), secs,
              static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
