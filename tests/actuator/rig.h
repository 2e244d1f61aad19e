// A helper actuator on fakes: a scripted helper, the fake desktop, rules and consent that a test
// changes while actions run, a fake clock that the test drives, and the images it queued.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actuator/helper_actuator.h"
#include "base/clock.h"
#include "image/png.h"
#include "testing/log_recorder.h"
#include "testing/platform_fakes.h"
#include "testing/testing.h"

namespace tobrinel::actuator::testing {

using Outcome = std::pair<protocol::Result, executor::StepInfo>;

// Answers each tool through a function of the test (default: an empty result) and records the
// calls. Calls before Start fail, as with the real helper.
class ScriptHelper final : public platform::Helper {
 public:
  using Handler = std::function<tobrinel::Result<platform::ToolResult>(const platform::ToolArgs&)>;

  tobrinel::Result<platform::ToolResult> Call(const Context& ctx, const std::string& tool,
                                              const platform::ToolArgs& args) override {
    if (ctx.Canceled()) return Fail(ctx.Err());
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!started_) return Fail(Error("helper: not started"));
      calls_.push_back({tool, args});
      auto it = handlers_.find(tool);
      if (it != handlers_.end()) h = it->second;
    }
    return h ? h(args) : platform::ToolResult{};
  }
  Error Close() override { return Error(); }
  Error Start(const Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    ++starts_;
    if (start_error_) return start_error_;
    started_ = true;
    return Error();
  }

  void On(const std::string& tool, Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handlers_[tool] = std::move(h);
  }
  void FailStart(Error e) {
    std::lock_guard<std::mutex> l(mu_);
    start_error_ = std::move(e);
  }
  std::vector<tobrinel::testing::FakeHelper::ToolCall> Calls(const std::string& tool = "") {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<tobrinel::testing::FakeHelper::ToolCall> out;
    for (const auto& c : calls_) {
      if (tool.empty() || c.tool == tool) out.push_back(c);
    }
    return out;
  }
  int Starts() {
    std::lock_guard<std::mutex> l(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  bool started_ = false;
  int starts_ = 0;
  Error start_error_;
  std::map<std::string, Handler> handlers_;
  std::vector<tobrinel::testing::FakeHelper::ToolCall> calls_;
};

inline platform::ToolResult Text(const std::string& text) {
  platform::ToolResult r;
  r.content.push_back({"text", text, "", ""});
  return r;
}

// A screenshot result: a PNG of w x h pixels of one colour and the helper's text. The PNG of
// each size is made once per process (encoding is the slow part under Wine).
inline platform::ToolResult Shot(int w, int h, const std::string& text) {
  static std::mutex mu;
  static std::map<std::pair<int, int>, std::string> made;
  std::string png;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = made.find({w, h});
    if (it == made.end()) {
      std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
      for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = 30;
        px[i + 1] = 90;
        px[i + 2] = 160;
        px[i + 3] = 255;
      }
      auto encoded = image::EncodePNG(w, h, px);
      EXPECT_TRUE(encoded) << encoded.error();
      it = made.emplace(std::make_pair(w, h), encoded ? *encoded : std::string()).first;
    }
    png = it->second;
  }
  platform::ToolResult r;
  r.content.push_back({"text", text, "", ""});
  r.content.push_back({"image", "", png, "image/png"});
  return r;
}

inline platform::Window Win(std::string process, std::string title, platform::Rect rect = {},
                            std::uintptr_t handle = 0, std::uint32_t pid = 100) {
  platform::Window w;
  w.process = std::move(process);
  w.title = std::move(title);
  w.class_name = "Generic";
  w.rect = rect;
  w.handle = handle;
  w.pid = pid;
  return w;
}

inline protocol::Action Act(std::string kind, std::string id = "a1") {
  protocol::Action a;
  a.id = std::move(id);
  a.kind = std::move(kind);
  return a;
}

