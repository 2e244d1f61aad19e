// Requests per second of this build's HTTP client for a small GET on a kept-alive loopback
// connection. Google Benchmark does not build for Windows here; this prints the same figure for
// both backends: http_rps [seconds].
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/context.h"
#include "net/http.h"
#include "testing/http_server.h"

int main(int argc, char** argv) {
  using namespace tobrinel;
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  testing::HttpServer server([](testing::Exchange& ex) {
    ex.response.headers.emplace_back("Content-Type", "application/json");
    ex.response.body = R"({"server_time":"2025-03-01T10:15:30Z"})";
  });
  auto client = net::NewHttpClient();
  net::Request req;
  req.url = server.Url() + "/v1/device/time/";
  req.headers.Set("Authorization", "Bearer token");
  auto once = [&] {
    auto resp = client->Do(Context(), req);
    if (!resp) {
      std::fprintf(stderr, "request failed: %s\n", resp.error().Text().c_str());
      std::exit(1);
    }
    (void)resp->ReadAll(1 << 16);
  };
  for (int i = 0; i < 100; ++i) once();  // warm-up: connection made, caches filled
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  long n = 0;
  while (std::chrono::steady_clock::now() < end) {
    once();
    ++n;
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld requests in %.2f s: %.0f requests/second over %d connection(s)\n", n, took,
              n / took, server.Connections());
  return 0;
}
