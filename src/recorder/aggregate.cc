#include "recorder/aggregate.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace tobrinel::recorder {

namespace {

constexpr const char* kModNames[4] = {"ctrl", "alt", "shift", "win"};
// The pixels two presses may lie apart and still be one double click.
constexpr int kDoubleClickSlop = 4;
constexpr int kWheelNotch = 120;

int ModIndex(const std::string& key) {
  for (int i = 0; i < 4; ++i) {
    if (key == kModNames[i]) return i;
  }
  return -1;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Menus, tooltips and drop shadows: they belong to the program the user is in.
bool IgnoredClass(const std::string& c) {
  return c == "#32768" || c == "tooltips_class32" || c == "SysShadow";
}

// UTF-8 to code points; a malformed byte becomes U+FFFD.
void AppendUtf8(std::u32string& out, const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    if ((b >> 5) == 6) {
      n = 1, cp = b & 0x1F;
    } else if ((b >> 4) == 14) {
      n = 2, cp = b & 0x0F;
    } else if ((b >> 3) == 30) {
      n = 3, cp = b & 0x07;
    }
    bool ok = n > 0 && i + n < s.size();
    for (std::size_t k = 1; ok && k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c >> 6) == 2;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n + 1;
  }
}

std::string ToUtf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) ::tobrinel::AppendUtf8(out, c);
  return out;
}

std::optional<protocol::RecordedElement> RecElement(const std::optional<platform::Element>& e) {
  if (!e) return std::nullopt;
  protocol::RecordedElement r{e->name, e->control_type, e->automation_id, e->class_name, {}};
  const platform::Rect& b = e->rect;
  if (b.x0 != 0 || b.y0 != 0 || b.x1 != 0 || b.y1 != 0) r.rect = {{b.x0, b.y0, b.x1, b.y1}};
  return r;
}

}  // namespace

std::optional<protocol::RecordedWindow> RecWindow(const platform::Window& w) {
  if (w.process.empty() && w.title.empty() && w.class_name.empty()) return std::nullopt;
  return protocol::RecordedWindow{Lower(w.process), w.title, w.class_name};
}

std::string ComboOf(const std::vector<std::string>& mods, const std::string& key) {
  std::string out;
  for (const auto& m : mods) out += m + "+";
  return out + key;
}

bool LooksLikePasswordTitle(const std::string& title) {
  static const re2::RE2 kPattern("(?i)passw|kennwort|anmeld|login|log in|sign in|pin\\b");
  return re2::RE2::PartialMatch(title, kPattern);
}

std::set<std::string, std::less<>> Aggregator::AllowSet(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> s;
  for (const auto& n : names) s.insert(Lower(Trim(n)));
  return s;
}

Aggregator::Aggregator(AggregatorDeps d)
    : d_(std::move(d)),
      t_(d_.tuning),
      lookups_(d_.inspector, *d_.clock, d_.tuning.element_timeout, d_.ctx) {}

Aggregator::~Aggregator() { Close(); }

void Aggregator::Handle(const platform::InputEvent& ev) {
  if (ev.injected || paused_ || stopped_) return;
  if (!hold_proc_.empty()) {
    hold_.push_back(ev);
    return;
  }
  process(ev);
}

bool Aggregator::allowed(const std::string& lower_process) const {
  return allow_.count(lower_process) != 0;
}

void Aggregator::process(const platform::InputEvent& ev) {
  const int mod = ModIndex(ev.key);
  if (ev.kind == "key_up") {
    if (mod >= 0) mods_[mod] = false;
    return;
  }
  if (ev.kind == "mouse_up") {
    mouseUp(ev);
    return;
  }
  if (ev.kind == "key_down" && mod >= 0) {
    mods_[mod] = true;
    return;
  }
  if (ev.kind != "key_down" && ev.kind != "mouse_down" && ev.kind != "wheel") return;
  if (!allowed(Lower(ev.window.process))) {
    if (!startHold(ev)) enterGap(ev);
    return;
  }
  switchWindow(ev);
  if (ev.kind == "key_down") {
    keyDown(ev);
  } else if (ev.kind == "mouse_down") {
    mouseDown(ev);
  } else {
    wheel(ev);
  }
}

bool Aggregator::startHold(const platform::InputEvent& ev) {
  const std::string proc = Lower(ev.window.process);
  if (!d_.learn || proc.empty() || ev.window.path.empty() || offered_.count(proc)) return false;
  const bool yes = d_.learn(ev.window);
  offered_[proc] = yes;
  if (!yes) return false;
  hold_ = {ev};
  hold_proc_ = proc;
  hold_until_ = d_.clock->Now() + t_.learn_wait;
  d_.log.Info("recorder: holding input until the program's window process is allowed",
              {{"process", proc}});
  return true;
}

