// Requests per second of the agent's HTTP client (the libcurl backend) for a small GET on a
// kept-alive loopback connection: the cost of one API round trip minus the network.
#include <benchmark/benchmark.h>

#include "base/context.h"
#include "net/http.h"
#include "testing/http_server.h"

namespace tobrinel::net {
namespace {

void BM_SmallGetKeptAlive(benchmark::State& state) {
  testing::HttpServer server([](testing::Exchange& ex) {
    ex.response.headers.emplace_back("Content-Type", "application/json");
    ex.response.body = R"({"server_time":"2025-03-01T10:15:30Z"})";
  });
  auto client = NewHttpClient();
  Request req;
  req.url = server.Url() + "/v1/device/time/";
  req.headers.Set("Authorization", "Bearer token");
  for (auto _ : state) {
    auto resp = client->Do(Context(), req);
    if (!resp) {
      state.SkipWithError(resp.error().Text().c_str());
      break;
    }
    auto body = resp->ReadAll(1 << 16);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = server.Connections();
}
BENCHMARK(BM_SmallGetKeptAlive)->UseRealTime();

}  // namespace
}  // namespace tobrinel::net

BENCHMARK_MAIN();
