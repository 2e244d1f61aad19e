// The engine's status record: what the agent shows of its connection, pairing, outbox and sync,
// and the heartbeat that tells the server how the agent is.
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "engine/engine.h"
#include "engine/internal.h"

namespace tobrinel::engine {
namespace {

// Keeps one status record under mu_ and publishes its changes. Setters and refreshers hand a small
// change to update, which applies it, compares the record before and after, and calls the
// callbacks once the lock is free, so a change that alters nothing is silent. Outbox counts and
// sync state are gathered before that lock is taken. Heartbeats bypass the record and go through
// the session's channel, whose pointer is copied under the same lock.
constexpr Duration kStoppedLimit = std::chrono::seconds(3);

}  // namespace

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
  // Gives compact JSON on one line. Invalid UTF-8 in a path or message is replaced by U+FFFD,
  // where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- status ----

void Engine::update(const std::function<void(engine::Status&)>& change) {
  engine::Status before, after;
  {
    std::lock_guard lock(mu_);
    before = status_;
    // Runs with mu_ held, so change must not call Status, update or anything else that locks mu_:
    // the mutex is not recursive.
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
    // A repeated error keeps its first time: a code set at 10:00 and again at 10:05 still says
    // 10:00. If the message is the same too, the record is unchanged and OnStatus stays quiet.
    if (st.error && st.error->code == code) since = st.error->since;
    st.error = StatusError{code, message, since};
  });
}

void Engine::ClearError(std::string_view code) {
  update([&](engine::Status& st) {
    // Comparing the code keeps a late clear from removing a different error that has taken its
    // place.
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
  // Only idle gives way to syncing; another agent status wins over a running scan.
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
  // The order decides: off wins even while a scan is running, and a zero last_scan shows idle
  // whatever last_ok says.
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
  // Must come before refreshSync, which reads this flag to tell off from the other states.
  sync_active_.store(out.has_value());
  refreshSync(Context());
  return out;
}

}  // namespace tobrinel::engine
