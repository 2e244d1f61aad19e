// The control channel's costs against the devserver on loopback, on both targets (Google
// Benchmark does not build for Windows here, so this prints its own figures):
//   channel_bench rps [seconds]    round trips per second of a small message over one kept-alive
//                                  WebSocket (the server answers each with an "error" message)
//   channel_bench idle [seconds]   CPU time of the process while the channel is online and only
//                                  heartbeats flow (every 30 s), over 60 s by default
// The devserver runs in this process on the real clock and idles too; its share is included.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include "api/transport.h"
#include "base/context.h"
#include "devserver/server.h"
#include "net/http.h"
#include "net/websocket.h"
#include "transport/channel.h"

namespace {

using namespace tobrinel;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double CpuSeconds() {
#ifdef _WIN32
  FILETIME create, exit, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &create, &exit, &kernel, &user);
  auto value = [](const FILETIME& f) {
    return (static_cast<unsigned long long>(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 1e7;
  };
  return value(kernel) + value(user);
#else
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
#endif
}

struct Device {
  std::string id;
  std::string token;
};

// Pairs a device with the devserver, which claims every pairing at once.
Device Pair(const std::string& url, const std::shared_ptr<net::HttpClient>& http) {
  auto api = api::NewAPIClient(url, http, "");
  if (!api) Die(api.error().Text());
  api::PairingRequest req;
  req.agent_version = "0.2.0-rc.2";
  req.capabilities = {"sync", "execute"};
  req.hostname = "bench-pc";
  req.platform = "windows";
  req.public_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto started = api->StartPairingWithResponse(Context(), req);
  if (!started || !started->JSON201) Die("pairing did not start");
  auto status = api->GetPairingWithResponse(Context(), started->JSON201->pairing_id,
                                            {api::Bearer(started->JSON201->poll_secret)});
  if (!status || !status->JSON200 || !status->JSON200->token) Die("pairing not claimed");
  return Device{status->JSON200->device_id.value_or(""), *status->JSON200->token};
}

int RoundTrips(const std::string& url, const std::shared_ptr<net::HttpClient>& http,
               const Device& d, double seconds) {
  net::WebSocketRequest req;
  req.url = *transport::WebSocketURL(url);
  req.headers.Set("Authorization", "Bearer " + d.token);
  auto ws = http->DialWebSocket(Context(), req);
  if (!ws) Die(ws.error().Text());
  protocol::Hello hello;
  hello.device_id = d.id;
  hello.agent_version = "0.2.0-rc.2";
  hello.platform = "windows";
  if (Error e = (*ws)->Write(Context(), protocol::Encode(hello))) Die(e.Text());
  // A type the service does not take from devices: it answers with a small "error" message.
  const std::string ping = R"({"type":"ping"})";
  auto once = [&] {
    if (Error e = (*ws)->Write(Context(), ping)) Die(e.Text());
    auto reply = (*ws)->Read(Context());
    if (!reply) Die(reply.error().Text());
  };
  for (int i = 0; i < 200; ++i) once();  // warm-up
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  long n = 0;
  while (std::chrono::steady_clock::now() < end) {
    once();
    ++n;
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld round trips in %.2f s: %.0f round trips/second over one WebSocket\n", n, took,
              n / took);
  (*ws)->Close(1000, "agent shutting down");
  return 0;
}

int Idle(const std::string& url, const std::shared_ptr<net::HttpClient>& http, const Device& d,
         double seconds) {
  transport::ChannelOptions o;
  o.ServerURL = url;
  o.Token = d.token;
  o.HTTP = http;
  o.Hello = [&] {
    protocol::Hello h;
    h.device_id = d.id;
    h.agent_version = "0.2.0-rc.2";
    h.platform = "windows";
    return h;
  };
  RealClock clock;
  o.Heartbeat = [&] {
    protocol::Heartbeat hb;
    hb.ts = clock.Now();
    hb.status = "idle";
    return hb;
  };
  o.HeartbeatInterval = [] { return Duration(std::chrono::seconds(30)); };
  o.Clock = &clock;
  auto ch = transport::NewChannel(o);
  if (!ch) Die(ch.error().Text());
  auto [ctx, cancel] = WithCancel(Context());
  std::thread run([&, ctx = ctx] { (void)(*ch)->Run(ctx); });
  while ((*ch)->Mode() != transport::kModeWS) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double cpu = CpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("idle online for %.1f s: %.3f s CPU (%.4f%% of one core), mode %s\n", wall, cpu,
              100 * cpu / wall, (*ch)->Mode().c_str());
  cancel();
  run.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "rps") != 0 && std::strcmp(argv[1], "idle") != 0)) {
    Die("usage: channel_bench rps|idle [seconds]");
  }
  bool rps = std::strcmp(argv[1], "rps") == 0;
  double seconds = argc > 2 ? std::atof(argv[2]) : (rps ? 3.0 : 60.0);
  devserver::ServerOptions so;
  so.listen = "127.0.0.1:0";
  so.settings.auto_claim = true;
  auto server = devserver::Server::Start(so);
  if (!server) Die(server.error().Text());
  std::shared_ptr<net::HttpClient> http = net::NewHttpClient();
  Device d = Pair((*server)->URL(), http);
  return rps ? RoundTrips((*server)->URL(), http, d, seconds) : Idle((*server)->URL(), http, d,
                                                                      seconds);
}
