/*
 * Carries out the server's actions through the helper and the desktop, and reports each as a
 * result with the window it concerned. Do starts the helper if needed and picks the method for the
 * action's kind. Clicks, scrolls and keys first find their window and must pass refuse before the
 * helper is called. Positions are converted with geo_, which a full capture renews under mu_ and a
 * region capture leaves alone. activate looks for an allowed window, may launch the program and
 * wait for one, then checks that it came to the front.
 */
#include "actuator/helper_actuator.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/select.h"
#include "base/sys.h"
#include "image/decode.h"
#include "image/png.h"
#include "image/scale.h"
#include "protocol/quote.h"

namespace tobrinel::actuator {

using namespace std::chrono_literals;
using protocol::Action;
using protocol::StepTarget;
using Outcome = std::pair<protocol::Result, executor::StepInfo>;

namespace {

constexpr const char* kNoConsent =
    "the person at this PC has not agreed that the AI may operate it";
constexpr const char* kNoAllowlist = "no app allowlist configured";

// The target is passed along once the window has been looked up, so that a refusal also tells
// which window was meant.
Outcome Failed(std::string text, std::optional<StepTarget> target = std::nullopt) {
  protocol::Result r;
  r.error = std::move(text);
  return {r, executor::StepInfo{std::move(target)}};
}

Outcome Succeeded(std::optional<StepTarget> target = std::nullopt) {
  protocol::Result r;
  r.ok = true;
  return {r, executor::StepInfo{std::move(target)}};
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  // For a text of nothing but white space both searches return npos: the first erase empties the
  // string, and npos + 1 wraps to 0, which is valid on an empty string.
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// "[a b c d]", as a list prints in the texts the server reads.
std::string Bracketed(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ' ';
    s += items[i];
  }
  return s + "]";
}

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += sep;
    s += items[i];
  }
  return s;
}

bool SameWindow(const platform::Window& a, const platform::Window& b) {
  // Titles can change while a window is open, so the handle decides when there is one; process and
  // title are compared only when a has none.
  if (a.handle != 0) return a.handle == b.handle;
  return a.pid == b.pid && a.title == b.title;
}

std::int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string ActionImageKey(const executor::BatchRef& b, const std::string& action_id) {
  // Run "r1", batch "b2" and action "a3" give "run:r1:b2:a3:image", which keeps the images of
  // different actions in a batch apart.
  return "run:" + b.run_id + ":" + b.batch_id + ":" + action_id + ":image";
}

std::string BatchScreenshotKey(const executor::BatchRef& b) {
  return "run:" + b.run_id + ":" + b.batch_id + ":screenshot";
}

HelperActuator::HelperActuator(HelperOptions o) : o_(std::move(o)) {
  if (o_.max_edge <= 0) o_.max_edge = kDefaultMaxEdge;
  if (o_.config_wait <= Duration::zero()) o_.config_wait = 5s;
  // The own clock has to exist before clock_ is pointed at it on the next line; it is made only
  // when the options bring none.
  if (!o_.clock) own_clock_ = std::make_unique<RealClock>();
  clock_ = o_.clock ? o_.clock : own_clock_.get();
  own_pid_ = o_.own_pid ? o_.own_pid : sys::ProcessID();
}

HelperActuator::~HelperActuator() = default;

std::vector<std::string> HelperActuator::allowlist() {
  return o_.allowlist ? o_.allowlist() : std::vector<std::string>{};
}
std::vector<AppRule> HelperActuator::rules() {
  // A callback that is not set counts as an empty list; with the allowlist empty too, refuse turns
  // all input away.
  return o_.rules ? o_.rules() : std::vector<AppRule>{};
}
// Without a callback there is no consent.
bool HelperActuator::consent() { return o_.consent && o_.consent(); }

std::optional<Geometry> HelperActuator::geometryNow() {
  std::lock_guard<std::mutex> l(mu_);
  return geo_;
}

// ---- the helper ----

