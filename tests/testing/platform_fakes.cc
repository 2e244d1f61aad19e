#include "testing/platform_fakes.h"

#include "base/select.h"
#include "platform/stub/stub.h"

namespace tobrinel::testing {

// ---- FakeKeyring ----

Error FakeKeyring::Enter() {
  // A copy of the pointer keeps the event alive after Release has dropped it, and ties this call
  // to the hang it met, not to a later one.
  std::shared_ptr<Event> release;
  {
    std::lock_guard<std::mutex> l(mu_);
    ++calls_;
    release = release_;
    if (release) ++blocked_;
  }
  // Waits without holding mu_, since Release, Blocked and Entries need it meanwhile.
  if (release) {
    (void)Wait(Context(), *release);
    std::lock_guard<std::mutex> l(mu_);
    --blocked_;
  }
  // Read after the wait, so a FailWith issued during the hang decides what the stuck call returns.
  std::lock_guard<std::mutex> l(mu_);
  return fail_;
}

Error FakeKeyring::Delete(const std::string& key) {
  // Enter has released mu_ by the time it returns, so the lock can be taken again below. Deleting
  // an absent key succeeds.
  if (Error e = Enter()) return e;
  std::lock_guard<std::mutex> l(mu_);
  entries_.erase(key);
  return Error();
}

Result<std::string> FakeKeyring::Get(const std::string& key) {
  if (Error e = Enter()) return Fail(e);
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return Fail(platform::ErrNotFound());
  return it->second;
}

Error FakeKeyring::Set(const std::string& key, const std::string& value) {
  if (Error e = Enter()) return e;
  std::lock_guard<std::mutex> l(mu_);
  entries_[key] = value;
  return Error();
}

void FakeKeyring::FailWith(Error err) {
  std::lock_guard<std::mutex> l(mu_);
  fail_ = std::move(err);
}

void FakeKeyring::Hang() {
  std::lock_guard<std::mutex> l(mu_);
  // A repeated Hang keeps the existing event, so one Release reaches the callers of both.
  if (!release_) release_ = std::make_shared<Event>();
}

void FakeKeyring::Release() {
  std::shared_ptr<Event> release;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Emptying release_ under the lock lets new calls through, and the event is fired afterwards,
    // outside the lock. Without a hang nothing happens.
    release.swap(release_);
  }
  if (release) release->Fire();
}

int FakeKeyring::Blocked() {
  std::lock_guard<std::mutex> l(mu_);
  return blocked_;
}

std::map<std::string, std::string> FakeKeyring::Entries() {
  std::lock_guard<std::mutex> l(mu_);
  return entries_;
}

void FakeKeyring::Put(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  entries_[key] = value;
}

int FakeKeyring::Calls() {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

// ---- FakeDesktop ----

Error FakeDesktop::Check(const Context& ctx, const std::string& op) {
  // Cancellation wins over a scripted failure. The failure stays in place for later calls until it
  // is cleared.
  if (ctx.Canceled()) return ctx.Err();
  auto it = fail_.find(op);
  return it == fail_.end() ? Error() : it->second;
}

Error FakeDesktop::Activate(const Context& ctx, const platform::Window& w) {
  std::lock_guard<std::mutex> l(mu_);
  if (Error e = Check(ctx, "Activate")) return e;
  // Reached only on success, so failed calls are not recorded. The window need not be in windows_.
  activated_.push_back(w);
  foreground_ = w;
  return Error();
}

Result<platform::Window> FakeDesktop::Foreground(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (Error e = Check(ctx, "Foreground")) return Fail(e);
  if (!foreground_) return Fail(platform::ErrNotFound());
  return *foreground_;
}

Error FakeDesktop::Launch(const Context& ctx, const platform::LaunchSpec& spec) {
  std::lock_guard<std::mutex> l(mu_);
  if (Error e = Check(ctx, "Launch")) return e;
  launched_.push_back(spec);
  return Error();
}

Result<platform::Window> FakeDesktop::WindowAt(const Context& ctx, int x, int y) {
  std::lock_guard<std::mutex> l(mu_);
  if (Error e = Check(ctx, "WindowAt")) return Fail(e);
  // The list runs from the topmost window down, so where two overlap the first match is the one in
  // front.
  for (const auto& w : windows_) {
    if (w.rect.Contains(x, y)) return w;
  }
  return Fail(platform::ErrNotFound());
}

Result<std::vector<platform::Window>> FakeDesktop::Windows(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (Error e = Check(ctx, "Windows")) return Fail(e);
  return windows_;
}

void FakeDesktop::SetWindows(std::vector<platform::Window> topmost_first) {
  std::lock_guard<std::mutex> l(mu_);
  windows_ = std::move(topmost_first);
}

void FakeDesktop::SetForeground(std::optional<platform::Window> w) {
  std::lock_guard<std::mutex> l(mu_);
  foreground_ = std::move(w);
}

void FakeDesktop::FailWith(const std::string& op, Error err) {
  std::lock_guard<std::mutex> l(mu_);
  // An Error tests true when it holds a failure.
  if (err) {
    fail_[op] = std::move(err);
  } else {
    fail_.erase(op);
  }
}

std::vector<platform::Window> FakeDesktop::Activated() {
  std::lock_guard<std::mutex> l(mu_);
  return activated_;
}

std::vector<platform::LaunchSpec> FakeDesktop::Launched() {
  std::lock_guard<std::mutex> l(mu_);
  return launched_;
}

// ---- FakeHelper ----

Result<platform::ToolResult> FakeHelper::Call(const Context& ctx, const std::string& tool,
                                              const platform::ToolArgs& args) {
  if (ctx.Canceled()) return Fail(ctx.Err());
  std::lock_guard<std::mutex> l(mu_);
  // Canceled calls and calls while stopped return before being recorded.
  if (!started_) return Fail(Error("helper: not started"));
  // Recorded before the lookup, so calls with a scripted failure or no script show up too.
  calls_.push_back({tool, args});
  auto it = results_.find(tool);
  if (it == results_.end()) return platform::ToolResult{};
  return it->second;
}

Error FakeHelper::Close() {
  std::lock_guard<std::mutex> l(mu_);
  // Scripted results and recorded calls survive, and a later Start makes the helper usable again.
  started_ = false;
  return Error();
}

Error FakeHelper::Start(const Context& ctx) {
  if (ctx.Canceled()) return ctx.Err();
  std::lock_guard<std::mutex> l(mu_);
  started_ = true;
  return Error();
}

void FakeHelper::SetResult(const std::string& tool, Result<platform::ToolResult> result) {
  std::lock_guard<std::mutex> l(mu_);
  // Replaces an earlier script for the tool; operator[] would need a default-constructed Result
  // first.
  results_.insert_or_assign(tool, std::move(result));
}

std::vector<FakeHelper::ToolCall> FakeHelper::Calls() {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

bool FakeHelper::Started() {
  std::lock_guard<std::mutex> l(mu_);
  return started_;
}

// ---- FakePlatform ----

FakePlatform::FakePlatform()
    : desktop(std::make_shared<FakeDesktop>()),
      helper(std::make_shared<FakeHelper>()),
      hooks(std::make_shared<platform::stub::Hooks>()),
      keyring(std::make_shared<FakeKeyring>()),
      proxy(net::FixedProxy(std::nullopt)) {}

}  // namespace tobrinel::testing