struct Rig {
  static constexpr std::uint32_t kOwnPid = 4242;

  Rig() {
    // A 400 x 200 screen seen as a 200 x 100 screenshot: scale 0.5, origin 0, 0.
    helper->On("Screenshot", [this](const platform::ToolArgs&) {
      std::lock_guard<std::mutex> l(mu);
      return tobrinel::Result<platform::ToolResult>(shot);
    });
    shot = Shot(200, 100, "Screenshot Original Size: (400,200)\nVisible Displays: (0,0,400,200)");
  }

  HelperActuator& A() {
    if (!act) {
      HelperOptions o;
      o.helper = helper;
      o.desktop = desktop;
      o.images = [this](const Context&, const std::string& key, std::string_view png) {
        std::lock_guard<std::mutex> l(mu);
        images.emplace_back(key, std::string(png));
        return image_error;
      };
      o.max_edge = max_edge;
      o.log = log::Logger(logs);
      o.allowlist = [this] {
        std::lock_guard<std::mutex> l(mu);
        return allow;
      };
      o.rules = [this] {
        std::lock_guard<std::mutex> l(mu);
        return rules;
      };
      o.consent = [this] { return consent.load(); };
      o.picks = [this] {
        std::lock_guard<std::mutex> l(mu);
        return picks;
      };
      if (learn) o.learn = learn;
      o.clock = &clock;
      o.own_pid = kOwnPid;
      act = std::make_unique<HelperActuator>(std::move(o));
    }
    return *act;
  }

  Outcome Do(const protocol::Action& a) { return A().Do(Context(), batch, a); }

  // Runs the action on a thread of its own and moves the clock by `step` whenever the action
  // waits on it, until the action is done. Before each step (while the action is blocked on the
  // clock) `each` gets the time that will have passed after the step, so a change it makes is
  // what the action sees from then on.
  Outcome Drive(const protocol::Action& a, Duration step,
                const std::function<void(Duration elapsed)>& each = nullptr) {
    A();
    std::atomic<bool> done{false};
    Outcome out;
    std::thread t([&] {
      out = A().Do(Context(), batch, a);
      done = true;
    });
    const Time start = clock.Now();
    while (!done) {
      EXPECT_TRUE(tobrinel::testing::WaitFor([&] { return done || clock.PendingTimers() > 0; }));
      if (done) break;
      if (each) each(clock.Now() + step - start);
      clock.Advance(step);
    }
    t.join();
    return out;
  }

  void SetAllow(std::vector<std::string> a) {
    std::lock_guard<std::mutex> l(mu);
    allow = std::move(a);
  }
  void SetRules(std::vector<AppRule> r) {
    std::lock_guard<std::mutex> l(mu);
    rules = std::move(r);
  }
  void SetShot(platform::ToolResult r) {
    std::lock_guard<std::mutex> l(mu);
    shot = std::move(r);
  }

  FakeClock clock;
  std::shared_ptr<tobrinel::testing::FakeDesktop> desktop =
      std::make_shared<tobrinel::testing::FakeDesktop>();
  std::shared_ptr<ScriptHelper> helper = std::make_shared<ScriptHelper>();
  std::shared_ptr<tobrinel::testing::LogRecorder> logs =
      std::make_shared<tobrinel::testing::LogRecorder>();
  executor::BatchRef batch{"r1", "b1"};
  int max_edge = 0;
  std::atomic<bool> consent{true};
  std::function<bool(const platform::Window&)> learn;
  Error image_error;

  std::mutex mu;  // guards what the actuator's functions read and the images
  std::vector<std::string> allow{"notepad.exe"};
  std::vector<AppRule> rules;
  std::vector<Pick> picks;
  platform::ToolResult shot;
  std::vector<std::pair<std::string, std::string>> images;

  std::unique_ptr<HelperActuator> act;
};

}  // namespace tobrinel::actuator::testing