Error HelperActuator::ensureStarted(const Context& ctx) {
  {
    // The lock is released before Start, so that a slow start does not hold up readers of the
    // geometry.
    std::lock_guard<std::mutex> l(mu_);
    if (started_) return Error();
  }
  // Only the executor's task starts it, so there is no race between the check and the start; a
  // failed start is tried again by the next action.
  if (Error e = o_.helper->Start(ctx)) return e;
  std::lock_guard<std::mutex> l(mu_);
  started_ = true;
  return Error();
}

tobrinel::Result<platform::ToolResult> HelperActuator::call(const Context& ctx,
                                                            const std::string& tool,
                                                            const platform::ToolArgs& args) {
  // Two kinds of failure end in the same form: the call itself failing, and a result the tool
  // marked as an error. Either way the caller gets text such as "helper_error: Click: ..." and
  // needs no check of is_error.
  auto r = o_.helper->Call(ctx, tool, args);
  if (!r)
    return Fail(Error::WrapText("helper_error: " + tool + ": " + r.error().Text(), r.error()));
  if (r->is_error) {
    std::vector<std::string> texts;
    for (const auto& c : r->content) {
      if (c.type == "text") texts.push_back(c.text);
    }
    return Fail(Error("helper_error: " + tool + ": " + Trim(Join(texts, "\n"))));
  }
  return r;
}

// ---- geometry and screenshots ----

tobrinel::Result<Geometry> HelperActuator::geometry(const Context& ctx) {
  {
    // The lock must be gone before capture runs, because capture takes the same mutex to store the
    // geometry and would deadlock.
    std::lock_guard<std::mutex> l(mu_);
    if (geo_) return *geo_;
  }
  // The first positional action of the agent's life: one screenshot that is not sent, only to
  // learn how shot pixels map to the screen.
  auto c = capture(ctx, std::nullopt, false);
  if (!c) return Fail(c.error());
  std::lock_guard<std::mutex> l(mu_);
  // A full capture that succeeds has stored geo_, so it holds a value here.
  return *geo_;
}

tobrinel::Result<HelperActuator::Captured> HelperActuator::capture(
    const Context& ctx, const std::optional<Region>& region, bool want_png) {
  platform::ToolArgs args = platform::ToolArgs::object();
  if (region) args["region"] = {(*region)[0], (*region)[1], (*region)[2], (*region)[3]};
  // Our helper shrinks the shot itself when asked: it holds the captured pixels, so the shot
  // crosses the pipe small and needs neither decoding nor encoding here. A helper that does not
  // know the argument sends the whole shot, which is shrunk below.
  args["max_edge"] = o_.max_edge;
  // Results come back here with tool errors already turned into failures, so the code below deals
  // only with a shot that was taken.
  auto r = call(ctx, "Screenshot", args);
  if (!r) return Fail(r.error());
  const platform::Content* img = nullptr;
  for (const auto& c : r->content) {
    // The loop does not stop at the first image; with several, the last one is used.
    if (c.type == "image") img = &c;
  }
  if (!img) return Fail(Error("helper_error: Screenshot returned no image"));
  auto decodeFailed = [](const Error& e) {
    return Fail(Error::WrapText("helper_error: decode screenshot: " + e.Text(), e));
  };
  Captured out;
  std::int64_t w = 0, h = 0;  // the shot as the helper sent it
  std::optional<image::PNGSize> sent;
  // Only a PNG can skip decoding. Other formats leave `sent` empty and are decoded and encoded
  // below, so that out.png holds a PNG whatever the helper sent.
  if (image::Sniff(img->data) == image::Format::kPNG) {
    auto size = image::CheckPNG(img->data);
    if (!size) return decodeFailed(size.error());
    sent = *size;
  }
  if (sent && std::max(sent->width, sent->height) <= o_.max_edge) {
    // Small enough already: passed on byte for byte.
    w = out.width = sent->width;
    h = out.height = sent->height;
    if (want_png) out.png = img->data;
  } else {
    auto px = image::Decode(img->data);
    if (!px) return decodeFailed(px.error());
    w = px->width;
    h = px->height;
    const image::Fit fit = image::FitWithin(px->width, px->height, o_.max_edge);
    // An image that already fits, such as a small one in another format, is not resampled.
    if (fit.width != px->width || fit.height != px->height) {
      auto shrunk = image::Scale(*px, fit.width, fit.height, image::Filter::kCatmullRom);
      if (!shrunk) return decodeFailed(shrunk.error());
      *px = std::move(*shrunk);
    }
    out.width = px->width;
    out.height = px->height;
    // When only the geometry is wanted the sizes are enough, and the cost of encoding is saved.
    if (want_png) {
      auto png = image::EncodePNG(px->width, px->height, px->rgba);
      if (!png)
        return Fail(Error::WrapText("queue screenshot: " + png.error().Text(), png.error()));
      out.png = std::move(*png);
    }
  }
  const std::string text = r->Text();
  std::int64_t screen_w = 0;
  // A region shot gets its own scale but does not touch geo_: later positions still refer to the
  // last full screenshot, not to the zoomed part.
  if (region) {
    if (auto sw = ScreenshotWidth(text)) {
      screen_w = *sw;
    } else {
      // Without a size line the region's own width is used: left 100 and right 740 give 640, so a
      // shot 1280 wide has scale 2. A difference that overflows or is not positive falls back to
      // the width of the image.
      if (__builtin_sub_overflow((*region)[2], (*region)[0], &screen_w)) screen_w = 0;
      if (screen_w <= 0) screen_w = w;
    }
  } else {
    auto g = ParseGeometry(text, w, h);
    if (!g) return Fail(g.error());
    // Uses the width after shrinking, since that is the image whose pixels positions refer to: a
    // screen 2560 wide in a shot of 1280 gives 0.5. ParseGeometry has made sure that screen_w is
    // above 0.
    g->scale = static_cast<double>(out.width) / static_cast<double>(g->screen_w);
    screen_w = g->screen_w;
    std::lock_guard<std::mutex> l(mu_);
    geo_ = *g;
  }
  // Guards the division below. Only a region shot can get here with such a width, for example when
  // its size line says 0.
  if (screen_w <= 0) return Fail(Error("helper_error: screenshot size unknown"));
  out.scale = static_cast<double>(out.width) / static_cast<double>(screen_w);
  return out;
}

