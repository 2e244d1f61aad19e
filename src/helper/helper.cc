/*
 * Keeps a child program running and passes tool calls to it over an MCP session, one call at a
 * time under mu_. A call first goes through ensureRunningLocked, which replaces a dead child by
 * way of startLocked; proc_ is set there after the handshake and the tool check, so calls don't
 * meet a half-started child. A failed call is sorted into death, silence or an answered error, and
 * death or repeated silence drops the child for the next call to replace. Start must have
 * succeeded once before calls can restart anything. Close goes through call_mu_ first, because a
 * call holds mu_ until it returns.
 */
#include "helper/helper.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/files.h"
#include "base/select.h"
#include "base/sys.h"
#include "base/timefmt.h"
#include "mcp/client.h"

namespace tobrinel::helper {

const std::vector<std::string>& ToolList() {
  static const std::vector<std::string> tools{"Snapshot", "Screenshot", "Click", "Type",
                                              "Scroll",   "Shortcut",   "Move"};
  return tools;
}

// The static local gives Is the same object to compare with on every call; it matches identity,
// not text.
#define TOBRINEL_HELPER_ERROR(fn, text) \
  const Error& fn() {                   \
    static const Error e(text);         \
    return e;                           \
  }
TOBRINEL_HELPER_ERROR(ErrNotInAllowlist, "helper: tool not in allowlist")
TOBRINEL_HELPER_ERROR(ErrToolListMismatch, "helper: tool list does not match the allowlist")
TOBRINEL_HELPER_ERROR(ErrProcessExited, "helper: process exited")
TOBRINEL_HELPER_ERROR(ErrTooManyRestarts, "helper: too many restarts")
TOBRINEL_HELPER_ERROR(ErrClosed, "helper: closed")
TOBRINEL_HELPER_ERROR(ErrNotStarted, "helper: not started")
#undef TOBRINEL_HELPER_ERROR

namespace {

constexpr std::size_t kStderrTail = 8192;
constexpr Duration kDefaultStartTimeout = std::chrono::seconds(60);
constexpr int kDefaultMaxRestarts = 3;
constexpr Duration kDefaultRestartWindow = std::chrono::minutes(5);
// How long a failed call waits to see whether the program is going away.
constexpr Duration kDiedAfterWait = std::chrono::seconds(2);
// How long a failed handshake waits for the program to exit, so its last words are in the tail.
constexpr Duration kHandshakeExitWait = std::chrono::seconds(3);
// How long Close gives the program to exit by itself once its input has ended.
constexpr Duration kCloseExitWait = std::chrono::seconds(5);

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // A blank string must leave here, since substr would throw for npos. Otherwise "  [a] \n" gives
  // b = 2 and e = 4, so three characters are kept.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold for bytes above 127;
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps its length, so a string shorter than the prefix compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

std::string Bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

std::string DefaultDir() {
  std::string base = LocalCacheDir();
  if (base.empty()) {
    std::error_code ec;
    // With an error_code this returns an empty path on failure instead of throwing.
    base = FromPath(std::filesystem::temp_directory_path(ec));
  }
  return JoinPath(JoinPath(base, "Tobrinel"), "helper");
}

// Waits until `e` fires or `d` passes on `clock`; true when it fired.
bool WaitFired(Clock& clock, const Event& e, Duration d) {
  if (e.Fired()) return true;
  auto timer = clock.NewTimer(d);
  // The empty Context sets no limit of its own, so the wait ends by the event or the timer.
  Select(Context(), {On(e), On(timer->Done())});
  timer->Stop();
  // Asking the event again, not Select, counts an exit that coincides with the timeout as fired.
  return e.Fired();
}

// Where the program's error output goes: helper.log and the tail kept for error texts.
struct ErrorOutput {
  // Guards log; the tail has a lock of its own and goes on taking data after CloseLog.
  std::mutex mu;
  std::ofstream log;
  TailWriter tail{kStderrTail};

  void Write(std::string_view data) {
    tail.Write(data);
    std::lock_guard<std::mutex> l(mu);
    if (log.is_open()) {
      log.write(data.data(), static_cast<std::streamsize>(data.size()));
      log.flush();
    }
  }
  void CloseLog() {
    std::lock_guard<std::mutex> l(mu);
    if (log.is_open()) log.close();
  }
};

}  // namespace

// One running helper program (see helper.h).
struct Helper::Running {
  std::unique_ptr<Process> proc;
  std::unique_ptr<mcp::Client> session;
  // Shared with the sink given to the launcher, so a chunk arriving on the process's thread still
  // finds it alive.
  std::shared_ptr<ErrorOutput> err;
  mcp::InitializeResult init;
  std::once_flag close_session, kill_once;
  Error session_err;

