// The recorder: records what the user does in the allowed programs while the server asks for a
// demonstration, and streams it to the server as recorded events. It owns at most one recording
// at a time; each recording runs on a task of its own, which alone touches the recording's state
// (input, the 100 ms periodic step, and the commands that the public operations hand over), so
// the recording needs no lock. Before a command or the time limit is carried out, the input that
// has already arrived is processed, so a pause or stop never loses what came before it.
//
// Contract:
// - Start, Stop, Pause, Resume and UpdateAllowlist come from one caller at a time (the
//   controller's recording command queue). Status may be called from any thread.
// - OnStatus is called after every change of the status, without the recorder's lock held, on the
//   caller's task or on the recording's task.
// - Every message goes out through the sink with a context that is never cancelled, so it is
//   queued even when the caller's deadline has passed. REQUIRES: the sink, the hooks, the
//   inspector and the capture outlive the recorder.
// - Destroying the recorder ends a recording that is still running without reporting it (the
//   controller stops recordings before it quits) and joins every task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/platform.h"
#include "protocol/messages.h"
#include "recorder/clock.h"
#include "recorder/tuning.h"

namespace tobrinel::recorder {

// "recorder: not recording": no recording matches.
const Error& ErrNotRecording();
// "recorder: session ended": the recording's task has already ended.
const Error& ErrSessionEnded();

// What a start needs to know about the device and the run.
struct Config {
  bool granted = false;  // the device configuration grants "record"
  bool consent = false;  // the user's consent to recording is on record
  std::vector<std::string> allowlist;
  bool busy = false;  // an automation run is not idle
};

struct Status {
  std::string state = "idle";  // "idle", "recording" or "paused"
  std::string recording_id;
  std::string title;
  Time since{};
  std::int64_t events = 0;  // the last sequence number
  bool outside = false;     // the user works in a window that may not be recorded
  bool operator==(const Status&) const = default;
};

struct Sink {
  SendFunc send;            // REQUIRED
  UploadFunc upload_image;  // REQUIRED when there is a capture
};

struct Deps {
  std::shared_ptr<platform::Hooks> hooks;          // REQUIRED
  std::shared_ptr<platform::Inspector> inspector;  // may be null
  std::shared_ptr<platform::Capture> capture;      // may be null: no screenshots
  Sink sink;
  ServerTimeFunc server_time;  // may be empty: the local clock is used
  log::Logger log;
  std::function<void(const Status&)> on_status;
  LearnFunc learn;  // may be empty
  Tuning tuning;
  Clock* clock = nullptr;  // default: a real clock owned by the recorder
};

class Recorder {
 public:
  static constexpr std::size_t kInputQueue = 4096;
  static constexpr Duration kTick = std::chrono::milliseconds(100);
  static constexpr Duration kSyncLimit = std::chrono::seconds(5);

  explicit Recorder(Deps d);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Checks, in order: granted ("not_granted"), consent ("no_consent"), no recording running and no
  // automation running (both "busy"); a refusal is reported as "failed" and returned as
  // "recorder: <reason>: <cause>". Then synchronises the clock, installs the hooks and starts the
  // recording's task with its time limit.
  Error Start(const Context& ctx, const protocol::RecordingStart& msg, const Config& cfg);
  // An empty id stops the current recording whatever its id.
  Error Stop(const Context& ctx, const std::string& recording_id, const std::string& by,
             const std::string& reason);
  Error Pause(const Context& ctx, const std::string& by, const std::string& reason);
  // Returns the hooks' error when they cannot be installed again (the recording stays paused).
  Error Resume(const Context& ctx, const std::string& by);
  // No error when nothing is being recorded.
  Error UpdateAllowlist(const Context& ctx, const std::vector<std::string>& allowlist);

  recorder::Status Status();
  const ServerClock& clock() const { return server_; }

 private:
  struct Session;
  struct Command;

  Error hand(const Context& ctx, const std::shared_ptr<Session>& s, std::function<Error()> fn);
  void run(const std::shared_ptr<Session>& s);
  void drain(Session& s);
  void stopSession(Session& s, const std::string& by, const std::string& reason);
  void pauseSession(Session& s, const std::string& by, const std::string& reason);
  Error resumeSession(Session& s, const std::string& by);
  void sendState(const std::string& id, const std::string& state, const std::string& by,
                 const std::string& reason, std::optional<std::int64_t> last_seq);
  // Applies `change` to the status, only while `s` is the current recording (any time when null),
  // and reports the result.
  void setStatus(const Session* s, const std::function<void(recorder::Status&)>& change);
  Error refuse(const std::string& id, const std::string& reason, const Error& cause);

  Deps d_;
  Tuning t_;
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  ServerClock server_;

  std::mutex mu_;
  std::shared_ptr<Session> cur_;
  recorder::Status status_;
  std::int64_t last_state_ns_ = 0;  // of the last state key; guarded by mu_

  // The last recording started, whose task is joined before the next start and at destruction.
  // Touched only by the one caller of the public operations.
  std::shared_ptr<Session> last_;
};

}  // namespace tobrinel::recorder