tobrinel::Result<protocol::ImageRef> HelperActuator::screenshot(const Context& ctx,
                                                                const std::optional<Region>& region,
                                                                const std::string& key) {
  auto c = capture(ctx, region, true);
  if (!c) return Fail(c.error());
  // The image is handed over first; a reference is returned only when that succeeded, so no result
  // names a key whose image was not accepted.
  if (Error e = o_.images(ctx, key, c->png)) {
    return Fail(Error::WrapText("queue screenshot: " + e.Text(), e));
  }
  protocol::ImageRef ref;
  ref.upload_key = key;
  ref.width = c->width;
  ref.height = c->height;
  ref.scale = c->scale;
  return ref;
}

tobrinel::Result<std::optional<protocol::ImageRef>> HelperActuator::BatchScreenshot(
    const Context& ctx, const executor::BatchRef& batch) {
  // This entry does not pass through Do, so it has to start the helper itself.
  if (Error e = ensureStarted(ctx)) return Fail(e);
  auto ref = screenshot(ctx, std::nullopt, BatchScreenshotKey(batch));
  if (!ref) return Fail(ref.error());
  return std::optional<protocol::ImageRef>(*ref);
}

StepTarget HelperActuator::target(const platform::Window& w) {
  StepTarget t;
  t.process = w.process;
  t.title = w.title;
  // Reads the geometry known so far and takes no screenshot for it. Before the first full capture,
  // or for a window with an empty rectangle, the target has only process and title.
  std::optional<Geometry> g = geometryNow();
  if (g && !w.rect.Empty()) {
    auto [x0, y0] = g->ToShot(w.rect.x0, w.rect.y0);
    auto [x1, y1] = g->ToShot(w.rect.x1, w.rect.y1);
    t.rect = std::array<std::int64_t, 4>{x0, y0, x1, y1};
  }
  return t;
}

// ---- the actions ----

