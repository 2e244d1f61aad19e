#include "engine/engine.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "api/transport.h"
#include "base/files.h"
#include "base/select.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/sha256.h"

namespace tobrinel::engine {
namespace {

constexpr Duration kDefaultStall = std::chrono::seconds(10);
constexpr Duration kMaxRetry = std::chrono::seconds(60);
constexpr Duration kCountsPeriod = std::chrono::seconds(2);
constexpr Duration kUnregisterLimit = std::chrono::seconds(5);
constexpr Duration kMessageLimit = std::chrono::seconds(30);
constexpr Duration kStoppedLimit = std::chrono::seconds(3);
// What is kept of a refusing answer's body in the item's error: enough to see what the server
// objected to; the body itself may be megabytes.
constexpr std::size_t kMaxRejectionText = 1024;

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

template <class Tag>
bool Has(const std::vector<api::StringEnum<Tag>>& list, std::string_view v) {
  return std::any_of(list.begin(), list.end(), [v](const auto& e) { return e.value == v; });
}

Duration Doubled(Duration d) { return std::min(d * 2, kMaxRetry); }

// Nothing cached and nothing fetched yet.
bool Empty(const config::Config& c) {
  return c.etag.empty() && c.device_id.empty() && c.capabilities.empty();
}

// Status error codes of the engine's own.
constexpr std::string_view kPairingFailed = "pairing_failed";
constexpr std::string_view kUnpaired = "device_unpaired";

// A thread that is always joined: the engine's tasks end with the context they were given.
class Task {
 public:
  template <class F>
  explicit Task(F&& f) : t_(std::forward<F>(f)) {}
  ~Task() {
    if (t_.joinable()) t_.join();
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

 private:
  std::thread t_;
};

}  // namespace

const Error& ErrRemoved() {
  static const Error e("engine: device removed by user");
  return e;
}

const Error& ErrNotConnected() {
  static const Error e("engine: not connected");
  return e;
}

std::string ToJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["since"] = FormatRFC3339(s.since);
  j["server_url"] = s.server_url;
  if (!s.device_id.empty()) j["device_id"] = s.device_id;
  if (!s.device_name.empty()) j["device_name"] = s.device_name;
  if (s.pairing) {
    j["pairing"] = {{"code", s.pairing->code},
                    {"claim_url", s.pairing->claim_url},
                    {"expires_at", FormatRFC3339(s.pairing->expires_at)}};
  }
  j["pending"] = s.pending;
  j["failed"] = s.failed;
  if (s.sync) {
    nlohmann::ordered_json y;
    y["state"] = s.sync->state;
    y["files_pending"] = s.sync->files_pending;
    if (s.sync->last_sync_at) y["last_sync_at"] = FormatRFC3339(*s.sync->last_sync_at);
    if (!s.sync->refused.empty()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& r : s.sync->refused) {
        list.push_back({{"id", r.id}, {"path", r.path}, {"reason", r.reason}});
      }
      y["refused"] = std::move(list);
    }
    j["sync"] = std::move(y);
  }
  if (s.error) {
    j["error"] = {{"code", s.error->code},
                  {"message", s.error->message},
                  {"since", FormatRFC3339(s.error->since)}};
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Engine::Engine(Options o) : o_(std::move(o)) {
  if (o_.clock == nullptr) {
    own_clock_ = std::make_unique<RealClock>();
    clock_ = own_clock_.get();
  } else {
    clock_ = o_.clock;
  }
  if (o_.stall_timeout <= Duration::zero()) o_.stall_timeout = kDefaultStall;
  if (!o_.status) o_.status = [] { return std::string("idle"); };
}

Engine::~Engine() {
  std::vector<Straggler> left;
  {
    std::lock_guard lock(guard_mu_);
    left.swap(stragglers_);
  }
  // A call that has answered is joined; one that still hangs in the store is let go. It owns the
  // store and its result, so it touches nothing of ours when it answers at last.
  for (auto& s : left) {
    if (s.done->Fired()) {
      s.thread.join();
    } else {
      s.thread.detach();
    }
  }
  // The syncer and the uploader use the outbox's database; they go first.
  sync_.reset();
  up_.reset();
}

Result<std::unique_ptr<Engine>> Engine::New(Options o) {
  if (!o.platform || !o.http) return Fail(Error("engine: platform and HTTP client are required"));
  std::unique_ptr<Engine> e(new Engine(std::move(o)));
  if (Error err = MkdirAll(e->o_.data_dir); err) return Fail(Wrap("engine: data directory", err));
  auto ob = outbox::Outbox::Open(JoinPath(e->o_.data_dir, "outbox.db"), e->o_.log, *e->clock_);
  if (!ob) return Fail(ob.error());
  e->ob_ = std::move(*ob);
  if (e->o_.retry_backoff) e->ob_->SetBackoff(e->o_.retry_backoff);
  auto up = upload::Uploader::New(*e->ob_, e->o_.http, e->o_.log, e->o_.upload_tuning, *e->clock_);
  if (!up) {
    (void)e->ob_->Close();
    return Fail(up.error());
  }
  e->up_ = std::move(*up);
  e->store_ = std::make_shared<identity::Store>(e->o_.platform->Keyring());
  if (!e->o_.chosen_folders) {
    e->o_.chosen_folders =
        std::make_shared<sync::ChosenFolders>(JoinPath(e->o_.data_dir, sync::ChosenFolders::kFile));
    // An unreadable list syncs nothing until the user chooses again.
    if (Error err = e->o_.chosen_folders->Load()) {
      e->o_.log.Warn("chosen folders unreadable", {{"err", err}});
    }
  }
  const bool with_sync = Has(e->o_.device.capabilities, "sync");
  if (with_sync) {
    sync::Deps d;
    d.outbox = e->ob_.get();
    d.uploader = e->up_.get();
    d.log = e->o_.log;
    d.clock = e->clock_;
    Engine* self = e.get();
    d.on_change = [self] { self->refreshSync(Context()); };
    d.watch = e->o_.sync_watch;
    d.chosen = e->o_.chosen_folders.get();
    d.data_dir = e->o_.data_dir;
    auto s = sync::Syncer::New(std::move(d));
    if (!s) {
      e->up_.reset();
      (void)e->ob_->Close();
      return Fail(s.error());
    }
    e->sync_ = std::move(*s);
  }
  e->status_.state = std::string(kConnecting);
  e->status_.since = e->clock_->Now();
  e->status_.server_url = e->o_.server_url;
  if (with_sync) e->status_.sync = SyncStatus{"off", 0, std::nullopt};
  return e;
}

// ---- status ----

void Engine::update(const std::function<void(engine::Status&)>& change) {
  engine::Status before, after;
  {
    std::lock_guard lock(mu_);
    before = status_;
    change(status_);
    if (status_.state != before.state) status_.since = clock_->Now();
    after = status_;
  }
  if (after.state != before.state && o_.on_state) o_.on_state(after.state);
  if (!(after == before) && o_.on_status) o_.on_status(after);
}

void Engine::setState(std::string_view s) {
  update([&](engine::Status& st) { st.state = std::string(s); });
}

engine::Status Engine::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

void Engine::SetError(std::string code, std::string message) {
  const Time now = clock_->Now();
  update([&](engine::Status& st) {
    Time since = now;
    if (st.error && st.error->code == code) since = st.error->since;
    st.error = StatusError{code, message, since};
  });
}

void Engine::ClearError(std::string_view code) {
  update([&](engine::Status& st) {
    if (st.error && st.error->code == code) st.error.reset();
  });
}

void Engine::Beat() {
  std::shared_ptr<transport::Channel> ch;
  {
    std::lock_guard lock(mu_);
    ch = ch_;
  }
  if (ch) ch->Beat();
}

Error Engine::SendStopped(const Context& ctx) {
  std::shared_ptr<transport::Channel> ch;
  {
    std::lock_guard lock(mu_);
    ch = ch_;
  }
  if (!ch) return Error();
  auto [c, cancel] = WithTimeout(ctx, *clock_, kStoppedLimit);
  ScopedCancel guard(cancel);
  protocol::Heartbeat hb;
  hb.ts = clock_->Now();
  hb.status = "stopped";
  return ch->Send(c, hb);
}

std::string Engine::heartbeatStatus() {
  std::string s = o_.status();
  if (s == "idle" && sync_ && sync_->Scanning()) return "syncing";
  return s;
}

void Engine::refreshCounts(const Context& ctx) {
  auto counts = ob_->Counts(ctx);
  if (!counts) return;
  auto get = [&](std::string_view k) -> std::int64_t {
    auto it = counts->find(std::string(k));
    return it == counts->end() ? 0 : it->second;
  };
  update([&](engine::Status& st) {
    st.pending = get(outbox::kPending);
    st.failed = get(outbox::kDead);
  });
  refreshSync(ctx);
}

void Engine::refreshSync(const Context& ctx) {
  if (!sync_) return;
  auto pending = ob_->CountPending(ctx, "sync:");
  if (!pending) return;
  const auto snap = sync_->Snapshot();
  SyncStatus s;
  s.files_pending = *pending;
  if (!sync_active_.load()) {
    s.state = "off";
  } else if (snap.scanning) {
    s.state = "scanning";
  } else if (snap.last_scan == Time{} || snap.last_ok) {
    s.state = "idle";
  } else {
    s.state = "error";
  }
  if (snap.last_scan != Time{}) s.last_sync_at = snap.last_scan;
  s.refused = snap.refused;
  update([&](engine::Status& st) { st.sync = s; });
}

std::optional<api::SyncConfig> Engine::syncConfig() {
  std::optional<api::SyncConfig> out;
  if (auto m = cfg()) {
    const auto c = m->Current();
    if (Has(c.capabilities, "sync") && c.sync && !c.sync->scopes.empty()) out = c.sync;
  }
  sync_active_.store(out.has_value());
  refreshSync(Context());
  return out;
}

std::shared_ptr<config::Manager> Engine::cfg() {
  std::lock_guard lock(ref_mu_);
  return cfg_;
}

std::shared_ptr<api::ClientWithResponses> Engine::apiClient() {
  std::lock_guard lock(ref_mu_);
  return api_;
}

// ---- the run loop ----

Error Engine::Run(const Context& ctx) {
  auto [counts_ctx, stop_counts] = WithCancel(ctx);
  Task counts([this, c = counts_ctx] {
    for (;;) {
      refreshCounts(c);
      if (Sleep(c, *clock_, kCountsPeriod)) return;
    }
  });
  ScopedCancel stop(stop_counts);

  for (;;) {
    auto loaded = guard(ctx, "load identity", [](identity::Store& store) -> StoreResult {
      auto got = store.Load();
      if (got) return std::optional<identity::Identity>(std::move(*got));
      if (Is(got.error(), identity::ErrNotPaired())) return std::optional<identity::Identity>();
      return Fail(got.error());
    });
    if (!loaded) return loaded.error();
    std::optional<identity::Identity> id = std::move(*loaded);
    if (!id) {
      auto paired = pair(ctx);
      if (!paired) return paired.error();
      id = std::move(*paired);
    }

    ResetReply reset_reply;
    Error ended = session(ctx, *id, &reset_reply);
    if (ctx.Canceled()) {
      if (reset_reply) answer(reset_reply, ctx.Err());
      return ctx.Err();
    }
    if (Is(ended, ErrRemoved())) {
      o_.log.Info("device removed by user; pairing again", {{"device_id", id->device_id}});
    } else if (As<api::AuthError>(ended)) {
      o_.log.Warn("device credentials rejected; pairing again",
                  {{"device_id", id->device_id}, {"err", ended}});
    } else {
      if (reset_reply) answer(reset_reply, ended);
      return ended;
    }
    Error forgot = forget(ctx, ended);
    if (reset_reply) answer(reset_reply, forgot);
    if (forgot) return forgot;
  }
}

Result<identity::Identity> Engine::pair(const Context& ctx) {
  setState(kPairing);
  Duration delay = std::chrono::seconds(1);
  for (;;) {
    // Whether the code this attempt issued was still good when it came: one that arrives
    // expired (no expiry, or one already past) would otherwise be asked for again at once, in a
    // tight loop against the server.
    auto stale = std::make_shared<std::atomic<bool>>(false);
    identity::PairOptions po;
    po.http = o_.http;
    po.on_code = [this, stale](const identity::PairingCode& pc) {
      *stale = api::IsZero(pc.expires_at) || pc.expires_at <= clock_->Now();
      update([&](engine::Status& st) {
        st.pairing = PairingInfo{pc.code, pc.claim_url, pc.expires_at};
        if (st.error && st.error->code == kPairingFailed) st.error.reset();
      });
      if (o_.on_pairing_code) o_.on_pairing_code(pc);
    };
    po.log = o_.log;
    po.server_url = o_.server_url;
    po.hostname = o_.device.hostname;
    po.os_user = o_.device.os_user;
    po.platform = o_.device.platform;
    po.agent_version = o_.device.agent_version;
    po.capabilities = o_.device.capabilities;
    po.clock = clock_;
    auto id = identity::Pair(ctx, po);
    if (!id) {
      if (Is(id.error(), identity::ErrPairingExpired()) && !*stale) {
        o_.log.Info("pairing code expired; issuing a new one");
        delay = std::chrono::seconds(1);
        continue;
      }
      if (ctx.Canceled()) return Fail(ctx.Err());
      if (*stale) {
        o_.log.Warn("pairing code arrived expired", {{"retry_in", delay}});
      } else {
        o_.log.Warn("pairing failed", {{"err", id.error()}, {"retry_in", delay}});
      }
      // The user sees why no code shows up, or why the one shown is gone.
      const Time now = clock_->Now();
      update([&](engine::Status& st) {
        st.pairing.reset();
        Time since = now;
        if (st.error && st.error->code == kPairingFailed) since = st.error->since;
        st.error = StatusError{std::string(kPairingFailed), id.error().Text(), since};
      });
      if (Error e = Sleep(ctx, *clock_, delay); e) return Fail(e);
      delay = Doubled(delay);
      continue;
    }
    update([](engine::Status& st) {
      st.pairing.reset();
      if (st.error && (st.error->code == kPairingFailed || st.error->code == kUnpaired)) {
        st.error.reset();
      }
    });
    auto saved = guard(ctx, "save identity", [keep = *id](identity::Store& store) -> StoreResult {
      if (Error e = store.Save(keep); e) return Fail(e);
      return std::optional<identity::Identity>();
    });
    if (!saved) return Fail(saved.error());
    o_.log.Info("paired", {{"device_id", id->device_id}});
    return *id;
  }
}

Error Engine::session(const Context& parent, const identity::Identity& id,
                      ResetReply* reset_reply) {
  // From here on a Reset applies to this session, also while it is still connecting.
  std::uint64_t me;
  {
    std::lock_guard lock(mu_);
    me = session_ = ++next_session_;
  }
  Error ended = sessionBody(parent, id, me, reset_reply);
  ResetReply untaken;
  {
    std::lock_guard lock(mu_);
    ch_.reset();
    session_ = 0;
    if (reset_ && reset_->session == me) {
      if (!reset_->taken) {
        untaken = reset_;
        untaken->taken = true;
      }
      reset_.reset();
    }
  }
  if (untaken) {
    // A request the session had no time to take. Credentials that were rejected are forgotten
    // next, which is what the caller asked for; any other end is the answer itself.
    if (As<api::AuthError>(ended) && !parent.Canceled()) {
      *reset_reply = std::move(untaken);
    } else {
      answer(untaken, ended ? ended : ErrCanceled());
    }
  }
  return ended;
}

Error Engine::sessionBody(const Context& parent, const identity::Identity& id, std::uint64_t me,
                          ResetReply* reset_reply) {
  auto [ctx, cancel] = WithCancelCause(parent);
  update([&](engine::Status& st) {
    st.state = std::string(kConnecting);
    st.server_url = id.server_url;
    st.device_id = id.device_id;
  });

  auto client = api::NewAPIClient(id.server_url, o_.http, id.token);
  if (!client) {
    cancel(Error());
    return client.error();
  }
  auto api = std::make_shared<api::ClientWithResponses>(std::move(*client));
  auto manager = std::make_shared<config::Manager>(
      *api, JoinPath(o_.data_dir, config::Manager::kCacheFile), *clock_);
  {
    std::lock_guard lock(ref_mu_);
    cfg_ = manager;
    api_ = api;
  }
  // Whatever way the session ends, its objects are withdrawn and the controller told.
  struct Withdraw {
    Engine* e;
    ~Withdraw() {
      {
        std::lock_guard lock(e->ref_mu_);
        e->cfg_.reset();
        e->api_.reset();
      }
      if (e->o_.on_config) e->o_.on_config();
    }
  } withdraw{this};

  if (Error e = manager->LoadCache(); e) o_.log.Warn("config cache unreadable", {{"err", e}});
  bool have_config = !Empty(manager->Current());
  if (auto r = manager->Refresh(ctx); !r) {
    if (As<api::AuthError>(r.error())) {
      cancel(r.error());
      return r.error();
    }
    o_.log.Warn("config refresh failed; using cache", {{"err", r.error()}});
  } else {
    have_config = true;
  }
  update([&](engine::Status& st) { st.device_name = manager->Current().device_name; });
  if (o_.on_config) o_.on_config();

  transport::ChannelOptions co;
  co.ServerURL = id.server_url;
  co.Token = id.token;
  co.HTTP = o_.http;
  co.Log = o_.log;
  co.Tuning = o_.tuning;
  co.Clock = clock_;
  co.Hello = [this, id, manager] {
    protocol::Hello h;
    h.device_id = id.device_id;
    h.agent_version = o_.device.agent_version;
    h.platform = o_.device.platform;
    h.capabilities = o_.device.capabilities;
    h.config_etag = manager->Current().etag;
    return h;
  };
  co.Heartbeat = [this] {
    protocol::Heartbeat hb;
    hb.ts = clock_->Now();
    hb.status = heartbeatStatus();
    return hb;
  };
  co.HeartbeatInterval = [manager] { return manager->Current().HeartbeatInterval(); };
  co.OnMode = [this](const transport::Mode& m) {
    if (m == transport::kModeWS) {
      setState(kOnline);
    } else if (m == transport::kModePoll) {
      setState(kPolling);
    } else {
      setState(kOffline);
    }
  };
  auto made = transport::NewChannel(std::move(co));
  if (!made) {
    cancel(Error());
    return made.error();
  }
  std::shared_ptr<transport::Channel> ch = std::move(*made);

  Queue<Error> run_result(1);
  Error ended;
  {
    Task channel_task([&, c = ctx] { (void)run_result.Send(Context(), ch->Run(c)); });
    {
      std::lock_guard lock(mu_);
      ch_ = ch;
    }
    auto delivery_ctx = ctx;
    Task messages([this, c = delivery_ctx] {
      (void)ob_->Run(c, "message", [this](const Context& ic, const outbox::Item& item) {
        return deliverMessage(ic, item);
      });
    });
    Task uploads([this, c = delivery_ctx, api] {
      (void)ob_->Run(c, std::string(upload::kKind), up_->Handler(api), upload::kWorkers);
    });
    // Done items are kept for a while and then removed: the file would otherwise grow with every
    // item ever sent.
    Task pruner([this, c = delivery_ctx] { (void)ob_->RunPruner(c, outbox::kDoneRetention); });
    std::optional<Task> fetching;
    if (!have_config) {
      fetching.emplace([this, c = delivery_ctx, cancel_session = cancel, manager] {
        fetchMissingConfig(c, cancel_session, manager);
      });
    }
    std::optional<Task> syncing;
    if (sync_) {
      syncing.emplace([this, c = delivery_ctx] {
        (void)sync_->Run(
            c, [this] { return syncConfig(); }, sync_trigger_);
      });
    }

    for (;;) {
      std::optional<protocol::Message> msg;
      std::optional<Error> result;
      bool in_closed = false, result_closed = false;
      const int got = Select(parent, {On(reset_wake_), ch->Incoming().RecvCase(msg, &in_closed),
                                      run_result.RecvCase(result, &result_closed)});
      if (got < 0) {
        ended = parent.Err();
        break;
      }
      ResetReply reset;
      if (got == 0) {
        std::lock_guard lock(mu_);
        if (reset_ && reset_->session == me && !reset_->taken) {
          reset = reset_;
          reset->taken = true;
        }
      }
      if (reset) {
        auto [uc, ucancel] = WithTimeout(ctx, *clock_, kUnregisterLimit);
        auto rsp = api->UnregisterDeviceWithResponse(uc);
        ucancel();
        if (!rsp) {
          o_.log.Warn("unregister on server failed; removing locally anyway",
                      {{"err", rsp.error()}});
        } else if (rsp->StatusCode() != 204) {
          o_.log.Warn("unregister on server failed; removing locally anyway",
                      {{"status", rsp->StatusCode()}});
        }
        *reset_reply = std::move(reset);
        ended = ErrRemoved();
        break;
      }
      if (msg) {
        dispatch(ctx, cancel, ch, *msg);
        continue;
      }
      if (result) {
        Error cause = ctx.Cause();
        ended = (cause && As<api::AuthError>(cause)) ? cause : *result;
        break;
      }
    }
    cancel(ended ? ended : ErrCanceled());
    {
      std::lock_guard lock(mu_);
      ch_.reset();
    }
    // The tasks end with the session's context; the channel's result may still be on its way.
  }
  return ended;
}

void Engine::dispatch(const Context& ctx, const CancelCauseFunc& cancel_session,
                      const std::shared_ptr<transport::Channel>& ch, const protocol::Message& m) {
  Reply reply = [ch, ctx](const protocol::Message& out) { return ch->Send(ctx, out); };
  if (auto* cc = std::get_if<protocol::ConfigChanged>(&m)) {
    auto manager = cfg();
    if (!manager || cc->etag == manager->Current().etag) return;
    auto changed = manager->Refresh(ctx);
    if (!changed) {
      if (As<api::AuthError>(changed.error())) {
        cancel_session(changed.error());
      } else {
        o_.log.Warn("config refresh failed", {{"err", changed.error()}});
      }
      return;
    }
    if (*changed) configChanged(manager->Current());
    return;
  }
  if (auto* rb = std::get_if<protocol::RunBatch>(&m)) {
    auto manager = cfg();
    const bool granted = manager && Has(manager->Current().capabilities, "execute");
    if (o_.handle && granted) {
      o_.handle(ctx, m, reply);
      return;
    }
    o_.log.Warn("run.batch refused: execute not available or not granted",
                {{"run_id", rb->run_id}});
    protocol::Error e;
    e.code = "capability_unavailable";
    e.message = "execute is not available or not granted on this device";
    e.ref = rb->batch_id;
    if (Error err = reply(e); err) o_.log.Warn("reply failed", {{"err", err}});
    return;
  }
  if (auto* er = std::get_if<protocol::Error>(&m)) {
    o_.log.Warn("server reported error",
                {{"code", er->code}, {"message", er->message}, {"ref", er->ref}});
    return;
  }
  if (o_.handle) o_.handle(ctx, m, reply);
}

void Engine::configChanged(const config::Config& c) {
  o_.log.Info("config updated", {{"etag", c.etag}});
  update([&](engine::Status& st) { st.device_name = c.device_name; });
  if (o_.on_config) o_.on_config();
  sync_trigger_.Notify();
}

void Engine::fetchMissingConfig(const Context& ctx, const CancelCauseFunc& cancel_session,
                                const std::shared_ptr<config::Manager>& manager) {
  Duration delay = std::chrono::seconds(1);
  for (;;) {
    if (Sleep(ctx, *clock_, delay)) return;
    // A "config.changed" may have brought one meanwhile.
    if (!Empty(manager->Current())) return;
    auto r = manager->Refresh(ctx);
    if (r) {
      if (*r) configChanged(manager->Current());
      return;
    }
    if (ctx.Canceled()) return;
    if (As<api::AuthError>(r.error())) {
      cancel_session(r.error());
      return;
    }
    delay = Doubled(delay);
    o_.log.Warn("config refresh failed; retrying", {{"err", r.error()}, {"retry_in", delay}});
  }
}

Error Engine::deliverMessage(const Context& ctx, const outbox::Item& item) {
  auto api = apiClient();
  if (!api) return ErrNotConnected();
  auto [c, cancel] = WithTimeout(ctx, *clock_, kMessageLimit);
  ScopedCancel guard(cancel);
  // The payload is already the message's JSON text; it goes out as the list's only element.
  std::string body = "{\"messages\":[" + item.payload + "]}";
  auto rsp = api->PostMessagesWithBodyWithResponse(c, "application/json",
                                                   net::Body::Bytes(std::move(body)));
  if (!rsp) return rsp.error();
  if (rsp->StatusCode() == 400) {
    return outbox::Permanent(
        Error("server rejected message: " + Excerpt(rsp->Body, kMaxRejectionText)));
  }
  return api::CheckStatus(*rsp, {202});
}

Error Engine::forget(const Context& ctx, const Error& why) {
  // The old device's items go first, and until they are gone the identity stays: a failure here,
  // or the process ending between the steps, must never let the next device deliver them.
  Duration delay = std::chrono::seconds(1);
  for (;;) {
    auto n = ob_->DiscardPending(ctx, "device re-paired");
    if (n) {
      if (*n > 0) o_.log.Warn("discarded pending outbox items after re-pair", {{"count", *n}});
      break;
    }
    if (ctx.Canceled()) return ctx.Err();
    o_.log.Warn("discarding outbox items failed; retrying",
                {{"err", n.error()}, {"retry_in", delay}});
    if (Error e = Sleep(ctx, *clock_, delay); e) return e;
    delay = Doubled(delay);
  }
  auto cleared = guard(ctx, "clear identity", [](identity::Store& store) -> StoreResult {
    if (Error e = store.Clear(); e) return Fail(e);
    return std::optional<identity::Identity>();
  });
  if (!cleared) return cleared.error();
  const std::string reason = Is(why, ErrRemoved())
                                 ? std::string("device removed by user")
                                 : "device credentials rejected by the server: " + why.Text();
  const Time now = clock_->Now();
  update([&](engine::Status& st) {
    st.device_id.clear();
    st.device_name.clear();
    st.error = StatusError{std::string(kUnpaired), reason, now};
  });
  return removeConfigCache();
}

Error Engine::removeConfigCache() {
  std::error_code ec;
  std::filesystem::remove(ToPath(JoinPath(o_.data_dir, config::Manager::kCacheFile)), ec);
  if (ec) return Error("engine: remove config cache: " + ec.message());
  return Error();
}

Engine::StoreResult Engine::guard(const Context& ctx, std::string_view op, StoreCall call) {
  Duration delay = std::chrono::seconds(1);
  for (;;) {
    // Everything the call touches is owned by the call's task as much as by us: when ctx ends
    // we leave it behind, and its answer, if one ever comes, goes into this shared record.
    struct Shared {
      Event done;
      StoreResult result = std::optional<identity::Identity>();
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, store = store_, call] {
      StoreResult r = call(*store);
      shared->result = std::move(r);
      shared->done.Fire();
    });
    int got;
    {
      auto stall = clock_->NewTimer(o_.stall_timeout);
      got = Select(ctx, {On(shared->done), On(stall->Done())});
      stall->Stop();
    }
    if (got == 1) {
      o_.log.Warn("keyring call does not respond",
                  {{"op", std::string(op)}, {"after", o_.stall_timeout}});
      SetError("keyring_unavailable", std::string(op) + ": the credential store does not respond");
      // The stall timer has fired for good; from now on only the answer or the end of ctx
      // counts, or the wait would wake on the timer again and again.
      got = Select(ctx, {On(shared->done)});
    }
    if (got < 0) {
      std::lock_guard lock(guard_mu_);
      // Calls left behind earlier that have answered meanwhile are joined here.
      std::erase_if(stragglers_, [](Straggler& s) {
        if (!s.done->Fired()) return false;
        s.thread.join();
        return true;
      });
      stragglers_.push_back(
          Straggler{std::move(worker), std::shared_ptr<Event>(shared, &shared->done)});
      return Fail(ctx.Err());
    }
    worker.join();
    if (shared->result) {
      ClearError("keyring_unavailable");
      return std::move(shared->result);
    }
    const Error err = shared->result.error();
    o_.log.Warn("keyring call failed; retrying",
                {{"op", std::string(op)}, {"err", err}, {"retry_in", delay}});
    SetError("keyring_unavailable", std::string(op) + ": " + err.Text());
    if (Error e = Sleep(ctx, *clock_, delay); e) return Fail(e);
    delay = Doubled(delay);
  }
}

Error Engine::Reset(const Context& ctx) {
  ResetReply req;
  {
    std::lock_guard lock(mu_);
    if (session_ == 0) return Error();
    // Callers during one session share one request; it never reaches a later session.
    if (!reset_ || reset_->session != session_) {
      reset_ = std::make_shared<ResetRequest>();
      reset_->session = session_;
    }
    req = reset_;
    ++req->waiters;
  }
  reset_wake_.Notify();
  if (Select(ctx, {On(req->done)}) < 0) {
    std::lock_guard lock(mu_);
    // Withdrawn when nobody waits for it any more and the session has not begun it.
    if (--req->waiters == 0 && !req->taken && reset_ == req) reset_.reset();
    return ctx.Err();
  }
  return req->result;
}

void Engine::answer(const ResetReply& r, Error result) {
  if (r->done.Fired()) return;
  r->result = std::move(result);
  r->done.Fire();
}

Error Engine::Close() {
  sync_.reset();
  up_.reset();
  return ob_ ? ob_->Close() : Error();
}

Error Engine::Unpair() {
  if (Error e = store_->Clear(); e) return e;
  if (Error e = removeConfigCache(); e) return e;
  if (auto m = cfg()) return m->Clear();
  return Error();
}

// ---- sending and uploading ----

Result<std::int64_t> Engine::Send(const Context& ctx, std::string_view key,
                                  const protocol::Message& m) {
  std::string text;
  try {
    text = protocol::Encode(m);
  } catch (const std::exception& e) {
    return Fail(Error(std::string("engine: encode message: ") + e.what()));
  }
  auto r = ob_->Enqueue(ctx, "message", key, text);
  if (!r) return Fail(r.error());
  return r->id;
}

Result<std::int64_t> Engine::Upload(const Context& ctx, const upload::Request& req) {
  return up_->Enqueue(ctx, req);
}

Error Engine::storeImage(const Context& ctx, std::string_view key, std::string_view bytes,
                         std::string_view purpose, std::string_view content_type,
                         std::string_view ext) {
  const std::string dir = JoinPath(o_.data_dir, "images");
  if (Error e = MkdirAll(dir); e) return e;
  auto digest = crypto::Sha256Hex(key);
  if (!digest) return digest.error();
  const std::string path = JoinPath(dir, digest->substr(0, 16) + std::string(ext));
  std::error_code ec;
  const bool exists = std::filesystem::exists(ToPath(path), ec);
  if (ec) return Error("engine: image " + path + ": " + ec.message());
  if (!exists) {
    if (Error e = WriteFileAtomic(path, bytes); e) return e;
  }
  upload::Request req;
  req.path = path;
  req.purpose = std::string(purpose);
  req.content_type = std::string(content_type);
  req.idempotency_key = std::string(key);
  auto r = up_->Enqueue(ctx, req);
  return r ? Error() : r.error();
}

Error Engine::UploadImage(const Context& ctx, std::string_view key, std::string_view png) {
  return storeImage(ctx, key, png, "run", "image/png", ".png");
}

Error Engine::UploadRecordingImage(const Context& ctx, std::string_view key,
                                   std::string_view jpeg) {
  return storeImage(ctx, key, jpeg, "recording", "image/jpeg", ".jpg");
}

Result<outbox::State> Engine::ItemState(const Context& ctx, std::int64_t id) {
  auto r = ob_->Get(ctx, id);
  if (!r) return Fail(r.error());
  return r->second;
}

Result<upload::Progress> Engine::UploadProgress(const Context& ctx, std::int64_t id) {
  return up_->Progress(ctx, id);
}

// ---- server queries ----

Result<Time> Engine::ServerTime(const Context& ctx) {
  auto api = apiClient();
  if (!api) return Fail(ErrNotConnected());
  auto rsp = api->GetServerTimeWithResponse(ctx);
  if (!rsp) return Fail(rsp.error());
  if (Error e = api::CheckStatus(*rsp, {200}); e) return Fail(e);
  auto body = api::RequireJSON("server time", rsp->StatusCode(), rsp->JSON200);
  if (!body) return Fail(body.error());
  return body->server_time;
}

Result<api::DeviceSetup> Engine::Setup(const Context& ctx) {
  auto api = apiClient();
  if (!api) return Fail(ErrNotConnected());
  auto rsp = api->GetDeviceSetupWithResponse(ctx);
  if (!rsp) return Fail(rsp.error());
  if (Error e = api::CheckStatus(*rsp, {200}); e) return Fail(e);
  return api::RequireJSON("device setup", rsp->StatusCode(), rsp->JSON200);
}

Error Engine::PutSetup(const Context& ctx, const api::DeviceSetup& setup) {
  auto api = apiClient();
  if (!api) return ErrNotConnected();
  api::DeviceSetup body;
  body.folders = setup.folders;
  body.programs = setup.programs;
  auto rsp = api->PutDeviceSetupWithResponse(ctx, body);
  if (!rsp) return rsp.error();
  return api::CheckStatus(*rsp, {200});
}

// ---- configuration queries ----

bool Engine::HasConfig() { return cfg() != nullptr; }

Engine::RecordGrant Engine::RecordConfig() {
  RecordGrant g;
  auto m = cfg();
  if (!m) return g;
  const auto c = m->Current();
  g.granted = Has(c.capabilities, "record");
  if (c.record) {
    g.consent = c.record->consent && !api::IsZero(c.record->consent->granted_at);
    if (c.record->app_allowlist) g.allowlist = *c.record->app_allowlist;
  }
  return g;
}

bool Engine::ExecutionConsent() {
  auto m = cfg();
  if (!m) return false;
  const auto c = m->Current();
  return c.execute && c.execute->ConsentGranted();
}

std::vector<std::string> Engine::AppAllowlist() {
  auto m = cfg();
  if (!m) return {};
  const auto c = m->Current();
  if (!c.execute || !c.execute->app_allowlist) return {};
  return *c.execute->app_allowlist;
}

std::vector<api::AppRule> Engine::AppRules() {
  auto m = cfg();
  if (!m) return {};
  const auto c = m->Current();
  if (!c.execute || !c.execute->app_rules) return {};
  return *c.execute->app_rules;
}

std::optional<api::Onboarding> Engine::Onboarding() {
  auto m = cfg();
  if (!m) return std::nullopt;
  return m->Current().onboarding;
}

}  // namespace tobrinel::engine
