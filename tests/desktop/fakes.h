// Test doubles for the controller: a shell that records its calls, an engine link with settable
// answers, a recorder that can hang, and a program catalogue.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/select.h"
#include "desktop/controller.h"
#include "desktop/ports.h"
#include "testing/testing.h"

namespace tobrinel::desktop::testing {

// The controller may call from several threads, so each call is written as one line of text under
// the lock. Tests compare these lines, which makes their format part of the tests' contract.
class FakeShell final : public Shell {
 public:
  void Emit(const std::string& event, const nlohmann::ordered_json& data) override {
    std::lock_guard l(mu_);
    calls_.push_back("emit:" + event);
    // The payload is kept for "state" events only; for other events just the name is recorded.
    if (event == "state") states_.push_back(data);
  }
  Error OpenPath(const std::string& path) override {
    std::lock_guard l(mu_);
    calls_.push_back("open:" + path);
    return Error();
  }
  Result<std::string> PickFolder(const std::string& title) override {
    std::lock_guard l(mu_);
    calls_.push_back("pick:" + title);
    // Hands back whatever the test has put in `folder`: a path, an empty string for a cancelled
    // dialog, or an error.
    return folder;
  }
  void SetOverlayVisible(bool visible) override {
    std::lock_guard l(mu_);
    calls_.push_back(visible ? "overlay:on" : "overlay:off");
  }
  void SetRecordingControls(const std::string& state) override {
    std::lock_guard l(mu_);
    calls_.push_back("controls:" + state);
  }
  void SetTray(const TrayIcon& icon, const std::string& tip) override {
    std::lock_guard l(mu_);
    // Icon and tip share one entry, as in "tray:online|Tobrinel: Verbunden", so a change of either
    // shows up in the comparison.
    calls_.push_back("tray:" + icon + "|" + tip);
  }
  void ShowMain() override {
    std::lock_guard l(mu_);
    calls_.push_back("show");
  }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The calls whose text begins with `prefix`.
  std::vector<std::string> Calls(const std::string& prefix) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      // Searching backwards from position 0 can match only at the start, so text that merely
      // contains the prefix is not taken.
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  std::vector<nlohmann::ordered_json> States() {
    std::lock_guard l(mu_);
    return states_;
  }
  // Both lists are emptied under one lock, so a later count covers only what happened after this
  // call.
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
    states_.clear();
  }

  Result<std::string> folder = std::string();

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<nlohmann::ordered_json> states_;
};

// The answers are plain fields guarded by `mu`. The three counters are atomic instead, so their
// methods need no lock.
class FakeEngine final : public EngineLink {
 public:
  engine::Status Status() override {
    std::lock_guard l(mu);
    return status;
  }
  void Beat() override { ++beats; }
  Error SendStopped(const Context&) override {
    ++stopped;
    return Error();
  }
  Error Reset(const Context&) override {
    ++resets;
    return Error();
  }
  Result<api::DeviceSetup> Setup(const Context&) override {
    std::lock_guard l(mu);
    // Counted before the error check, so a failed read counts as a read as well.
    ++setup_reads;
    if (setup_error) return Fail(setup_error);
    return setup;
  }
  Error PutSetup(const Context& ctx, const api::DeviceSetup& s) override {
    // The wait comes before the lock. Holding `mu` here would block Puts and the other answers for
    // as long as a test keeps a save hanging.
    if (put_gate) (void)Wait(ctx, *put_gate);
    std::lock_guard l(mu);
    // Recorded before the error is looked at, so Puts counts attempts and includes saves that
    // fail.
    puts.push_back(s);
    if (put_error) return put_error;
    // A successful save becomes what the next Setup returns, as with a real store; a failed one
    // leaves the old setup in place.
    setup = s;
    return Error();
  }
  bool HasConfig() override {
    std::lock_guard l(mu);
    return has_config;
  }
  engine::Engine::RecordGrant RecordConfig() override {
    std::lock_guard l(mu);
    return grant;
  }
  bool ExecutionConsent() override {
    std::lock_guard l(mu);
    return exec_consent;
  }
  std::optional<api::Onboarding> Onboarding() override {
    std::lock_guard l(mu);
    return onboarding;
  }

  std::vector<api::DeviceSetup> Puts() {
    std::lock_guard l(mu);
    return puts;
  }

  std::mutex mu;
  engine::Status status;
  api::DeviceSetup setup;
  Error setup_error;
  Error put_error;
  std::shared_ptr<Event> put_gate;  // PutSetup waits for it when set
  std::vector<api::DeviceSetup> puts;
  bool has_config = true;
  engine::Engine::RecordGrant grant;
  bool exec_consent = false;
  std::optional<api::Onboarding> onboarding;
  int setup_reads = 0;
  std::atomic<int> beats{0}, stopped{0}, resets{0};
};

class FakeRecorder final : public Recorder {
 public:
  Error Start(const Context& ctx, const protocol::RecordingStart& msg,
              const RecorderConfig& cfg) override {
    // The three marks stand for granted, consent and busy, with a dash for false: granted and
    // consented but not busy gives "start:rec1:gc-".
    Note("start:" + msg.recording_id + ":" + (cfg.granted ? "g" : "-") + (cfg.consent ? "c" : "-") +
         (cfg.busy ? "b" : "-"));
    (void)ctx;
    return start_error;
  }
  Error Stop(const Context& ctx, const std::string& id, const std::string& by,
             const std::string& reason) override {
    Note("stop:" + id + ":" + by + ":" + reason);
    // The call is noted before it hangs, so a test can wait for it with WaitCalls and then act
    // while the stop is still pending.
    if (hang) (void)Wait(ctx, release);
    return stop_error;
  }
  Error Pause(const Context&, const std::string& by, const std::string& reason) override {
    Note("pause:" + by + ":" + reason);
    return Error();
  }
  Error Resume(const Context&, const std::string& by) override {
    Note("resume:" + by);
    return Error();
  }
  Error UpdateAllowlist(const Context&, const std::vector<std::string>& list) override {
    std::string s = "allowlist:";
    // Each entry is followed by a comma, the last one too: two programs give
    // "allowlist:a.exe,b.exe,", and an empty list gives "allowlist:".
    for (const auto& p : list) s += p + ",";
    Note(s);
    return Error();
  }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Blocks until `n` calls were made.
  bool WaitCalls(std::size_t n) {
    // Each poll takes and releases the lock through Calls, so the recorder can go on noting calls
    // meanwhile. More than `n` calls also count as success.
    return tobrinel::testing::WaitFor([&] { return Calls().size() >= n; });
  }

  std::atomic<bool> hang{false};
  Event release;
  Error start_error;
  Error stop_error;

 private:
  void Note(std::string s) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakePrograms final : public platform::Programs {
 public:
  Result<std::vector<platform::Program>> List(const Context&) override {
    std::lock_guard l(mu);
    // Failed listings are counted too. The counter is a plain int, so a test reads it under `mu`
    // while a background load may run.
    ++lists;
    if (error) return Fail(error);
    return programs;
  }
  std::mutex mu;
  std::vector<platform::Program> programs;
  Error error;
  int lists = 0;
};

}  // namespace tobrinel::desktop::testing