Outcome HelperActuator::Do(const Context& ctx, const executor::BatchRef& batch, const Action& a) {
  Outcome out;
  if (Error e = ensureStarted(ctx)) {
    out = Failed("helper_error: start helper: " + e.Text());
  } else if (a.kind == protocol::kKindClick) {
    // Refused as a whole, since a click without its modifiers would do something else than what
    // was asked.
    if (!a.modifiers.empty()) {
      out = Failed("unsupported: click with modifiers " + Bracketed(a.modifiers));
    } else {
      out = pointer(ctx, a);
    }
  } else if (a.kind == protocol::kKindScroll) {
    out = pointer(ctx, a);
  } else if (a.kind == protocol::kKindType || a.kind == protocol::kKindKey) {
    out = keyboard(ctx, a);
  } else if (a.kind == protocol::kKindWait) {
    // The seconds may have a fraction, so they pass through a double duration before the cast to
    // the clock's unit.
    const auto d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(a.seconds));
    if (Error e = Sleep(ctx, *clock_, d)) {
      out = Failed(e.Text());
    } else {
      out = Succeeded();
    }
  } else if (a.kind == protocol::kKindZoom) {
    auto g = geometry(ctx);
    if (!g) {
      out = Failed(g.error().Text());
    } else {
      // Both corners go from shot to screen pixels: with scale 0.5 and origin 0,0 the region
      // (100,50,300,200) is captured as (200,100,600,400). A missing region becomes four zeros.
      const Region in = a.region.value_or(Region{0, 0, 0, 0});
      auto [x0, y0] = g->ToScreen(in[0], in[1]);
      auto [x1, y1] = g->ToScreen(in[2], in[3]);
      auto ref = screenshot(ctx, Region{x0, y0, x1, y1}, ActionImageKey(batch, a.id));
      if (!ref) {
        out = Failed(ref.error().Text());
      } else {
        out = Succeeded();
        out.first.image = *ref;
      }
    }
  } else if (a.kind == protocol::kKindSnapshot) {
    auto r = call(ctx, "Snapshot", {{"use_vision", false}});
    if (!r) {
      out = Failed(r.error().Text());
    } else if (auto g = geometry(ctx); !g) {
      out = Failed(g.error().Text());
    } else {
      out = Succeeded();
      // The helper describes the desktop in screen pixels, so the text is rewritten before it goes
      // out; otherwise a position read from it would be wrong as a click position.
      out.first.output = nlohmann::json(SnapshotInShotPixels(r->Text(), *g));
    }
  } else if (a.kind == protocol::kKindScreenshot) {
    // A full screenshot also renews the geometry, so actions after this one are converted with the
    // mapping of the image just taken.
    auto ref = screenshot(ctx, std::nullopt, ActionImageKey(batch, a.id));
    if (!ref) {
      out = Failed(ref.error().Text());
    } else {
      out = Succeeded();
      out.first.image = *ref;
    }
  } else if (a.kind == protocol::kKindActivate) {
    out = activate(ctx, a);
  } else {
    out = Failed("unsupported: action kind " + protocol::Quote(a.kind));
  }
  // Set once after all branches, so that failures carry the action's id as well.
  out.first.id = a.id;
  return out;
}

Outcome HelperActuator::pointer(const Context& ctx, const Action& a) {
  auto g = geometry(ctx);
  if (!g) return Failed(g.error().Text());
  auto [x, y] = g->ToScreen(a.x.value_or(0), a.y.value_or(0));
  // Screen positions far outside any desktop cannot be a window; clamping keeps the lookup sane.
  const auto clampInt = [](std::int64_t v) {
    // The bound of 2^30 fits an int, so the narrowing cannot change the value.
    return static_cast<int>(std::clamp<std::int64_t>(v, -(1 << 30), 1 << 30));
  };
  auto w = o_.desktop->WindowAt(ctx, clampInt(x), clampInt(y));
  const platform::Window win = w ? *w : platform::Window{};
  // A failed lookup is not returned at once. It goes to refuse, which reports missing consent or a
  // missing allowlist ahead of it.
  const Error lookup = w ? Error() : w.error();
  StepTarget t = target(win);
  // This has to come before the helper is called: past this point the click or scroll is really
  // made.
  auto [code, msg] = refuse(lookup, "target_not_allowed", win);
  if (!code.empty()) return Failed(code + ": " + msg, t);

  platform::ToolArgs args;
  std::string tool;
  if (a.kind == protocol::kKindClick) {
    tool = "Click";
    // An empty button means left and 0 clicks mean one, so an action that leaves both out is a
    // plain click.
    args = {{"loc", {x, y}},
            {"button", a.button.empty() ? std::string("left") : a.button},
            {"clicks", a.clicks == 0 ? 1 : a.clicks}};
  } else {
    tool = "Scroll";
    const bool horizontal = a.direction == "left" || a.direction == "right";
    args = {{"loc", {x, y}},
            {"type", horizontal ? "horizontal" : "vertical"},
            {"direction", a.direction},
            {"wheel_times", a.amount}};
  }
  if (auto r = call(ctx, tool, args); !r) return Failed(r.error().Text(), t);
  return Succeeded(t);
}

