// The first sync of a folder of many small files, as the agent makes it: the scan queues an upload
// per file, and the outbox's "upload" loop (with the given number of workers) and "message" loop
// deliver them to a devserver in this process, on loopback, optionally with a delay on every
// request to stand for a distant server. Prints one JSON line: the time of the scan, the time
// from the scan's end until the last item was delivered, and the files per second of both.
//
// Usage: sync_upload_bench [--files N] [--size BYTES] [--workers N] [--delay-ms MS]
//        (defaults: 10000 files of 4096 bytes, the agent's worker count, no delay)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "api/transport.h"
#include "base/clock.h"
#include "base/files.h"
#include "devserver/server.h"
#include "outbox/outbox.h"
#include "sync/syncer.h"
#include "upload/upload.h"

namespace {

using namespace tobrinel;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

int Fail(const char* what, const Error& e) {
  std::fprintf(stderr, "sync_upload_bench: %s: %s\n", what, e.Text().c_str());
  return 1;
}

// An admin call's answer as JSON (null when it failed).
Json Admin(net::HttpClient& http, const std::string& url, const std::string& method,
           const Json& body = nullptr) {
  net::Request req;
  req.method = method;
  req.url = url;
  if (!body.is_null()) req.body = net::Body::Bytes(body.dump());
  auto rsp = http.Do(Context(), req);
  if (!rsp) return nullptr;
  auto text = rsp->ReadAll(std::uint64_t{1} << 30);
  if (!text) return nullptr;
  return Json::parse(*text, nullptr, false);
}

// prefix + n + suffix. (GCC 12 warns falsely about "literal" + std::to_string at -O3.)
std::string Name(const char* prefix, unsigned long long n, const char* suffix = "") {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%llu%s", prefix, n, suffix);
  return buf;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int files = 10000, size = 4096, workers = upload::kWorkers, delay_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--files")) files = v;
    else if (!std::strcmp(argv[i], "--size")) size = v;
    else if (!std::strcmp(argv[i], "--workers")) workers = v;
    else if (!std::strcmp(argv[i], "--delay-ms")) delay_ms = v;
    else {
      std::fprintf(stderr, "usage: sync_upload_bench [--files N] [--size BYTES] [--workers N] "
                           "[--delay-ms MS]\n");
      return 2;
    }
  }
  std::mt19937_64 rng{std::random_device{}()};
  const auto dir = std::filesystem::temp_directory_path() /
                   Name("tobrinel_sync_upload_bench_", rng() % 1000000000);
  const auto scope_dir = dir / "scope";
  for (int i = 0; i < files; ++i) {
    auto sub = scope_dir / Name("d", static_cast<unsigned>(i / 100));
    if (i % 100 == 0) std::filesystem::create_directories(sub);
    std::string data(static_cast<std::size_t>(size), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(sub / Name("f", static_cast<unsigned>(i), ".bin"), std::ios::binary) << data;
  }

  int code = 0;
  {
    devserver::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    auto server = devserver::Server::Start(opts);
    if (!server) return Fail("devserver", server.error());
    const std::string url = (*server)->URL();
    std::shared_ptr<net::HttpClient> http = net::NewHttpClient();

    // Paired the way the agent pairs, with the admin API as the user's phone.
    auto anon = api::NewAPIClient(url, http, "");
    if (!anon) return Fail("api", anon.error());
    api::PairingRequest preq;
    preq.agent_version = "bench";
    preq.capabilities = {"sync"};
    preq.hostname = "bench";
    preq.public_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    auto started = anon->StartPairingWithResponse(Context(), preq);
    if (!started || !started->JSON201) return Fail("pairing", Error("no pairing"));
    Admin(*http, url + "/admin/pairings/claim", "POST", Json{{"code", started->JSON201->code}});
    auto status = anon->GetPairingWithResponse(Context(), started->JSON201->pairing_id,
                                               {api::Bearer(started->JSON201->poll_secret)});
    if (!status || !status->JSON200 || !status->JSON200->token) {
      return Fail("pairing", Error("no token"));
    }
    const std::string device = status->JSON200->device_id.value_or("");
    auto client = api::NewAPIClient(url, http, *status->JSON200->token);
    if (!client) return Fail("api", client.error());
    auto api = std::make_shared<api::ClientWithResponses>(std::move(*client));
    if (delay_ms > 0) {
      Admin(*http, url + "/admin/faults", "PUT",
            Json{{"delays", Json::array({Json{{"operation", "*"},
                                              {"seconds", delay_ms / 1000.0}}})}});
    }

    RealClock clock;
    auto box = outbox::Outbox::Open(FromPath(dir / "outbox.db"), log::Logger(), clock);
    if (!box) return Fail("outbox", box.error());
    auto up = upload::Uploader::New(**box, http, log::Logger(), {}, clock);
    if (!up) return Fail("uploader", up.error());
    sync::ChosenFolders chosen(FromPath(dir / "chosen_folders.json"));
    if (Error e = chosen.Add(FromPath(scope_dir))) return Fail("chosen", e);
    sync::Deps deps;
    deps.outbox = box->get();
    deps.uploader = up->get();
    deps.clock = &clock;
    deps.chosen = &chosen;
    deps.data_dir = FromPath(dir / "data");
    // The files were just made: read at once rather than left to settle, as a long-standing
    // folder would be.
    deps.settle = std::chrono::nanoseconds(1);
    auto syncer = sync::Syncer::New(std::move(deps));
    if (!syncer) return Fail("syncer", syncer.error());
    api::SyncScope scope;
    scope.id = "bench";
    scope.path = FromPath(scope_dir);

    auto t0 = Steady::now();
    auto st = (*syncer)->ScanScope(Context(), scope);
    if (!st) return Fail("scan", st.error());
    auto t1 = Steady::now();
    auto [ctx, cancel] = WithCancel(Context());
    std::thread uploads(
        [&, c = ctx] { (void)(*box)->Run(c, std::string(upload::kKind), (*up)->Handler(api), workers); });
    std::thread messages([&, c = ctx] {
      (void)(*box)->Run(c, "message", [&](const Context& ic, const outbox::Item& item) {
        auto rsp = api->PostMessagesWithBodyWithResponse(
            ic, "application/json", net::Body::Bytes("{\"messages\":[" + item.payload + "]}"));
        if (!rsp) return rsp.error();
        return api::CheckStatus(*rsp, {202});
      });
    });
    for (;;) {
      auto counts = (*box)->Counts(Context());
      if (counts && !counts->count("pending")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto t2 = Steady::now();
    cancel();
    uploads.join();
    messages.join();

    auto summary = Admin(*http, url + "/admin/devices/" + device, "GET");
    const auto counts = (*box)->Counts(Context()).value_or(std::map<std::string, std::int64_t>{});
    const double scan_s = Seconds(t1 - t0), deliver_s = Seconds(t2 - t1);
    std::printf(
        "{\"files\":%d,\"size\":%d,\"workers\":%d,\"delay_ms\":%d,\"queued\":%lld,"
        "\"completed_on_server\":%s,\"dead\":%lld,\"scan_s\":%.3f,\"deliver_s\":%.3f,"
        "\"deliver_files_per_s\":%.1f,\"first_sync_files_per_s\":%.1f}\n",
        files, size, workers, delay_ms, static_cast<long long>(st->changed),
        summary.is_object() ? summary["uploads"]["completed"].dump().c_str() : "null",
        static_cast<long long>(counts.count("dead") ? counts.at("dead") : 0), scan_s, deliver_s,
        files / deliver_s, files / (scan_s + deliver_s));
    if (Error e = (*box)->Close()) code = Fail("close", e);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}
