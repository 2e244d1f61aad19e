// Test doubles for the executor: a controllable actuator, a recording sender, status and log
// collectors, and a harness that runs the batch loop on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/select.h"
#include "executor/executor.h"
#include "testing/log_recorder.h"
#include "testing/testing.h"

namespace tobrinel::executor::testing {

// prefix + n. (Written out because GCC 12 at -O3 warns wrongly about "literal" + std::to_string.)
inline std::string Numbered(const char* prefix, long long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

using ::tobrinel::testing::AttrOf;
using ::tobrinel::testing::LogRecorder;

// An actuator whose actions wait until the test releases them. Each Do announces the action's id on
// `started`. With honor_cancel an action ends early when its context is cancelled (with the
// context's error, as a real actuator would); without, it completes regardless.
class GateActuator : public Actuator {
 public:
  bool block = true;
  bool honor_cancel = true;
  std::map<std::string, std::string> fail;  // action id -> error text
  std::shared_ptr<Queue<std::string>> started = std::make_shared<Queue<std::string>>(256);
  std::function<StepInfo(const protocol::Action&)> info;

  // Lets one waiting (or future) action finish.
  void Release() { (void)releases_.Send(Context(), 1); }
  // Waits for the next action to start and returns its id.
  std::string NextStarted() {
    auto [ctx, cancel] = WithCancel(Context());
    auto timer = clock_.AfterFunc(std::chrono::seconds(20), cancel);
    auto id = started->Receive(ctx);
    timer->Stop();
    return id ? *id : std::string("<nothing started>");
  }
  // Whether the context of the action `id` had been cancelled when Do returned.
  bool SawCancel(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    return saw_cancel_.count(id) != 0;
  }
  std::vector<std::string> Done() {
    std::lock_guard<std::mutex> l(mu_);
    return done_;
  }

  std::pair<protocol::Result, StepInfo> Do(const Context& ctx, const BatchRef&,
                                           const protocol::Action& a) override {
    (void)started->Send(Context(), a.id);
    protocol::Result r;
    r.id = a.id;
    if (block) {
      std::optional<int> permit;
      bool closed = false;
      int got = Select(honor_cancel ? ctx : Context(), {releases_.RecvCase(permit, &closed)});
      if (got < 0) {
        Note(ctx, a.id, false);
        r.error = ctx.Err().Text();
        return {r, {}};
      }
    }
    Note(ctx, a.id, true);
    if (auto it = fail.find(a.id); it != fail.end()) {
      r.error = it->second;
    } else {
      r.ok = true;
    }
    return {r, info ? info(a) : StepInfo{}};
  }

 private:
  void Note(const Context& ctx, const std::string& id, bool done) {
    std::lock_guard<std::mutex> l(mu_);
    if (ctx.Canceled()) saw_cancel_.insert(id);
    if (done) done_.push_back(id);
  }
  RealClock clock_;
  Queue<int> releases_{1024};
  std::mutex mu_;
  std::set<std::string> saw_cancel_;
  std::vector<std::string> done_;
};

// The same, also offering a batch screenshot.
class ShootingGate final : public GateActuator, public Screenshotter {
 public:
  Error shot_error;
  tobrinel::Result<std::optional<protocol::ImageRef>> BatchScreenshot(const Context&,
                                                                      const BatchRef& b) override {
    ++shots;
    if (shot_error) return Fail(shot_error);
    return std::optional<protocol::ImageRef>(
        protocol::ImageRef{"run:" + b.run_id + ":" + b.batch_id + ":shot", 1280, 720, 0.5});
  }
  std::atomic<int> shots{0};
};

struct Sent {
  std::string key;
  protocol::Message msg;
};

// One executor on a fake clock, with everything it sends and emits kept for inspection.
class Harness {
 public:
  explicit Harness(std::shared_ptr<Actuator> actuator,
                   Time start = Time(std::chrono::seconds(1767225600)))
      : clock(start), logs(std::make_shared<LogRecorder>()) {
    Options o;
    o.actuator = std::move(actuator);
    o.send = [this](const Context&, const std::string& key, const protocol::Message& m) {
      std::lock_guard<std::mutex> l(mu);
      sent.push_back({key, m});
      return send_error;
    };
    o.log = log::Logger(logs, &clock);
    o.on_status = [this](const Status& s) {
      std::lock_guard<std::mutex> l(mu);
      statuses.push_back(s);
    };
    o.clock = &clock;
    ex = std::make_unique<Executor>(std::move(o));
    std::tie(ctx, cancel) = WithCancel(Context());
  }
  ~Harness() { StopLoop(); }

  // Starts the batch loop and waits until its ticker is armed.
  void Start() {
    loop = std::thread([this] { loop_err = ex->Run(ctx); });
    ASSERT_TRUE(clock.WaitForTimers(1));
  }
  void StopLoop() {
    cancel();
    if (loop.joinable()) loop.join();
  }

  void Enqueue(protocol::RunBatch b) { ex->Enqueue(Context(), std::move(b)); }

  // The records of type R sent so far (for one run when given).
  template <class R>
  std::vector<R> SentOf(const std::string& run_id = {}) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<R> out;
    for (const auto& s : sent) {
      if (const R* r = std::get_if<R>(&s.msg)) {
        if (run_id.empty() || r->run_id == run_id) out.push_back(*r);
      }
    }
    return out;
  }
  std::vector<Sent> AllSent() {
    std::lock_guard<std::mutex> l(mu);
    return sent;
  }
  std::size_t StatusCount() {
    std::lock_guard<std::mutex> l(mu);
    return statuses.size();
  }
  Status LastEmitted() {
    std::lock_guard<std::mutex> l(mu);
    return statuses.empty() ? Status{} : statuses.back();
  }

  // Waits until the batch's "run.result" has been sent and the batch has finished.
  bool WaitBatchDone(const std::string& run_id, const std::string& batch_id) {
    return tobrinel::testing::WaitFor([&] {
      for (const auto& r : SentOf<protocol::RunResult>(run_id)) {
        if (r.batch_id == batch_id) return BatchLogged(batch_id);
      }
      return false;
    });
  }
  bool BatchLogged(const std::string& batch_id) {
    for (const auto& r : logs->Find("run batch")) {
      if (std::get<std::string>(AttrOf(r, "batch_id")) == batch_id) return true;
    }
    return false;
  }
  // Returns once the loop has handled everything before this call, including the expiry check of
  // any tick that is due: the loop takes a pending tick before the next batch, and a batch of a
  // stopped run changes nothing.
  void Sync() {
    if (!sync_run_cancelled_) {
      ex->Cancel(Context(), "sync-run", "");
      sync_run_cancelled_ = true;
    }
    std::string id = Numbered("sync-", ++syncs_);
    Enqueue(protocol::RunBatch{"sync-run", id, "", {}});
    ASSERT_TRUE(WaitBatchDone("sync-run", id));
  }

  FakeClock clock;
  std::shared_ptr<LogRecorder> logs;
  std::unique_ptr<Executor> ex;
  Context ctx;
  CancelFunc cancel;
  std::thread loop;
  Error loop_err;
  Error send_error;

  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<Status> statuses;

 private:
  bool sync_run_cancelled_ = false;
  int syncs_ = 0;
};

inline protocol::Action Act(const std::string& id, const std::string& kind = "snapshot") {
  protocol::Action a;
  a.id = id;
  a.kind = kind;
  return a;
}

inline protocol::RunBatch Batch(const std::string& run_id, const std::string& batch_id,
                                std::vector<protocol::Action> actions,
                                const std::string& title = {}) {
  return protocol::RunBatch{run_id, batch_id, title, std::move(actions)};
}

}  // namespace tobrinel::executor::testing
