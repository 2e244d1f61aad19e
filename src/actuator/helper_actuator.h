// The actuator that carries out run actions on the user's real desktop: for each action it finds
// and checks the target window, converts the server's screenshot coordinates into screen pixels,
// calls one tool of the automation helper and reports the outcome with the window it aimed at.
// It takes screenshots (shrunk, as PNG, queued for upload) and rewrites the helper's description
// of the desktop into the server's coordinates.
//
// It never touches a window the user has not allowed: without the consent of the person at the
// PC nothing happens; only windows of the allow-list and the app rules are used; the agent's own
// windows, system and shell windows, and programs running elevated are refused with a text that
// tells the server why (codes such as "target_not_allowed" before the colon).
//
// Threads: Do and BatchScreenshot come from the executor's one task. The option functions
// (allow-list, rules, consent, picks, learn) are called without any lock of the actuator and
// may answer from other tasks' data. Every wait goes through the clock and ends with the context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "actuator/geometry.h"
#include "actuator/rules.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "executor/executor.h"
#include "image/pixels.h"
#include "platform/platform.h"

namespace tobrinel::actuator {

// The title of the run overlay, the agent's one window that may hold the focus during a run.
inline constexpr std::string_view kOverlayTitle = "Tobrinel Automation";

struct HelperOptions {
  std::shared_ptr<platform::Helper> helper;    // REQUIRED
  std::shared_ptr<platform::Desktop> desktop;  // REQUIRED
  executor::ImageSink images;                  // REQUIRED: queues a PNG for upload under a key
  int max_edge = 0;                            // longest edge of any image sent; default 1280
  log::Logger log;
  // Read anew at every check; absent means empty (or no consent).
  std::function<std::vector<std::string>()> allowlist;
  std::function<std::vector<AppRule>()> rules;
  std::function<bool()> consent;
  std::function<std::vector<Pick>()> picks;
  // Asks the controller to count a new window's process as part of a picked program.
  std::function<bool(const platform::Window&)> learn;
  Duration config_wait{};     // how long a learned process may take to be allowed; default 5 s
  Clock* clock = nullptr;     // default: a real clock of the actuator's own
  std::uint32_t own_pid = 0;  // the agent's process id; default: this process
};

class HelperActuator : public executor::Actuator, public executor::Screenshotter {
 public:
  static constexpr int kDefaultMaxEdge = 1280;

  explicit HelperActuator(HelperOptions o);
  ~HelperActuator() override;

  std::pair<protocol::Result, executor::StepInfo> Do(const Context& ctx,
                                                     const executor::BatchRef& batch,
                                                     const protocol::Action& action) override;
  tobrinel::Result<std::optional<protocol::ImageRef>> BatchScreenshot(
      const Context& ctx, const executor::BatchRef& batch) override;

  // Whether a window may be the target of an action, for a window found with `lookup` (an error
  // means it could not be found). `code` is what a refusal of this kind of action is called:
  // "target_not_allowed" for pointer actions and window searches, "foreground_not_allowed" for
  // typing. Empty code and message: allowed.
  std::pair<std::string, std::string> refuse(const Error& lookup, const std::string& code,
                                             const platform::Window& w);
  // The step target of a window: its process and title, and its frame in shot pixels once a
  // geometry is known (not for a minimized window).
  protocol::StepTarget target(const platform::Window& w);
  // The geometry of the last full screenshot, if any (for tests).
  std::optional<Geometry> geometryNow();

 private:
  struct Captured {
    std::int64_t width = 0;  // of the image as it is sent: within max_edge
    std::int64_t height = 0;
    std::string png;  // the image to send; empty when it was not wanted
    double scale = 0;
  };
  // A window search's outcome: the window to use, or the first refusal met, or nothing.
  struct Candidate {
    std::optional<platform::Window> window;
    protocol::StepTarget target;
    std::string refusal;  // "code: message"
    bool found() const { return window.has_value() || !refusal.empty(); }
  };
  using Region = std::array<std::int64_t, 4>;

  Error ensureStarted(const Context& ctx);
  tobrinel::Result<platform::ToolResult> call(const Context& ctx, const std::string& tool,
                                              const platform::ToolArgs& args);
  tobrinel::Result<Geometry> geometry(const Context& ctx);
  // One screenshot: the whole desktop (which also updates the geometry) or a region of it.
  // `want_png`: also the PNG to send (a capture for the geometry alone skips its encoding).
  tobrinel::Result<Captured> capture(const Context& ctx, const std::optional<Region>& region,
                                     bool want_png);
  tobrinel::Result<protocol::ImageRef> screenshot(const Context& ctx,
                                                  const std::optional<Region>& region,
                                                  const std::string& key);

  std::pair<protocol::Result, executor::StepInfo> pointer(const Context& ctx,
                                                          const protocol::Action& a);
  std::pair<protocol::Result, executor::StepInfo> keyboard(const Context& ctx,
                                                           const protocol::Action& a);
  std::pair<protocol::Result, executor::StepInfo> activate(const Context& ctx,
                                                           const protocol::Action& a);

  bool isOwn(const platform::Window& w) const { return w.pid != 0 && w.pid == own_pid_; }
  bool isOverlay(const platform::Window& w) const { return isOwn(w) && w.title == kOverlayTitle; }
  std::optional<Pick> pick(const protocol::Action& a);
  platform::LaunchSpec launchSpec(const protocol::Action& a, const std::optional<Pick>& p);
  using Predicate = std::function<bool(const platform::Window&)>;
  tobrinel::Result<Candidate> candidate(const Context& ctx, const Predicate& belongs,
                                        const re2::RE2* pattern);
  tobrinel::Result<Candidate> waitCandidate(const Context& ctx, const std::string& process,
                                            const Predicate& belongs, const re2::RE2* pattern,
                                            const std::string& pattern_text,
                                            const std::vector<platform::Window>& before);
  std::optional<Candidate> learnNew(const Context& ctx, const re2::RE2* pattern,
                                    std::set<std::uintptr_t>& known);
  std::pair<platform::Window, Error> waitOverlayFocus(const Context& ctx,
                                                      const protocol::Action& a);
  bool waitForeground(const Context& ctx, const platform::Window& w);

  std::vector<std::string> allowlist();
  std::vector<AppRule> rules();
  bool consent();

  HelperOptions o_;
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  std::uint32_t own_pid_;
  Patterns patterns_;

  std::mutex mu_;  // guards started_ and geo_; never held during a helper call
  bool started_ = false;
  std::optional<Geometry> geo_;
};

// The image key of a "screenshot" or "zoom" action, and of a batch's closing screenshot.
std::string ActionImageKey(const executor::BatchRef& b, const std::string& action_id);
std::string BatchScreenshotKey(const executor::BatchRef& b);

}  // namespace tobrinel::actuator
