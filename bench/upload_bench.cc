// One whole upload through the agent's uploader, as the "upload" loop makes it, against a running
// service (bench/upload_bench.sh starts the devserver and compares with curl). Prints one JSON
// line: the time to hash the file, the time of the whole delivery (create, presign, every part,
// complete), the time from the first part's PUT to the last part's answer, and the process's
// peak resident memory.
//
// Usage: upload_bench <server URL> <device token> <file>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "api/transport.h"
#include "base/clock.h"
#include "outbox/outbox.h"
#include "upload/upload.h"

namespace {

using namespace tobrinel;
using Steady = std::chrono::steady_clock;

// Notes when the storage PUTs begin and end, around the agent's real client.
class Timed final : public net::HttpClient {
 public:
  explicit Timed(std::shared_ptr<net::HttpClient> next) : next_(std::move(next)) {}
  Result<net::Response> Do(const Context& ctx, const net::Request& req) override {
    bool put = req.method == "PUT";
    if (put) {
      std::lock_guard<std::mutex> l(mu_);
      if (!first_) first_ = Steady::now();
    }
    auto r = next_->Do(ctx, req);
    if (put) {
      std::lock_guard<std::mutex> l(mu_);
      last_ = Steady::now();
    }
    return r;
  }
  double Seconds() {
    std::lock_guard<std::mutex> l(mu_);
    return first_ && last_ ? std::chrono::duration<double>(*last_ - *first_).count() : 0;
  }

 private:
  std::shared_ptr<net::HttpClient> next_;
  std::mutex mu_;
  std::optional<Steady::time_point> first_, last_;
};

// The high-water mark of the resident set, in KiB (Linux).
long PeakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int Fail(const char* what, const Error& e) {
  std::fprintf(stderr, "upload_bench: %s: %s\n", what, e.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: upload_bench <server URL> <device token> <file>\n");
    return 2;
  }
  const std::string file = argv[3];
  auto dir = std::filesystem::temp_directory_path() /
             ("upload_bench_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);

  int code = 0;
  {
    RealClock clock;
    auto box = outbox::Outbox::Open((dir / "outbox.db").string(), log::Logger(), clock);
    if (!box) return Fail("outbox", box.error());
    std::shared_ptr<net::HttpClient> real = net::NewHttpClient();
    auto timed = std::make_shared<Timed>(real);
    auto up = upload::Uploader::New(**box, timed, log::Logger(), {}, clock);
    if (!up) return Fail("uploader", up.error());
    auto api = api::NewAPIClient(argv[1], real, argv[2]);
    if (!api) return Fail("api", api.error());

    upload::Request req;
    req.path = file;
    req.purpose = "run";
    req.idempotency_key = "bench:" + dir.filename().string();
    auto t0 = Steady::now();
    auto id = (*up)->Enqueue(Context(), req);
    if (!id) return Fail("enqueue", id.error());
    auto t1 = Steady::now();
    auto item = (*box)->Get(Context(), *id);
    if (!item) return Fail("get", item.error());
    auto handler = (*up)->Handler(std::make_shared<api::ClientWithResponses>(std::move(*api)));
    Error err = handler(Context(), item->first);
    auto t2 = Steady::now();
    if (err) return Fail("upload", err);

    const double bytes = static_cast<double>(std::filesystem::file_size(file));
    const double hash_s = std::chrono::duration<double>(t1 - t0).count();
    const double deliver_s = std::chrono::duration<double>(t2 - t1).count();
    const double parts_s = timed->Seconds();
    std::printf(
        "{\"bytes\":%.0f,\"hash_s\":%.3f,\"hash_MBps\":%.1f,\"deliver_s\":%.3f,"
        "\"deliver_MBps\":%.1f,\"parts_s\":%.3f,\"parts_MBps\":%.1f,\"peak_rss_kib\":%ld}\n",
        bytes, hash_s, bytes / 1e6 / hash_s, deliver_s, bytes / 1e6 / deliver_s, parts_s,
        parts_s > 0 ? bytes / 1e6 / parts_s : 0.0, PeakRssKiB());
    if (Error e = (*box)->Close()) code = Fail("close", e);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}