  ~Running() {
    // Must come first: while the child lives its output stays open, and joining the session's
    // reader could block.
    kill();
    session.reset();  // joins its reader, which has seen the end of the output
    proc.reset();
  }
  bool exited() const { return proc->Exited().Fired(); }
  int pid() const { return proc->Pid(); }
  std::string stderrTail() const { return err->tail.String(); }
  // The first caller closes the session and the result is kept, so Close can ask for the error and
  // the later kill gets past this without closing twice.
  Error endSession() {
    std::call_once(close_session, [&] {
      if (session) session_err = session->Close();
    });
    return session_err;
  }
  // The order matters: the child must be gone before the session is closed, and the log is closed
  // last so that it can take the final error output. The wait for the exit has no time limit.
  void kill() {
    std::call_once(kill_once, [&] {
      proc->Kill();
      (void)Wait(Context(), proc->Exited());
      (void)endSession();
      err->CloseLog();
    });
  }
};

std::size_t TailWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> l(mu_);
  buf_.append(data);
  // Cuts from the front: 8190 bytes held plus 10 new ones make 8200, so the oldest 8 go. A chunk
  // larger than the limit keeps just its end.
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  return data.size();
}

std::string TailWriter::String() const {
  std::lock_guard<std::mutex> l(mu_);
  return buf_;
}

std::string HelperExeNextTo(const std::string& agent_exe) {
  std::string dir = FromPath(ToPath(agent_exe).parent_path());
  return JoinPath(JoinPath(dir, "windows-mcp"), "windows-mcp.exe");
}

std::vector<std::string> helperEnv(const std::vector<std::string>& base, int type_interval_ms) {
  static const char* const kDroppedPrefixes[] = {"PYTHON", "VIRTUAL_ENV",  "CONDA",
                                                 "UV_",    "WINDOWS_MCP_", "POSTHOG_"};
  std::string root = "C:\\Windows";
  std::vector<std::string> out;
  for (const auto& entry : base) {
    // An entry without "=" counts as a name in full, because substr accepts npos as its length.
    std::string name = entry.substr(0, entry.find('='));
    if (name.empty()) {
      out.push_back(entry);  // such as Windows's per-drive "=C:=C:\..." entries
      continue;
    }
    // Windows ignores case in variable names, so "Path" has to be caught as well as "PATH".
    std::string upper = Upper(name);
    if (upper == "SYSTEMROOT") {
      auto eq = entry.find('=');
      root = eq == std::string::npos ? "" : entry.substr(eq + 1);
      out.push_back(entry);
      continue;
    }
    // Both are set again below; keeping the inherited ones would leave two entries of the same
    // name.
    bool drop = upper == "PATH" || upper == "ANONYMIZED_TELEMETRY";
    for (const char* p : kDroppedPrefixes) drop = drop || StartsWith(upper, p);
    if (!drop) out.push_back(entry);
  }
  std::string tools;
  for (const auto& t : ToolList()) tools += (tools.empty() ? "" : ",") + t;
  // With SystemRoot at D:\Win this becomes D:\Win\system32;D:\Win.
  out.push_back("PATH=" + root + "\\system32;" + root);
  out.push_back("WINDOWS_MCP_TOOLS=" + tools);
  out.push_back("WINDOWS_MCP_DISABLE_FLASH=1");
  out.push_back("WINDOWS_MCP_SCREENSHOT_BACKEND=auto");
  out.push_back("PYTHONIOENCODING=utf-8");
  out.push_back("ANONYMIZED_TELEMETRY=false");
  // Otherwise the variable is absent altogether, since an inherited one was dropped with the
  // WINDOWS_MCP_ prefix.
  if (type_interval_ms > 0) {
    out.push_back("WINDOWS_MCP_TYPE_INTERVAL_MS=" + std::to_string(type_interval_ms));
  }
  return out;
}

std::string decodeTextList(const std::string& text) {
  std::string t = Trim(text);
  // Spares ordinary text the JSON parser. The size test comes first because front and back are
  // undefined on an empty string.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return text;
  auto j = mcp::ParseJsonBounded(t);
  // Returns text and not t, so a text that isn't a list keeps its surrounding white space.
  if (!j || !j->is_array()) return text;
  std::string out;
  for (std::size_t i = 0; i < j->size(); ++i) {
    if (!(*j)[i].is_string()) return text;
    // Testing i, not whether out is empty, keeps an empty first string as a line: ["", "b"]
    // becomes a newline and "b". An empty array becomes an empty text.
    if (i > 0) out += '\n';
    out += (*j)[i].get<std::string>();
  }
  return out;
}

