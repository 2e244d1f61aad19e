// Do-nothing services for what an OS (or a build) lacks: every operation answers ErrUnsupported,
// except that stopping hooks and closing a helper that never started succeed. The Desktop and
// Capture stubs answer the context's error first when it has already ended, as every Desktop and
// Capture does. All are stateless and safe from any thread.
#pragma once

#include "platform/platform.h"

namespace tobrinel::platform::stub {

class Hooks final : public platform::Hooks {
 public:
  Error Start(const Context& ctx, std::shared_ptr<Queue<InputEvent>> sink) override;
  Error Stop() override;
};

class Helper final : public platform::Helper {
 public:
  Result<ToolResult> Call(const Context& ctx, const std::string& tool,
                          const ToolArgs& args) override;
  Error Close() override;
  Error Start(const Context& ctx) override;
};

class Desktop final : public platform::Desktop {
 public:
  Error Activate(const Context& ctx, const Window& w) override;
  Result<Window> Foreground(const Context& ctx) override;
  Error Launch(const Context& ctx, const LaunchSpec& spec) override;
  Result<Window> WindowAt(const Context& ctx, int x, int y) override;
  Result<std::vector<Window>> Windows(const Context& ctx) override;
};

class Capture final : public platform::Capture {
 public:
  Result<Frame> CaptureWindow(const Context& ctx, const Window& w) override;
};

class Inspector final : public platform::Inspector {
 public:
  Result<Element> ElementAt(const Context& ctx, int x, int y) override;
  Result<Element> FocusedElement(const Context& ctx) override;
};

class Installer final : public platform::Installer {
 public:
  Error Start(const std::string& path, const std::vector<std::string>& args) override;
  Error Verify(const std::string& path, const std::string& signer) override;
  Result<std::string> FileVersion(const std::string& path) override;
};

class Programs final : public platform::Programs {
 public:
  Result<std::vector<Program>> List(const Context& ctx) override;
};

class Session final : public platform::Session {
 public:
  Error Watch(const Context& ctx, std::shared_ptr<Queue<SessionEvent>> sink) override;
};

}  // namespace tobrinel::platform::stub