Outcome HelperActuator::keyboard(const Context& ctx, const Action& a) {
  auto fg = o_.desktop->Foreground(ctx);
  platform::Window win = fg ? *fg : platform::Window{};
  Error lookup = fg ? Error() : fg.error();
  // Both values are replaced together, so that refuse judges the window found after the wait and
  // not the overlay seen first.
  if (fg && isOverlay(win)) std::tie(win, lookup) = waitOverlayFocus(ctx, a);
  StepTarget t = target(win);
  // The foreground code matters beyond its text: with it refuse turns the taskbar and desktop away
  // even when a rule would match them.
  auto [code, msg] = refuse(lookup, "foreground_not_allowed", win);
  if (!code.empty()) return Failed(code + ": " + msg, t);

  if (a.kind == protocol::kKindType) {
    if (auto r = call(ctx, "Type", {{"text", a.text}}); !r) return Failed(r.error().Text(), t);
    return Succeeded(t);
  }
  // A repeat of 0 or less still means one press. The presses are separate calls, and the first
  // that fails ends the loop with the earlier ones already made.
  const std::int64_t times = std::max<std::int64_t>(a.repeat, 1);
  for (std::int64_t i = 0; i < times; ++i) {
    if (auto r = call(ctx, "Shortcut", {{"shortcut", a.combo}}); !r) {
      return Failed(r.error().Text(), t);
    }
  }
  return Succeeded(t);
}

// ---- the target rules ----

std::pair<std::string, std::string> HelperActuator::refuse(const Error& lookup,
                                                           const std::string& code,
                                                           const platform::Window& w) {
  // The first check that applies gives the answer, and an empty code means that input may go
  // ahead. Consent and configuration come before anything about the window, so their absence is
  // reported whatever lies at the position.
  if (!consent()) return {"no_execution_consent", kNoConsent};
  const std::vector<std::string> allow = allowlist();
  const std::vector<AppRule> rs = rules();
  if (allow.empty() && rs.empty()) return {"input_not_allowed", kNoAllowlist};
  if (lookup) return {code, "window unknown: " + lookup.Text()};
  // Asked ahead of isOwn so that an overlay gets the message with the area to avoid. The area is
  // in shot pixels, for example "[10 20 300 80]", and is left out while no geometry is known.
  if (isOverlay(w)) {
    std::string msg = "covered by the Tobrinel run overlay (not visible in screenshots)";
    if (auto rect = target(w).rect) {
      msg += " at " +
             Bracketed({std::to_string((*rect)[0]), std::to_string((*rect)[1]),
                        std::to_string((*rect)[2]), std::to_string((*rect)[3])}) +
             "; act outside this area or scroll the content";
    }
    return {code, msg};
  }
  // This and the system window check stand before the allowlist, so no rule can let input through
  // to these windows.
  if (isOwn(w)) return {code, "Tobrinel's own window"};
  if (IsCoreWindowClass(w.class_name)) {
    return {code, "system window " + w.class_name + " (" + w.process + ")"};
  }
  // Typing into the taskbar or desktop is refused outright, while a click there goes on to the
  // allowlist and can be permitted.
  const bool shell = IsShellWindowClass(w.class_name);
  if (shell && code == "foreground_not_allowed") {
    return {code, "system window " + w.class_name + " (" + w.process +
                      "): no typing into the taskbar or desktop; open programs with activate "
                      "(launch)"};
  }
  auto [matched, notes] = patterns_.Match(allow, rs, w);
  if (matched) {
    // Looked at only after a match, so a program that is not on the list is reported as that,
    // elevated or not. The code differs from the caller's, which keeps learnNew from waiting for a
    // configuration that would not help.
    if (w.elevated) {
      return {"target_elevated", w.process + " " + protocol::Quote(w.title) +
                                     " runs elevated; the user must do this step"};
    }
    return {};
  }
  std::string msg =
      shell ? "system window " + w.class_name + " (" + w.process +
                  "): taskbar and desktop are not allowed; open programs with "
                  "activate (launch)"
            : w.process + " " + protocol::Quote(w.title) + " is not on the app allowlist";
  // The notes from matching are added to the refusal, as in "... (first; second)".
  if (!notes.empty()) msg += " (" + Join(notes, "; ") + ")";
  return {code, msg};
}

