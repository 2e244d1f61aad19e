// In-memory fakes of the platform services for logic tests: a keyring that can fail or hang, a
// desktop with scripted windows, a helper with scripted tool results, and a Platform bundling
// them. All are safe from several threads; none touches the OS.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tobrinel::testing {

class FakeKeyring final : public platform::Keyring {
 public:
  Error Delete(const std::string& key) override;
  Result<std::string> Get(const std::string& key) override;
  Error Set(const std::string& key, const std::string& value) override;

  // Every later operation fails with `err`; no error makes the keyring work again.
  void FailWith(Error err);
  // Every later operation blocks until Release, as a stalled credential store does. Blocked()
  // tells how many calls are waiting, so a test can wait for the code under test to get stuck.
  void Hang();
  void Release();
  int Blocked();

  // The entries, bypassing failures and hangs.
  std::map<std::string, std::string> Entries();
  void Put(const std::string& key, const std::string& value);
  int Calls();

 private:
  // Counts the call, waits while hung; the failure to answer with, if any.
  Error Enter();

  std::mutex mu_;
  std::map<std::string, std::string> entries_;
  Error fail_;
  std::shared_ptr<Event> release_;  // set while hung
  int blocked_ = 0;
  int calls_ = 0;
};

// Windows in a list, topmost first; WindowAt finds the first whose rectangle holds the point.
// Activate brings a window to the foreground and records it; Launch records its spec.
class FakeDesktop final : public platform::Desktop {
 public:
  Error Activate(const Context& ctx, const platform::Window& w) override;
  Result<platform::Window> Foreground(const Context& ctx) override;
  Error Launch(const Context& ctx, const platform::LaunchSpec& spec) override;
  Result<platform::Window> WindowAt(const Context& ctx, int x, int y) override;
  Result<std::vector<platform::Window>> Windows(const Context& ctx) override;

  void SetWindows(std::vector<platform::Window> topmost_first);
  void SetForeground(std::optional<platform::Window> w);
  // Makes the named operation ("Activate", "Foreground", "Launch", "WindowAt", "Windows") fail
  // with `err`; no error clears it.
  void FailWith(const std::string& op, Error err);
  std::vector<platform::Window> Activated();
  std::vector<platform::LaunchSpec> Launched();

 private:
  Error Check(const Context& ctx, const std::string& op);  // REQUIRES: mu_ held

  std::mutex mu_;
  std::vector<platform::Window> windows_;
  std::optional<platform::Window> foreground_;
  std::map<std::string, Error> fail_;
  std::vector<platform::Window> activated_;
  std::vector<platform::LaunchSpec> launched_;
};

// Answers each tool with its scripted result (a tool without one: an empty result) and records
// the calls. Call before Start fails, as a helper that is not running does.
class FakeHelper final : public platform::Helper {
 public:
  struct ToolCall {
    std::string tool;
    platform::ToolArgs args;
  };

  Result<platform::ToolResult> Call(const Context& ctx, const std::string& tool,
                                    const platform::ToolArgs& args) override;
  Error Close() override;
  Error Start(const Context& ctx) override;

  void SetResult(const std::string& tool, Result<platform::ToolResult> result);
  std::vector<ToolCall> Calls();
  bool Started();

 private:
  std::mutex mu_;
  bool started_ = false;
  std::map<std::string, Result<platform::ToolResult>> results_;
  std::vector<ToolCall> calls_;
};

// A Platform of fakes (stub hooks, a direct-connection proxy); the members may be replaced before
// the bundle is handed out.
class FakePlatform final : public platform::Platform {
 public:
  FakePlatform();
  std::shared_ptr<platform::Desktop> Desktop() override { return desktop; }
  std::shared_ptr<platform::Helper> Helper() override { return helper; }
  std::shared_ptr<platform::Hooks> Hooks() override { return hooks; }
  std::shared_ptr<platform::Keyring> Keyring() override { return keyring; }
  std::shared_ptr<platform::Proxy> Proxy() override { return proxy; }

  std::shared_ptr<FakeDesktop> desktop;
  std::shared_ptr<FakeHelper> helper;
  std::shared_ptr<platform::Hooks> hooks;
  std::shared_ptr<FakeKeyring> keyring;
  std::shared_ptr<platform::Proxy> proxy;
};

}  // namespace tobrinel::testing
