// The engine's run: pairing, the sessions with their control channel, and the credential
// store behind its hang guard. Its status record is in status.cc, what it offers the rest of the
// agent (sending, uploading, server and configuration queries) in services.cc.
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
#include "engine/internal.h"

namespace tobrinel::engine {
namespace {

constexpr Duration kDefaultStall = std::chrono::seconds(10);
constexpr Duration kMaxRetry = std::chrono::seconds(60);
constexpr Duration kCountsPeriod = std::chrono::seconds(2);
constexpr Duration kUnregisterLimit = std::chrono::seconds(5);
constexpr Duration kMessageLimit = std::chrono::seconds(30);
// What is kept of a refusing answer's body in the item's error: enough to see what the server
// objected to; the body itself may be megabytes.
constexpr std::size_t kMaxRejectionText = 1024;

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

}  // namespace tobrinel::engine