std::pair<platform::Window, Error> HelperActuator::waitOverlayFocus(const Context& ctx,
                                                                    const Action& a) {
  const Time start = clock_->Now();
  const Time limit = start + 1s;
  platform::Window last;
  for (;;) {
    auto fg = o_.desktop->Foreground(ctx);
    // A failed lookup ends the wait too and is returned as the error with an empty window, which
    // refuse then reports as unknown.
    if (!fg || !isOverlay(*fg)) {
      o_.log.Warn("run overlay held the keyboard focus",
                  {{"action", a.kind}, {"waited_ms", Millis(clock_->Now() - start)}});
      return {fg ? *fg : platform::Window{}, fg ? Error() : fg.error()};
    }
    last = *fg;
    // The time is tested before sleeping, so no further pause follows once the second is over. A
    // Sleep that fails ends the wait early.
    if (clock_->Now() >= limit || Sleep(ctx, *clock_, 25ms)) break;
  }
  o_.log.Warn("run overlay kept the keyboard focus; input refused",
              {{"action", a.kind}, {"waited_ms", Millis(clock_->Now() - start)}});
  // Returned without an error, so that refuse sees the overlay and names it as the reason.
  return {last, Error()};
}

bool HelperActuator::waitForeground(const Context& ctx, const platform::Window& w) {
  const Time limit = clock_->Now() + 1s;
  for (;;) {
    // Looks at least once before any pause. A failed lookup counts as not yet in front and is
    // tried again until the limit.
    if (auto fg = o_.desktop->Foreground(ctx); fg && SameWindow(w, *fg)) return true;
    if (clock_->Now() >= limit || Sleep(ctx, *clock_, 50ms)) return false;
  }
}

// ---- activate ----

std::optional<Pick> HelperActuator::pick(const Action& a) {
  if (!o_.picks) return std::nullopt;
  const std::vector<Pick> picks = o_.picks();
  for (const auto& p : picks) {
    // When the action names a program, only its id counts and the process is not tried as a
    // substitute. Otherwise the executable is compared without regard to case; the first hit wins.
    if (!a.program.empty() ? p.id == a.program : EqualFold(p.exe, a.process)) return p;
  }
  return std::nullopt;
}

platform::LaunchSpec HelperActuator::launchSpec(const Action& a, const std::optional<Pick>& p) {
  platform::LaunchSpec s;
  s.exe = a.process;
  // A pick found by its id may have another executable. Its path is used only when the names
  // agree, because RefuseLaunch has checked a.process and nothing else.
  if (p && !p->path.empty() && EqualFold(p->exe, a.process)) {
    s.path = p->path;
    s.arguments = p->arguments;
    s.work_dir = p->work_dir;
  }
  return s;
}

