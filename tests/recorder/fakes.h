// Fakes of what a recording works with: hooks whose input the test scripts, an inspector and a
// capture that answer as told (or hang until their context ends), and a sink that keeps every
// message and image and can refuse them. All are safe from several threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/select.h"
#include "platform/platform.h"
#include "protocol/messages.h"
#include "recorder/recorder.h"

namespace tobrinel::recorder::testing {

class FakeHooks final : public platform::Hooks {
 public:
  Error Start(const Context& ctx, std::shared_ptr<Queue<platform::InputEvent>> sink) override {
    std::lock_guard l(mu_);
    ++starts_;
    if (fail_) return fail_;
    ctx_ = ctx;
    sink_ = std::move(sink);
    return Error();
  }
  Error Stop() override {
    std::lock_guard l(mu_);
    ++stops_;
    sink_.reset();
    return Error();
  }
  // Delivers input as the OS hooks would; false while not installed.
  bool Send(platform::InputEvent ev) {
    std::shared_ptr<Queue<platform::InputEvent>> q;
    {
      std::lock_guard l(mu_);
      q = sink_;
    }
    return q && q->TrySend(ev);
  }
  void FailWith(Error e) {
    std::lock_guard l(mu_);
    fail_ = std::move(e);
  }
  bool Installed() {
    std::lock_guard l(mu_);
    return sink_ != nullptr;
  }
  int Starts() {
    std::lock_guard l(mu_);
    return starts_;
  }
  int Stops() {
    std::lock_guard l(mu_);
    return stops_;
  }

 private:
  std::mutex mu_;
  Context ctx_;
  std::shared_ptr<Queue<platform::InputEvent>> sink_;
  Error fail_;
  int starts_ = 0, stops_ = 0;
};

// Answers with the element set for the focus or for a point (anything else: an error). Hang makes
// every lookup wait until its context ends, as a program that does not answer does.
class FakeInspector final : public platform::Inspector {
 public:
  Result<platform::Element> ElementAt(const Context& ctx, int x, int y) override {
    return answer(ctx, at_.count({x, y}) ? std::optional(at_[{x, y}]) : std::nullopt);
  }
  Result<platform::Element> FocusedElement(const Context& ctx) override {
    return answer(ctx, focused_);
  }
  void SetFocused(std::optional<platform::Element> e) {
    std::lock_guard l(mu_);
    focused_ = std::move(e);
  }
  void SetAt(int x, int y, platform::Element e) {
    std::lock_guard l(mu_);
    at_[{x, y}] = std::move(e);
  }
  void Hang() {
    std::lock_guard l(mu_);
    hang_ = true;
  }

 private:
  Result<platform::Element> answer(const Context& ctx, std::optional<platform::Element> e) {
    {
      std::lock_guard l(mu_);
      if (!hang_) {
        if (e) return *e;
        return Fail(Error("inspector: no element"));
      }
    }
    (void)Wait(ctx, ctx.Done());
    return Fail(ctx.Err());
  }
  std::mutex mu_;
  std::optional<platform::Element> focused_;
  std::map<std::pair<int, int>, platform::Element> at_;
  bool hang_ = false;
};

// A uniform image of the set size whose colour is the "content": the same content is the same
// picture. A size of 0 makes the capture fail.
class FakeCapture final : public platform::Capture {
 public:
  Result<platform::Frame> CaptureWindow(const Context&, const platform::Window&) override {
    std::lock_guard l(mu_);
    ++calls_;
    if (w_ <= 0 || h_ <= 0) return Fail(Error("capture: no visible window of the process"));
    platform::Frame f;
    f.image.width = w_;
    f.image.height = h_;
    f.image.rgba.assign(static_cast<std::size_t>(w_) * h_ * 4, content_);
    f.rect = {0, 0, w_, h_};
    return f;
  }
  void Set(int w, int h, std::uint8_t content) {
    std::lock_guard l(mu_);
    w_ = w, h_ = h, content_ = content;
  }
  int Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int w_ = 64, h_ = 48;
  std::uint8_t content_ = 1;
  int calls_ = 0;
};

// Keeps what the recorder queues. FailSends(n) refuses the next n messages; HoldUploads blocks
// every image upload until ReleaseUploads.
class FakeSink {
 public:
  struct Sent {
    std::string key;
    protocol::Message msg;
  };

  recorder::Sink Sink() {
    return {[this](const Context&, const std::string& key, const protocol::Message& m) {
              std::lock_guard l(mu_);
              if (fail_ > 0) {
                --fail_;
                ++refused_;
                return Error("outbox: database is locked");
              }
              sent_.push_back({key, m});
              return Error();
            },
            [this](const Context&, const std::string& key, std::string_view jpeg) {
              std::unique_lock l(mu_);
              ++uploading_;
              cv_.wait(l, [this] { return !hold_; });
              --uploading_;
              images_.emplace_back(key, std::string(jpeg));
              return Error();
            }};
  }
  void FailSends(int n) {
    std::lock_guard l(mu_);
    fail_ = n;
  }
  void HoldUploads() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void ReleaseUploads() {
    {
      std::lock_guard l(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Messages refused so far.
  int Refused() {
    std::lock_guard l(mu_);
    return refused_;
  }
  int Uploading() {
    std::lock_guard l(mu_);
    return uploading_;
  }
  std::vector<Sent> Messages() {
    std::lock_guard l(mu_);
    return sent_;
  }
  std::vector<std::pair<std::string, std::string>> Images() {
    std::lock_guard l(mu_);
    return images_;
  }
  // Every "recording.state" queued, in order.
  std::vector<protocol::RecordingState> States() {
    std::vector<protocol::RecordingState> out;
    for (const auto& s : Messages()) {
      if (auto* st = std::get_if<protocol::RecordingState>(&s.msg)) out.push_back(*st);
    }
    return out;
  }
  // Every event of every "recording.events" queued, in order.
  std::vector<protocol::RecordedEvent> Events() {
    std::vector<protocol::RecordedEvent> out;
    for (const auto& s : Messages()) {
      if (auto* ev = std::get_if<protocol::RecordingEvents>(&s.msg)) {
        out.insert(out.end(), ev->events.begin(), ev->events.end());
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::vector<std::pair<std::string, std::string>> images_;
  int fail_ = 0;
  int refused_ = 0;
  bool hold_ = false;
  int uploading_ = 0;
};

}  // namespace tobrinel::recorder::testing
