// The executor carries out the batches of a run, one batch at a time and one action at a time,
// through an Actuator, and keeps the run's control state: which run the server reports active,
// pause and resume by the user, stop by the user, cancel by the server, loss and return of the
// Windows session. It reports every action ("run.step"), every batch ("run.result") and every
// change of a run's state ("run.state") through the Sender, and publishes a Status after every
// change.
//
// Threads: Run is one long-lived task and batches run inside it. Every other operation may be
// called from any thread at any time, also while a batch runs. One mutex guards the state; it is
// never held while the actuator, the sender, the status callback or a cancel function runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "protocol/messages.h"

namespace tobrinel::executor {

// The batch an action belongs to.
struct BatchRef {
  std::string run_id;
  std::string batch_id;
};

// What the actuator found out about an action besides its result.
struct StepInfo {
  std::optional<protocol::StepTarget> target;  // the window the action was aimed at
};

// Does the actions. Do is called from the executor's task only, one action at a time. The context
// is cancelled when the action must be abandoned (stop, loss of the session); Do then returns as
// soon as it can. Do reports every failure in its Result (ok false and an error text).
class Actuator {
 public:
  virtual ~Actuator() = default;
  virtual std::pair<protocol::Result, StepInfo> Do(const Context& ctx, const BatchRef& batch,
                                                   const protocol::Action& action) = 0;
};

// Optionally offered by an actuator as well: a screenshot taken after each batch.
class Screenshotter {
 public:
  virtual ~Screenshotter() = default;
  // The uploaded image, or none.
  virtual tobrinel::Result<std::optional<protocol::ImageRef>> BatchScreenshot(
      const Context& ctx, const BatchRef& batch) = 0;
};

// The version text of a program by its process name; empty when it cannot be found.
class AppVersions {
 public:
  virtual ~AppVersions() = default;
  virtual std::string Version(const std::string& process) = 0;
};

// Queues one outgoing message durably under its idempotency key.
using Sender =
    std::function<Error(const Context& ctx, const std::string& key, const protocol::Message& msg)>;
// Queues one image file for upload under its key.
using ImageSink =
    std::function<Error(const Context& ctx, const std::string& key, std::string_view data)>;

enum class Phase { kIdle, kRunning, kPaused, kWaiting };
// "idle", "running", "paused", "waiting".
std::string_view PhaseName(Phase p);

struct Status {
  Phase phase = Phase::kIdle;
  std::string run_id;
  std::string title;    // the run's title from the server
  int step = 0;         // 1-based position of the action being carried out
  int steps = 0;        // number of actions of the current batch
  std::string action;   // kind of the action being carried out
  std::string waiting;  // reason of a server wait: "approval" or "checkpoint"
  bool operator==(const Status&) const = default;
};

// {"phase", "run_id", "title", "step", "steps", "action", "waiting"}; all but "phase" are left
// out when empty.
nlohmann::ordered_json ToJson(const Status& s);

struct Options {
  std::shared_ptr<Actuator> actuator;            // required
  Sender send;                                   // required
  log::Logger log;                               // default: discards everything
  std::function<void(const Status&)> on_status;  // called after every status change
  Clock* clock = nullptr;                        // default: the system clock, owned by the executor
};

class Executor {
 public:
  static constexpr std::size_t kQueueCapacity = 32;
  static constexpr Duration kActiveTimeout = std::chrono::minutes(5);
  static constexpr Duration kActiveWaitingTimeout = std::chrono::minutes(30);
  static constexpr Duration kActiveCheck = std::chrono::seconds(15);

  explicit Executor(Options o);
  // REQUIRES: Run has returned. Waits for producers still blocked in Enqueue to give up.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The batch loop; returns the context's error when the context ends. Runs once: when it returns
  // it closes the queue, so that no producer waits for it any more, and batches still queued are
  // dropped. Steps, results and states of a batch that the end of `ctx` interrupts are still
  // reported (on a context of their own), so the server learns how the batch ended.
  Error Run(const Context& ctx);
  // Queues a batch; blocks while the queue is full until there is room, the context ends or the
  // loop has ended (the batch is then dropped).
  void Enqueue(const Context& ctx, protocol::RunBatch batch);
  executor::Status Status();

  // From "run.active" and "run.waiting".
  void RunActive(const std::string& run_id, bool active, const std::string& title);
  void Waiting(const std::string& run_id, bool waiting, const std::string& reason,
               const std::string& title);
  // The user's pause, resume and stop of the current run.
  void Pause(const Context& ctx);
  void Resume(const Context& ctx);
  void Stop(const Context& ctx, const std::string& reason);
  // The server's "run.cancel".
  void Cancel(const Context& ctx, const std::string& run_id, const std::string& reason);
  // Session events: "session_locked", "session_disconnected" make the session unavailable;
  // "session_ended", "session_logoff" end it.
  void SessionUnavailable(const Context& ctx, const std::string& reason);
  void SessionAvailable();
  void SessionEnded(const Context& ctx, const std::string& reason);

 private:
  struct RunControl {
    explicit RunControl(std::string run_id) : id(std::move(run_id)) {}
    std::string id;
    bool paused = false;
    std::shared_ptr<Event> resume;  // made anew at each pause; fires on resume and on stop
    std::string stop_by;            // "" until stopped; then "user", "server" or "agent"
    std::string stop_reason;
    CancelFunc cancel_action;  // of the action in flight
    std::string interrupted;   // the session reason when the session went while a batch ran
  };
  struct ActiveRun {
    std::string id;
    std::string title;
    Time seen{};  // the last message about the run
  };

  void runBatch(const Context& ctx, const protocol::RunBatch& batch);
  bool waitIfPaused(const Context& ctx, const std::shared_ptr<RunControl>& rc);
  void sendStep(const Context& ctx, const protocol::RunBatch& batch, const protocol::Action& action,
                const protocol::Result& result, Time started, Time finished,
                std::optional<protocol::StepTarget> target);
  void sendResult(const Context& ctx, const protocol::RunBatch& batch,
                  const std::vector<protocol::Result>& results,
                  std::optional<protocol::ImageRef> screenshot);
  void sendState(const Context& ctx, const std::string& run_id, std::string_view state,
                 std::string_view by, const std::string& reason);
  void emit();
  void logBatch(const protocol::RunBatch& batch, const std::string& outcome,
                const std::vector<protocol::Result>& results, Time start);
  void stop(const Context& ctx, const std::string& run_id, std::string_view by,
            const std::string& reason);
  void expireActive();
  // REQUIRES: mu_ held.
  void touchActive(const std::string& run_id, const std::string& title);
  executor::Status idleStatus() const;
  // A run that the server reports active becomes the current run once no batch runs and the
  // current run is gone or not paused. REQUIRES: mu_ held.
  void handOverLocked();
  void pauseLocked(RunControl& rc);
  bool isStopped(const std::string& run_id) const { return stopped_.count(run_id) != 0; }

  Time now() { return clock_->Now(); }

  Options o_;
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  Queue<protocol::RunBatch> queue_{kQueueCapacity};

  std::mutex mu_;
  executor::Status status_;
  std::shared_ptr<RunControl> run_;
  bool busy_ = false;
  std::set<std::string, std::less<>> stopped_;  // only grows
  std::string session_;                         // "" while the session is available, else why not
  ActiveRun active_;
  ActiveRun expired_;
  int enqueuing_ = 0;  // Enqueue calls in progress
  std::condition_variable enqueue_done_;
};

}  // namespace tobrinel::executor
