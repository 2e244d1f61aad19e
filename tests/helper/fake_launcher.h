// An in-memory launcher for the helper manager's logic tests: every "process" is an MCP server
// of ours running on a thread, wired to the manager through in-memory pipes. It exits when its
// input ends, when it is killed, or, if told so, when a tool is called.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "helper/helper.h"
#include "helper/process.h"
#include "base/select.h"
#include "testing/testing.h"
#include "mcp/server.h"

namespace tobrinel::helper::testing {

struct FakeBehaviour {
  std::vector<std::string> tools;  // empty: the helper tool list
  std::string version = "0.4.0+tobrinel.7";
  bool die_on_call = false;
  bool hang_on_call = false;  // a call never ends (nor answers) until the process is killed
  std::string stderr_text = "fake helper starting\n";
  // The answer to a call; default: one text item naming the tool.
  std::function<mcp::CallToolResult(const std::string&, const mcp::Json&)> answer;
};

class FakeProcess final : public Process {
 public:
  FakeProcess(int pid, const FakeBehaviour& b, const OutputSink& err,
              std::shared_ptr<Event> called = nullptr)
      : pid_(pid) {
    mcp::ServerOptions o;
    o.info = {"windows-mcp", b.version};
    for (const auto& t : b.tools) o.tools.push_back(mcp::Tool{t, "", mcp::Json::object()});
    o.call = [this, b, called](const Context&, const std::string& name, const mcp::Json& args) {
      if (called) called->Fire();
      if (b.die_on_call) {
        Kill();
        return mcp::CallToolResult{};
      }
      if (b.hang_on_call) {
        (void)Wait(Context(), killed_);
        return mcp::CallToolResult{};
      }
      if (b.answer) return b.answer(name, args);
      return mcp::CallToolResult{{mcp::ContentItem::Text("did " + name)}, false};
    };
    if (err) err(b.stderr_text);
    server_in_ = in_.TakeReader();
    server_out_ = out_.TakeWriter();
    thread_ = std::thread([this, o] {
      mcp::Server s(o);
      (void)s.Serve(Context(), *server_in_, *server_out_);
      out_.CloseWrite();
      exited_.Fire();
    });
  }
  ~FakeProcess() override {
    Kill();
    thread_.join();
  }
  int Pid() const override { return pid_; }
  std::unique_ptr<mcp::ByteWriter> TakeStdin() override { return in_.TakeWriter(); }
  std::unique_ptr<mcp::ByteReader> TakeStdout() override { return out_.TakeReader(); }
  const Event& Exited() const override { return exited_; }
  void Kill() override {
    killed_.Fire();
    in_.CloseRead();
    out_.CloseWrite();
  }

 private:
  int pid_;
  mcp::Pipe in_, out_;
  std::unique_ptr<mcp::ByteReader> server_in_;
  std::unique_ptr<mcp::ByteWriter> server_out_;
  Event exited_;
  Event killed_;
  std::thread thread_;
};

class FakeLauncher final : public Launcher {
 public:
  explicit FakeLauncher(FakeBehaviour b = {}) : b_(std::move(b)) {
    if (b_.tools.empty()) b_.tools = ToolListForFakes();
  }
  Result<std::unique_ptr<Process>> Start(const Command& cmd, OutputSink err) override {
    std::lock_guard<std::mutex> l(mu_);
    commands_.push_back(cmd);
    if (fail_) return Fail(Error("helper: start " + cmd.exe + ": no such file"));
    return std::unique_ptr<Process>(
        std::make_unique<FakeProcess>(static_cast<int>(100 + commands_.size()), b_, err, called_));
  }
  void Set(FakeBehaviour b) {
    std::lock_guard<std::mutex> l(mu_);
    if (b.tools.empty()) b.tools = ToolListForFakes();
    b_ = std::move(b);
  }
  void FailStarts(bool fail) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = fail;
  }
  // Waits (in real time) until some fake helper has received a tool call.
  bool WaitCalled() {
    return ::tobrinel::testing::WaitFor([&] { return called_->Fired(); });
  }
  std::vector<Command> Commands() {
    std::lock_guard<std::mutex> l(mu_);
    return commands_;
  }

  static std::vector<std::string> ToolListForFakes() { return ToolList(); }

 private:
  std::mutex mu_;
  FakeBehaviour b_;
  bool fail_ = false;
  std::shared_ptr<Event> called_ = std::make_shared<Event>();
  std::vector<Command> commands_;
};

}  // namespace tobrinel::helper::testing
