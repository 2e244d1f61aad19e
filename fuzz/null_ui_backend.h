// A desktop backend that answers every call with nothing, for the targets that drive the UI
// service with whatever a page sends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/service.h"

namespace tobrinel::fuzz {

class NullBackend final : public ui::Backend {
 public:
  desktop::State GetState() override { return {}; }
  void Pause(const Context&) override {}
  void Resume(const Context&) override {}
  void Stop(const Context&) override {}
  Error Unpair(const Context&) override { return Error(); }
  Error OpenLogs() override { return Error(); }
  void PauseRecording() override {}
  void ResumeRecording() override {}
  void StopRecording() override {}
  Result<std::vector<desktop::ProgramChoice>> Programs(const Context&) override {
    return std::vector<desktop::ProgramChoice>{{"0123456789abcdef", "Editor", "notepad.exe", "", true}};
  }
  Error SetProgram(const Context&, const std::string&, bool) override { return Error(); }
  Error PickFolder() override { return Error(); }
  void RemoveFolder(const std::string&) override {}
};

}  // namespace tobrinel::fuzz
