// A backend that records what the service asked of it, with settable answers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/select.h"
#include "ui/service.h"

namespace tobrinel::ui::testing {

class FakeBackend final : public Backend {
 public:
  desktop::State GetState() override {
    Note("GetState");
    std::lock_guard l(mu);
    return state;
  }
  void Pause(const Context&) override { Note("Pause"); }
  void Resume(const Context&) override { Note("Resume"); }
  void Stop(const Context&) override { Note("Stop"); }
  Error Unpair(const Context&) override {
    Note("Unpair");
    return unpair_error;
  }
  Error OpenLogs() override {
    Note("OpenLogs");
    return Error();
  }
  void PauseRecording() override { Note("PauseRecording"); }
  void ResumeRecording() override { Note("ResumeRecording"); }
  void StopRecording() override { Note("StopRecording"); }
  Result<std::vector<desktop::ProgramChoice>> Programs(const Context& ctx) override {
    Note("Programs");
    if (hang_programs) {
      // Held until the caller's context ends: what a catalogue that never answers looks like.
      Event never;
      return Fail(Wait(ctx, never));
    }
    if (programs_error) return Fail(programs_error);
    return programs;
  }
  Error SetProgram(const Context&, const std::string& key, bool selected) override {
    Note("SetProgram:" + key + ":" + (selected ? "1" : "0"));
    return Error();
  }
  Error PickFolder() override {
    Note("PickFolder");
    return Error();
  }
  void RemoveFolder(const std::string& path) override { Note("RemoveFolder:" + path); }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  std::mutex mu;
  desktop::State state;
  std::vector<desktop::ProgramChoice> programs;
  Error programs_error;
  Error unpair_error;
  std::atomic<bool> hang_programs{false};
  std::vector<std::string> calls;

 private:
  void Note(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
};

}  // namespace tobrinel::ui::testing