// An image anywhere means the tool delivered something, so the texts are not looked at. Otherwise
// the first text that isn't blank decides.
bool looksLikeError(const platform::ToolResult& r) {
  for (const auto& c : r.content) {
    if (c.type == "image") return false;
  }
  for (const auto& c : r.content) {
    if (c.type != "text") continue;
    std::string t = Trim(c.text);
    if (t.empty()) continue;
    // The space or colon is part of the match, so "Errors found: 0" is not taken for a failure.
    for (const char* p : {"Error ", "Error:", "Failed to ", "Unknown tool"}) {
      if (StartsWith(t, p)) return true;
    }
    // Later texts are not examined: "Clicked" followed by "Error: x" passes as a success.
    return false;
  }
  return false;
}

platform::ToolResult convertResult(const mcp::CallToolResult& r) {
  platform::ToolResult out;
  out.is_error = r.is_error;
  // Content of other types is left out of the result.
  for (const auto& c : r.content) {
    if (c.type == "image") {
      out.content.push_back(platform::Content{"image", "", c.data, c.mime_type});
    } else if (c.type == "text") {
      out.content.push_back(platform::Content{"text", decodeTextList(c.text), "", ""});
    }
  }
  // Must run on the decoded texts: ["Error: no window"] begins with a bracket until decodeTextList
  // has unpacked it. A failure the program marked itself stays one.
  if (!out.is_error && looksLikeError(out)) out.is_error = true;
  return out;
}

Error checkToolNames(std::vector<std::string> offered) {
  std::vector<std::string> want = ToolList();
  std::sort(offered.begin(), offered.end());
  std::sort(want.begin(), want.end());
  // Sorting removes the order but not repeats, so a tool offered twice is a mismatch too.
  if (offered == want) return Error();
  return Error::WrapText(
      ErrToolListMismatch().Text() + ": got " + Bracketed(offered) + ", want " + Bracketed(want),
      ErrToolListMismatch());
}

Helper::Helper(HelperConfig cfg, std::shared_ptr<Launcher> launcher)
    : cfg_(std::move(cfg)), launcher_(std::move(launcher)) {
  // Zero and negative values mean "not set" here, so restarts can't be turned off with
  // max_restarts = 0.
  if (cfg_.dir.empty()) cfg_.dir = DefaultDir();
  if (cfg_.start_timeout <= Duration::zero()) cfg_.start_timeout = kDefaultStartTimeout;
  if (cfg_.max_restarts <= 0) cfg_.max_restarts = kDefaultMaxRestarts;
  if (cfg_.restart_window <= Duration::zero()) cfg_.restart_window = kDefaultRestartWindow;
  if (cfg_.clock == nullptr) {
    own_clock_ = std::make_unique<RealClock>();
    cfg_.clock = own_clock_.get();
  }
  clock_ = cfg_.clock;
  log_ = cfg_.logger.With({{"component", "helper"}});
  if (!launcher_) launcher_ = OsLauncher();
}

Helper::~Helper() {
  std::lock_guard<std::mutex> l(mu_);
  // Running's destructor kills the child at once, without the time to exit that Close allows.
  proc_.reset();
}

std::shared_ptr<Helper> NewHelper(HelperConfig cfg) {
  return std::make_shared<Helper>(std::move(cfg));
}

std::string Helper::Version() {
  std::lock_guard<std::mutex> l(mu_);
  return version_;
}

int Helper::Pid() {
  std::lock_guard<std::mutex> l(mu_);
  // A child that has exited keeps its place in proc_ until a call or Start notices, so this can be
  // the id of a dead process.
  return proc_ ? proc_->pid() : 0;
}

Error Helper::Start(const Context& ctx) {
  {
    // Released before mu_ is taken. Call locks mu_ and then call_mu_, so holding them here in the
    // reverse order could deadlock.
    std::lock_guard<std::mutex> g(call_mu_);
    closing_ = false;
  }
  std::lock_guard<std::mutex> l(mu_);
  // An explicit Start wipes the restart history and lifts an earlier giving up; restarts made by
  // calls do neither.
  starts_.clear();
  closed_ = false;
  gave_up_ = false;
  return startLocked(ctx);
}

void Helper::dropLocked() {
  if (!proc_) return;
  proc_->kill();
  proc_.reset();
}