tobrinel::Result<HelperActuator::Candidate> HelperActuator::candidate(const Context& ctx,
                                                                      const Predicate& belongs,
                                                                      const re2::RE2* pattern) {
  auto wins = o_.desktop->Windows(ctx);
  if (!wins) return Fail(wins.error());
  Candidate c;
  for (const auto& w : *wins) {
    if (!belongs(w)) continue;
    if (pattern && !RE2::PartialMatch(w.title, *pattern)) continue;
    // Skipped before refuse is asked, so that a system window does not become the reason reported
    // for the program.
    if (IsCoreWindowClass(w.class_name) || IsShellWindowClass(w.class_name)) continue;
    StepTarget t = target(w);
    // The window is already in hand, so an empty error is passed and the check for a failed lookup
    // does not apply.
    auto [code, msg] = refuse(Error(), "target_not_allowed", w);
    if (code.empty()) {
      c.window = w;
      c.target = t;
      // An allowed window outweighs refusals met earlier in the list, so the kept one is dropped.
      c.refusal.clear();
      return c;
    }
    // Only the first refusal is kept, with the target it belongs to. If none is kept and no window
    // is set, no window qualified at all.
    if (c.refusal.empty()) {
      c.refusal = code + ": " + msg;
      c.target = t;
    }
  }
  return c;
}

std::optional<HelperActuator::Candidate> HelperActuator::learnNew(const Context& ctx,
                                                                  const re2::RE2* pattern,
                                                                  std::set<std::uintptr_t>& known) {
  if (!o_.learn) return std::nullopt;
  auto wins = o_.desktop->Windows(ctx);
  if (!wins) return std::nullopt;
  for (const auto& w : *wins) {
    // A window without a handle cannot be remembered in `known` and would be offered again on each
    // round, so it is passed over.
    if (w.handle == 0 || known.count(w.handle)) continue;
    // A window whose title does not match is not added to `known`: programs often set their title
    // late, and the next round looks again.
    if (pattern && !RE2::PartialMatch(w.title, *pattern)) continue;
    if (IsCoreWindowClass(w.class_name) || IsShellWindowClass(w.class_name) || isOwn(w)) continue;
    if (!o_.learn(w)) {
      // Remembered across the rounds of waitCandidate, so that a window that was turned down is
      // not offered to learn twice.
      known.insert(w.handle);
      continue;
    }
    Candidate c;
    c.target = target(w);
    // Learning changed the program selection; the server's answer (a configuration that allows
    // the process) takes a round trip.
    const Time limit = clock_->Now() + o_.config_wait;
    for (;;) {
      // refuse reads the allowlist and rules anew each time, which is how a configuration that
      // arrives during the wait takes effect.
      auto [code, msg] = refuse(Error(), "target_not_allowed", w);
      if (code.empty()) break;
      // Only this code is waited out. Others, such as missing consent or an elevated window, end
      // the loop at once with their own text.
      if (code == "target_not_allowed" && clock_->Now() < limit && !ctx.Canceled() &&
          !Sleep(ctx, *clock_, 100ms)) {
        continue;
      }
      if (code == "target_not_allowed") {
        msg = w.process +
              " is not allowed yet; the program selection was updated, try again in a moment";
      }
      c.refusal = code + ": " + msg;
      return c;
    }
    o_.log.Info("learned window process allowed", {{"process", w.process}});
    c.window = w;
    return c;
  }
  return std::nullopt;
}

tobrinel::Result<HelperActuator::Candidate> HelperActuator::waitCandidate(
    const Context& ctx, const std::string& process, const Predicate& belongs,
    const re2::RE2* pattern, const std::string& pattern_text,
    const std::vector<platform::Window>& before) {
  // Windows that were open before the launch count as known, so only one that appeared since can
  // be learned.
  std::set<std::uintptr_t> known;
  for (const auto& w : before) {
    if (w.handle) known.insert(w.handle);
  }
  const Time limit = clock_->Now() + 10s;
  for (;;) {
    auto c = candidate(ctx, belongs, pattern);
    if (!c) return Fail(Error::WrapText("list windows: " + c.error().Text(), c.error()));
    if (c->found()) return c;
    // Tried after the expected processes, for programs whose window belongs to another one. A
    // result ends the wait even when it holds a refusal instead of a window.
    if (auto learned = learnNew(ctx, pattern, known)) return *learned;
    // Tested after the search, so a window that appears during the last pause is still found.
    if (clock_->Now() >= limit) {
      if (pattern) {
        return Fail(Error(process + " started, but no window with a title matching " +
                          protocol::Quote(pattern_text) + " appeared within 10s"));
      }
      return Fail(Error(process + " started, but no window appeared within 10s"));
    }
    if (Error e = Sleep(ctx, *clock_, 200ms)) return Fail(e);
  }
}

