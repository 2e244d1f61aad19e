// What the wire layer costs on top of the JSON library: Decode of a 20-action "run.batch" next to
// nlohmann::json::parse of the same text alone, and writing one "run.step".
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "protocol/messages.h"

namespace tobrinel::protocol {
namespace {

// A realistic batch: every kind of action, with the fields the server fills for it.
std::string BatchText() {
  RunBatch b;
  b.run_id = "run_01HQ7Z3K8M2X";
  b.batch_id = "batch_0007";
  b.title = "Rechnung in DATEV erfassen";
  for (int i = 0; i < 20; ++i) {
    Action a;
    a.id = "act_" + std::to_string(i);
    switch (i % 10) {
      case 0:
        a.kind = "activate";
        a.process = "msedge.exe";
        a.title_pattern = "(?i)DATEV.*- Microsoft Edge$";
        a.launch = true;
        break;
      case 1:
        a.kind = "click";
        a.x = 412 + i;
        a.y = 218;
        a.modifiers = {"ctrl"};
        break;
      case 2:
        a.kind = "type";
        a.text = "Rechnung 2025-0042, Betrag 1.190,00 EUR";
        break;
      case 3:
        a.kind = "key";
        a.combo = "tab";
        a.repeat = 2;
        break;
      case 4:
        a.kind = "scroll";
        a.x = 640;
        a.y = 400;
        a.direction = "down";
        a.amount = 3;
        break;
      case 5:
        a.kind = "wait";
        a.seconds = 1.5;
        break;
      case 6:
        a.kind = "zoom";
        a.region = std::array<std::int64_t, 4>{100, 100, 500, 400};
        break;
      case 7:
        a.kind = "click";
        a.x = 10;
        a.y = 700;
        a.button = "right";
        a.clicks = 1;
        break;
      case 8:
        a.kind = "snapshot";
        break;
      default:
        a.kind = "screenshot";
        break;
    }
    b.actions.push_back(a);
  }
  return Encode(b);
}

void BM_DecodeRunBatch20(benchmark::State& state) {
  const std::string text = BatchText();
  for (auto _ : state) {
    auto m = Decode(text);
    if (!m) state.SkipWithError(m.error().Text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeRunBatch20);

void BM_NlohmannParseRunBatch20(benchmark::State& state) {
  const std::string text = BatchText();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseRunBatch20);

// The part of Decode spent in the RE2 compile of the one "title_pattern" of each activate action.
void BM_ValidateRunBatch20(benchmark::State& state) {
  auto m = Decode(BatchText());
  const auto& actions = std::get<RunBatch>(*m).actions;
  for (auto _ : state) {
    for (const auto& a : actions) benchmark::DoNotOptimize(a.Validate());
  }
}
BENCHMARK(BM_ValidateRunBatch20);

RunStep Step() {
  RunStep s;
  s.idempotency_key = "run:run_01HQ7Z3K8M2X:batch_0007:act_2:step";
  s.run_id = "run_01HQ7Z3K8M2X";
  s.batch_id = "batch_0007";
  s.action_id = "act_2";
  s.kind = "type";
  s.started_at = ParseRFC3339("2025-03-01T10:15:30.25Z").value();
  s.finished_at = ParseRFC3339("2025-03-01T10:15:31.0625Z").value();
  s.ok = true;
  s.text_length = 40;
  s.target = StepTarget{"msedge.exe", "DATEV Unternehmen online - Microsoft Edge", "122.0.2365.92",
                        std::array<std::int64_t, 4>{0, 0, 1280, 720}};
  return s;
}

void BM_EncodeRunStep(benchmark::State& state) {
  const RunStep s = Step();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = Encode(s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeRunStep);

// For scale: the JSON library writing an already built document of the same shape.
void BM_NlohmannDumpRunStep(benchmark::State& state) {
  const auto j = ToJson(Step());
  for (auto _ : state) {
    std::string text = j.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannDumpRunStep);

}  // namespace
}  // namespace tobrinel::protocol