void Aggregator::ReleaseHold(Time now, bool force) {
  if (hold_proc_.empty()) return;
  const bool ok = allowed(hold_proc_);
  if (!ok && !force && now < hold_until_) return;
  if (!ok) {
    d_.log.Warn("recorder: window process not allowed in time; its input is a gap",
                {{"process", hold_proc_}});
  }
  auto held = std::move(hold_);
  hold_.clear();
  hold_proc_.clear();
  for (const auto& ev : held) process(ev);
}

void Aggregator::enterGap(const platform::InputEvent& ev) {
  if (in_gap_) return;
  FlushOpen();
  pressed_.reset();
  in_gap_ = true;
  window_.reset();
  protocol::RecordedEvent gap;
  gap.kind = "gap";
  emit(std::move(gap), ev.time);
  if (d_.on_outside) d_.on_outside(true);
}

void Aggregator::switchWindow(const platform::InputEvent& ev) {
  const platform::Window& w = ev.window;
  if (!in_gap_ && window_) {
    if (IgnoredClass(w.class_name)) return;
    if (Lower(window_->process) == Lower(w.process) && window_->class_name == w.class_name) {
      window_->title = w.title;
      return;
    }
  }
  FlushOpen();
  if (in_gap_) {
    in_gap_ = false;
    if (d_.on_outside) d_.on_outside(false);
  }
  window_ = w;
  protocol::RecordedEvent e;
  e.kind = "window";
  e.window = RecWindow(w);
  e.screenshot = shot(w);
  emit(std::move(e), ev.time);
}

std::vector<std::string> Aggregator::heldModifiers() const {
  std::vector<std::string> out;
  for (int i = 0; i < 4; ++i) {
    if (mods_[i]) out.emplace_back(kModNames[i]);
  }
  return out;
}

void Aggregator::keyDown(const platform::InputEvent& ev) {
  const bool ctrl = mods_[0], alt = mods_[1], win = mods_[3];
  // AltGr is Ctrl and Alt together and types characters; Ctrl or Alt alone make shortcuts.
  const bool text = !ev.text.empty() && !win && ctrl == alt;
  auto* run = std::get_if<TypeRun>(&open_);
  if (text) {
    if (!run || Lower(run->window.process) != Lower(ev.window.process)) {
      FlushOpen();
      TypeRun r;
      r.start = ev.time;
      r.window = ev.window;
      r.focus = lookups_.Ask(true);
      open_ = std::move(r);
      run = &std::get<TypeRun>(open_);
    }
    AppendUtf8(run->text, ev.text);
    run->last = ev.time;
    return;
  }
  if (ev.key == "backspace" && run && !run->text.empty()) {
    run->text.pop_back();
    run->last = ev.time;
    return;
  }
  FlushOpen();
  protocol::RecordedEvent e;
  e.kind = "key";
  e.combo = ComboOf(heldModifiers(), ev.key);
  e.window = RecWindow(ev.window);
  if (ev.key == "enter" || ev.key == "tab") e.screenshot = shot(ev.window);
  emit(std::move(e), ev.time);
}

void Aggregator::mouseDown(const platform::InputEvent& ev) {
  if (const auto* pc = std::get_if<PendingClick>(&open_)) {
    if (!pc->doubled && pc->button == ev.button && ev.time - pc->local <= t_.double_click &&
        std::abs(ev.x - pc->x) <= kDoubleClickSlop && std::abs(ev.y - pc->y) <= kDoubleClickSlop) {
      pressed_ = Press{ev, nullptr, std::nullopt, true};
      return;
    }
  }
  FlushOpen();
  pressed_ = Press{ev, lookups_.Ask(false, ev.x, ev.y), shot(ev.window), false};
}

void Aggregator::mouseUp(const platform::InputEvent& ev) {
  if (!pressed_ || pressed_->ev.button != ev.button) return;
  Press p = std::move(*pressed_);
  pressed_.reset();
  if (p.second) {
    if (auto* pc = std::get_if<PendingClick>(&open_)) {
      pc->ev.clicks = 2;
      pc->doubled = true;
      FlushOpen();
      return;
    }
  }
  protocol::RecordedEvent e;
  e.x = p.ev.x;
  e.y = p.ev.y;
  e.button = p.ev.button == "right" || p.ev.button == "middle" ? p.ev.button : "left";
  e.modifiers = heldModifiers();
  e.window = RecWindow(p.ev.window);
  e.element = RecElement(lookups_.Await(p.element));
  e.screenshot = p.shot;
  // Whatever opened while the button was down (typing, a scroll) came before the release and is
  // emitted first rather than replaced.
  FlushOpen();
  const int dist = t_.drag_distance;
  if (std::abs(ev.x - p.ev.x) <= dist && std::abs(ev.y - p.ev.y) <= dist) {
    e.kind = "click";
    e.clicks = 1;
    open_ = PendingClick{std::move(e), ev.time, p.ev.x, p.ev.y, p.ev.button, p.ev.time, false};
    return;
  }
  e.kind = "drag";
  e.to_x = ev.x;
  e.to_y = ev.y;
  emit(std::move(e), p.ev.time);
}

