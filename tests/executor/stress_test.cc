// Many threads steer the executor while batches run. Under TSan (the linux-tsan preset) this is
// the race detector's test; everywhere it checks that nothing deadlocks, that every batch that ran
// reports every action exactly once, and that callbacks run outside the executor's lock (each of
// them calls back into the executor, which would deadlock otherwise).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "executor/executor.h"
#include "executor/simulated.h"
#include "harness.h"

namespace tobrinel::executor {
namespace {

using namespace std::chrono_literals;
using testing::Numbered;

class Probing final : public Actuator {
 public:
  explicit Probing(std::shared_ptr<Simulated> sim) : sim_(std::move(sim)) {}
  std::atomic<Executor*> ex{nullptr};
  std::pair<protocol::Result, StepInfo> Do(const Context& ctx, const BatchRef& b,
                                           const protocol::Action& a) override {
    if (Executor* e = ex.load()) (void)e->Status();
    return sim_->Do(ctx, b, a);
  }

 private:
  std::shared_ptr<Simulated> sim_;
};

TEST(ExecutorStress, SteeringFromOtherThreadsWhileBatchesRun) {
  FakeClock clock;
  auto sim = std::make_shared<Simulated>(clock, 1ms);
  auto probe = std::make_shared<Probing>(sim);

  std::mutex mu;
  std::map<std::string, int> steps;    // batch key -> steps reported
  std::map<std::string, int> results;  // batch key -> results messages
  std::map<std::string, std::size_t> result_sizes;
  std::atomic<int> emitted{0};
  std::atomic<bool> bad_status{false};
  Executor* self = nullptr;

  Options o;
  o.actuator = probe;
  o.clock = &clock;
  o.send = [&](const Context&, const std::string&, const protocol::Message& m) {
    (void)self->Status();
    std::lock_guard<std::mutex> l(mu);
    if (auto* s = std::get_if<protocol::RunStep>(&m)) steps[s->run_id + "/" + s->batch_id]++;
    if (auto* r = std::get_if<protocol::RunResult>(&m)) {
      results[r->run_id + "/" + r->batch_id]++;
      result_sizes[r->run_id + "/" + r->batch_id] = r->results.size();
    }
    return Error();
  };
  o.on_status = [&](const Status& s) {
    (void)self->Status();
    ++emitted;
    // The idle status has nothing else in it; a waiting run has no step.
    if (s.phase == Phase::kIdle && !(s == Status{})) bad_status = true;
    if (s.phase == Phase::kWaiting && (s.step != 0 || s.steps != 0)) bad_status = true;
  };
  Executor ex(std::move(o));
  self = &ex;
  probe->ex = &ex;

  auto [ctx, cancel] = WithCancel(Context());
  std::thread loop([&, c = ctx] { (void)ex.Run(c); });

  std::atomic<bool> done{false};
  // Time moves on its own: actions take 1 ms of it, and now and then the expiry check is due.
  std::thread time_mover([&] {
    for (int i = 1; !done; ++i) {
      clock.Advance(i % 200 == 0 ? Duration(20s) : Duration(1ms));
      std::this_thread::yield();
    }
  });

  // Every three batches share a run; the steering aims at the runs around the latest batch, so it
  // meets batches that are queued, running or just finished.
  std::atomic<int> latest{0};
  auto run_name = [](int i) { return Numbered("r", i < 0 ? 0 : i / 3); };
  std::map<std::string, std::size_t> sizes;  // batch key -> actions, written before Enqueue
  std::mutex sizes_mu;
  std::thread producer([&] {
    std::mt19937 rng(7);
    for (int b = 0; b < 1000 && !ctx.Canceled(); ++b) {
      protocol::RunBatch batch;
      latest = b;
      batch.run_id = run_name(b);
      batch.batch_id = Numbered("b", b);
      batch.title = "T" + std::to_string(b);
      for (std::uint32_t a = 0, n = rng() % 6; a < n; ++a) {
        protocol::Action act;
        act.id = Numbered("a", a);
        act.kind = a % 3 == 0 ? "type" : "snapshot";
        act.text = "héllo";
        batch.actions.push_back(act);
      }
      {
        std::lock_guard<std::mutex> l(sizes_mu);
        sizes[batch.run_id + "/" + batch.batch_id] = batch.actions.size();
      }
      ex.Enqueue(ctx, std::move(batch));
    }
  });

  // The steering goes on for as long as batches are being queued. Stops and cancels are rarer than
  // pauses and resumes, so that most batches get to run while being steered.
  std::atomic<bool> producing{true};
  std::vector<std::thread> steering;
  for (int t = 0; t < 4; ++t) {
    steering.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      Context bg;
      for (int i = 0; producing || i < 2000; ++i) {
        std::string run = run_name(latest - static_cast<int>(rng() % 6));
        // Out of a thousand: mostly pauses, resumes and session changes, now and then a stop.
        int dice = static_cast<int>(rng() % 1000);
        if ((dice -= 60) < 0) {
          ex.Pause(bg);
        } else if ((dice -= 90) < 0) {
          ex.Resume(bg);
        } else if ((dice -= 3) < 0) {
          ex.Stop(bg, "Stopp im Overlay");
        } else if ((dice -= 3) < 0) {
          ex.Cancel(bg, run, "cancelled");
        } else if ((dice -= 20) < 0) {
          // A short lock: batches that come meanwhile fail at once, so a long one would let all
          // of them through without running a single action.
          ex.SessionUnavailable(bg, rng() % 2 ? "session_locked" : "session_disconnected");
          for (int k = 0; k < 3; ++k) std::this_thread::yield();
          ex.SessionAvailable();
        } else if ((dice -= 1) < 0) {
          ex.SessionEnded(bg, "session_logoff");  // and a new logon soon after
          for (int k = 0; k < 3; ++k) std::this_thread::yield();
          ex.SessionAvailable();
        } else if ((dice -= 40) < 0) {
          ex.RunActive(run, rng() % 3 != 0, "T");
        } else if ((dice -= 40) < 0) {
          ex.Waiting(run, rng() % 2 == 0, rng() % 2 ? "approval" : "", "W");
        } else {
          (void)ex.Status();
        }
        std::this_thread::yield();
      }
    });
  }
  producer.join();
  producing = false;
  for (auto& th : steering) th.join();
  cancel();
  loop.join();
  done = true;
  time_mover.join();

  EXPECT_FALSE(bad_status);
  EXPECT_GT(emitted.load(), 0);
  std::lock_guard<std::mutex> l(mu);
  std::lock_guard<std::mutex> l2(sizes_mu);
  EXPECT_GT(results.size(), 0u);
  for (const auto& [key, n] : results) {
    EXPECT_EQ(n, 1) << key;
    ASSERT_TRUE(sizes.count(key)) << key;
    EXPECT_EQ(result_sizes[key], sizes[key]) << key;
    EXPECT_EQ(steps[key], static_cast<int>(sizes[key])) << key;
  }
  for (const auto& [key, n] : steps)
    EXPECT_TRUE(results.count(key)) << key << " has steps but no result";
}

}  // namespace
}  // namespace tobrinel::executor