Error Helper::startLocked(const Context& ctx) {
  if (proc_) {
    if (!proc_->exited()) return Error();
    dropLocked();
  }
  // One limit spans the whole start: if the handshake takes 50 of the default 60 seconds, listing
  // the tools has 10 left.
  auto [sctx, cancel] = WithTimeout(ctx, *clock_, cfg_.start_timeout);
  ScopedCancel guard(cancel);
  Time began = clock_->Now();

  auto spawned = spawnHelper(sctx);
  if (!spawned) return spawned.error();
  std::unique_ptr<Running> p = std::move(*spawned);
  if (!p->init.server_info) {
    p->kill();
    return Error("helper: no initialize result");
  }
  if (Error e = checkTools(sctx, *p)) {
    p->kill();
    return e;
  }
  std::string version = p->init.server_info->version;
  // Such a build is still used as long as its tool names match.
  if (version.find("+tobrinel.") == std::string::npos) {
    log_.Warn("helper is not a Tobrinel build", {{"version", version}});
  }
  auto took = std::chrono::round<std::chrono::milliseconds>(clock_->Now() - began);
  log_.Info("helper started", {{"version", version}, {"pid", p->pid()}, {"took", took}});
  // A failed start doesn't get this far, so version_ and has_version_ keep what an earlier success
  // left, and later calls may try again.
  proc_ = std::move(p);
  version_ = version;
  has_version_ = true;
  unanswered_ = 0;
  return Error();
}

Result<std::unique_ptr<Helper::Running>> Helper::spawnHelper(const Context& ctx) {
  if (Error e = MkdirAll(cfg_.dir)) return Fail(Error::Wrap("helper: create directory", e));
  std::string config = JoinPath(cfg_.dir, "config.toml");
  // Written empty on every start, so nothing put into the file earlier reaches the program.
  if (Error e = WriteFileAtomic(config, "")) return Fail(Error::Wrap("helper: write config", e));

  auto out = std::make_shared<ErrorOutput>();
  std::string log_path = JoinPath(cfg_.dir, "helper.log");
  // Truncated on every start: after a restart, the previous child's output survives just as the
  // tail put into the agent's log.
  out->log.open(ToPath(log_path), std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out->log.is_open()) return Fail(Error("helper: open " + log_path));

  Command cmd;
  cmd.exe = cfg_.exe;
  cmd.args = {"serve", "--transport", "stdio", "--config", config};
  cmd.dir = cfg_.dir;
  // An env that is present but empty is used as it is; the agent's own stands in when env is
  // absent.
  cmd.env = helperEnv(cfg_.env ? *cfg_.env : CurrentEnvironment(), cfg_.type_interval_ms);

  auto started = launcher_->Start(cmd, [out](std::string_view d) { out->Write(d); });
  if (!started) {
    out->CloseLog();
    return Fail(started.error());
  }
  auto p = std::make_unique<Running>();
  // err and proc are set before the steps that can fail, because the destructor's kill uses both
  // without a check.
  p->err = out;
  p->proc = std::move(*started);
  mcp::ClientOptions opts;
  opts.info = {"tobrinel-agent", "b2"};
  p->session = std::make_unique<mcp::Client>(p->proc->TakeStdout(), p->proc->TakeStdin(), opts);

  auto init = p->session->Initialize(ctx);
  if (!init) {
    WaitFired(*clock_, p->proc->Exited(), kHandshakeExitWait);
    std::string tail = p->stderrTail();
    p->kill();
    return Fail(Error::WrapText(
        "helper: handshake: " + init.error().Text() + " (stderr: " + tail + ")", init.error()));
  }
  p->init = std::move(*init);
  return p;
}

Error Helper::checkTools(const Context& ctx, Running& p) {
  auto tools = p.session->ListTools(ctx);
  if (!tools) return Error::Wrap("helper: list tools", tools.error());
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  return checkToolNames(std::move(names));
}

bool Helper::diedAfter(Running& p, const Error& err) {
  // Runs under mu_, so a failed call on a child that stays alive holds up the next one for these
  // two seconds.
  if (WaitFired(*clock_, p.proc->Exited(), kDiedAfterWait)) return true;
  // A broken connection counts as death even if the process lives on, as its session is of no more
  // use.
  return Is(err, mcp::ErrConnectionClosed()) || Is(err, mcp::ErrClosedPipe());
}