void Aggregator::wheel(const platform::InputEvent& ev) {
  const char* dir =
      ev.horizontal ? (ev.delta > 0 ? "right" : "left") : (ev.delta > 0 ? "up" : "down");
  const int amount = std::max(1, (std::abs(ev.delta) + kWheelNotch / 2) / kWheelNotch);
  const auto rec = RecWindow(ev.window);
  if (auto* ps = std::get_if<PendingScroll>(&open_)) {
    if (ps->ev.direction == dir && ps->ev.window && rec && ps->ev.window->process == rec->process) {
      ps->ev.amount += amount;
      ps->last = ev.time;
      return;
    }
  }
  FlushOpen();
  PendingScroll ps;
  ps.ev.kind = "scroll";
  ps.ev.x = ev.x;
  ps.ev.y = ev.y;
  ps.ev.direction = dir;
  ps.ev.amount = amount;
  ps.ev.window = rec;
  ps.first = ps.last = ev.time;
  open_ = std::move(ps);
}

void Aggregator::FlushOpen() {
  Open o = std::move(open_);
  open_ = std::monostate{};
  if (auto* ps = std::get_if<PendingScroll>(&o)) {
    emit(std::move(ps->ev), ps->first);
  } else if (auto* pc = std::get_if<PendingClick>(&o)) {
    emit(std::move(pc->ev), pc->local);
  } else if (auto* run = std::get_if<TypeRun>(&o)) {
    if (run->text.empty()) return;  // everything typed was deleted again
    const auto el = lookups_.Await(run->focus);
    // The element decides when it was found; otherwise a login or password window's title does.
    const bool redacted = el ? el->is_password : LooksLikePasswordTitle(run->window.title);
    protocol::RecordedEvent e;
    e.kind = "type";
    e.length = static_cast<std::int64_t>(run->text.size());
    if (redacted) {
      e.redacted = true;
    } else {
      e.text = ToUtf8(run->text);
    }
    e.window = RecWindow(run->window);
    e.element = RecElement(el);
    e.screenshot = shot(run->window);
    emit(std::move(e), run->start);
  }
}

bool Aggregator::due(Time now) const {
  if (const auto* run = std::get_if<TypeRun>(&open_)) return now - run->last >= t_.type_idle;
  if (const auto* pc = std::get_if<PendingClick>(&open_)) {
    return pc->doubled || now - pc->up >= t_.double_click;
  }
  if (const auto* ps = std::get_if<PendingScroll>(&open_)) return now - ps->last >= t_.scroll_merge;
  return false;
}

void Aggregator::emit(protocol::RecordedEvent ev, Time at) {
  ev.seq = ++seq_;
  ev.ts = protocol::Millis(d_.server->At(at));
  if (batch_.empty()) batch_since_ = d_.clock->Now();
  batch_.push_back(std::move(ev));
  if (static_cast<int>(batch_.size()) >= t_.batch_events) FlushBatch();
  if (d_.on_events) d_.on_events(seq_);
}

bool Aggregator::FlushBatch() {
  if (batch_.empty()) return true;
  protocol::RecordingEvents m;
  m.idempotency_key = "rec:" + d_.recording_id + ":events:" + std::to_string(batch_.front().seq);
  m.recording_id = d_.recording_id;
  m.events = batch_;
  // Queued even while the recording ends: the outbox write must not be cut short.
  if (Error e = d_.send(Context(), m.idempotency_key, m); e) {
    d_.log.Error("recorder: queue recording.events (retrying)", {{"err", e}});
    return false;
  }
  batch_.clear();
  return true;
}

void Aggregator::Tick(Time now) {
  ReleaseHold(now, false);
  if (due(now)) FlushOpen();
  if (!batch_.empty() && now - batch_since_ >= t_.batch_delay) FlushBatch();
}

void Aggregator::SetAllowlist(const std::vector<std::string>& names) {
  allow_ = AllowSet(names);
  ReleaseHold(d_.clock->Now(), false);
}

std::optional<protocol::ImageRef> Aggregator::shot(const platform::Window& w) {
  if (!d_.shot) return std::nullopt;
  return d_.shot(d_.clock->Now(), w);
}

void Aggregator::Pause() {
  paused_ = true;
  pressed_.reset();
}

void Aggregator::Resume() {
  for (bool& m : mods_) m = false;
  paused_ = false;
  window_.reset();
  in_gap_ = false;
}

}  // namespace tobrinel::recorder