Outcome HelperActuator::activate(const Context& ctx, const Action& a) {
  // Checked here as well as in refuse, because the steps below list windows and may launch a
  // program before refuse sees any window.
  if (!consent()) return Failed(std::string("no_execution_consent: ") + kNoConsent);
  if (allowlist().empty() && rules().empty()) {
    return Failed(std::string("input_not_allowed: ") + kNoAllowlist);
  }
  const re2::RE2* pattern = nullptr;
  if (!a.title_pattern.empty()) {
    pattern = patterns_.Get(a.title_pattern);
    // A null pattern means no title filter further down, so an invalid one has to stop here or it
    // would match every title.
    if (!pattern)
      return Failed("unsupported: invalid title_pattern " + protocol::Quote(a.title_pattern));
  }
  const std::optional<Pick> p = pick(a);
  // Some programs show their window from another process. The names the pick lists for this are
  // accepted beside the requested one, without regard to case.
  std::vector<std::string> processes{a.process};
  if (p) processes.insert(processes.end(), p->window_processes.begin(), p->window_processes.end());
  const Predicate belongs = [processes](const platform::Window& w) {
    return std::any_of(processes.begin(), processes.end(),
                       [&](const std::string& name) { return EqualFold(name, w.process); });
  };

  auto c = candidate(ctx, belongs, pattern);
  if (!c) return Failed("helper_error: list windows: " + c.error().Text());
  bool launched = false;
  if (!c->found() && a.launch) {
    // Must come before Launch: checking only the new window would be too late, as the program
    // would already be running.
    auto [code, msg] = RefuseLaunch(a.process, allowlist(), rules());
    if (!code.empty()) return Failed(code + ": " + msg);
    // Taken before the launch; a list made afterwards could already hold the new window and hide
    // it from learnNew.
    auto before = o_.desktop->Windows(ctx);
    if (!before) return Failed("helper_error: list windows: " + before.error().Text());
    if (Error e = o_.desktop->Launch(ctx, launchSpec(a, p))) {
      if (Is(e, platform::ErrRequiresElevation())) {
        return Failed("launch_failed: " + a.process +
                      " only starts elevated; the user must start it");
      }
      return Failed("launch_failed: " + e.Text());
    }
    launched = true;
    c = waitCandidate(ctx, a.process, belongs, pattern, a.title_pattern, *before);
    if (!c) return Failed("launch_failed: " + c.error().Text());
  }
  if (c->window) {
    const platform::Window& w = *c->window;
    if (Error e = o_.desktop->Activate(ctx, w))
      return Failed("activation_failed: " + e.Text(), c->target);
    // An Activate without an error is not taken as proof. Success is reported only once the window
    // has been seen in front, since keys that follow go to whatever has the focus.
    if (!waitForeground(ctx, w)) {
      return Failed("activation_failed: " + w.process + " " + protocol::Quote(w.title) +
                        " is not in the foreground",
                    c->target);
    }
    auto fg = o_.desktop->Foreground(ctx);
    // The window is read again because its title or place may have changed while it came to the
    // front; the earlier target serves when that lookup fails.
    Outcome out = Succeeded(fg ? target(*fg) : c->target);
    out.first.output =
        nlohmann::json((launched ? "launched and activated: " : "activated: ") + w.title);
    return out;
  }
  // A window that exists but may not be used is reported with its reason; "target_not_found" is
  // left for when no window gave one.
  if (!c->refusal.empty()) return Failed(c->refusal, c->target);
  std::string msg = "target_not_found: no window of " + a.process;
  if (pattern) msg += " with a title matching " + protocol::Quote(a.title_pattern);
  return Failed(msg);
}

}  // namespace tobrinel::actuator