Error Helper::ensureRunningLocked(const Context& ctx) {
  if (proc_ && !proc_->exited()) return Error();
  // has_version_ tells a child that was dropped, which may be restarted, from one that never
  // started.
  if (!proc_ && !has_version_) return ErrNotStarted();
  if (gave_up_) return ErrTooManyRestarts();
  if (proc_) {
    log_.Error("helper exited", {{"stderr", proc_->stderrTail()}});
    dropLocked();
  }
  Time now = clock_->Now();
  // With the defaults and restarts at minutes 0, 1 and 4, a death at 4.5 finds three and gives up;
  // at 5.5 the first has expired and a restart is allowed.
  std::erase_if(starts_, [&](Time t) { return t < now - cfg_.restart_window; });
  if (static_cast<int>(starts_.size()) < cfg_.max_restarts) {
    // Recorded before the attempt, so a restart that fails uses up the allowance too.
    starts_.push_back(now);
    log_.Warn("restarting helper", {{"restart", static_cast<long long>(starts_.size())}});
    return startLocked(ctx);
  }
  // Stays set even when the window has passed; Start clears it.
  gave_up_ = true;
  return Error::WrapText(ErrTooManyRestarts().Text() + " (" + std::to_string(starts_.size()) +
                             " within " + FormatDuration(cfg_.restart_window) + ")",
                         ErrTooManyRestarts());
}

Result<platform::ToolResult> Helper::Call(const Context& ctx, const std::string& tool,
                                          const platform::ToolArgs& args) {
  // Checked before any lock, so a wrong name is refused without waiting behind a running call.
  const auto& tools = ToolList();
  if (std::find(tools.begin(), tools.end(), tool) == tools.end()) {
    return Fail(Error::WrapText(ErrNotInAllowlist().Text() + ": " + tool, ErrNotInAllowlist()));
  }
  // Close ends this call through its own context rather than waiting for it.
  auto [cctx, cancel] = WithCancel(ctx);
  ScopedCancel guard(cancel);
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return Fail(ErrClosed());
  {
    std::lock_guard<std::mutex> g(call_mu_);
    // Testing closing_ and storing the cancel function under one lock leaves no gap: either Close
    // finds the function, or this call sees closing_.
    if (closing_) return Fail(ErrClosed());
    call_cancel_ = cancel;
  }
  // Declared after the lock on mu_ and so destroyed before it is released; it can't wipe the
  // cancel function of the next call.
  struct Forget {
    Helper* h;
    ~Forget() {
      std::lock_guard<std::mutex> g(h->call_mu_);
      h->call_cancel_ = nullptr;
    }
  } forget{this};
  return callLocked(cctx, tool, args);
}

Result<platform::ToolResult> Helper::callLocked(const Context& ctx, const std::string& tool,
                                                const platform::ToolArgs& args) {
  if (Error e = ensureRunningLocked(ctx)) return Fail(e);
  platform::ToolArgs copy = args;  // the caller's map is not kept
  auto res = proc_->session->CallTool(ctx, tool, copy);
  if (!res) {
    // The call is not sent again, since the program may have acted on it before it died; the next
    // call restarts the child.
    if (diedAfter(*proc_, res.error())) {
      log_.Error("helper exited during call", {{"tool", tool}, {"stderr", proc_->stderrTail()}});
      dropLocked();
      return Fail(
          Error::WrapText(ErrProcessExited().Text() + " during " + tool + ": " + res.error().Text(),
                          ErrProcessExited()));
    }
    // Timeouts must be consecutive to count: two of them and then an error answer bring the count
    // back to 0. A cancelled call leaves it unchanged.
    if (As<mcp::RpcErrorDetail>(res.error()) != nullptr) {
      unanswered_ = 0;  // an error answer is an answer
    } else if (Is(res.error(), ErrDeadlineExceeded()) && ++unanswered_ >= kMaxUnanswered) {
      // Alive but deaf or stuck: it neither reads what we send nor answers. Its calls would
      // only pile up, so it is replaced.
      log_.Error("helper stopped answering; killed",
                 {{"tool", tool},
                  {"unanswered", static_cast<long long>(unanswered_)},
                  {"stderr", proc_->stderrTail()}});
      dropLocked();
    }
    return Fail(Error::Wrap("helper: " + tool, res.error()));
  }
  unanswered_ = 0;
  return convertResult(*res);
}

Error Helper::Close() {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> g(call_mu_);
    closing_ = true;
    // Copied so that it can be run after call_mu_ is released; the ending call needs that lock to
    // clear call_cancel_.
    cancel = call_cancel_;
  }
  if (cancel) cancel();
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  // Makes closing again, or closing before any start, a success.
  if (!proc_) return Error();
  Error result;
  Error session_err = proc_->endSession();
  // If the child exits in time, an error from closing the session is not reported.
  if (!WaitFired(*clock_, proc_->proc->Exited(), kCloseExitWait)) {
    result = Join({session_err, Error("helper: did not exit after stdin closed; killed")});
  }
  // Also needed after a voluntary exit, to close the log and free the process.
  dropLocked();
  return result;
}

}  // namespace tobrinel::helper
