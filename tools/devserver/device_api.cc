// The device REST API under /v1/device/ (everything but uploads, which live in uploads.cc).
#include <algorithm>
#include <random>

#include "base/timefmt.h"
#include "records.h"
#include "service.h"
#include "util.h"

namespace tobrinel::devserver {

namespace {

const std::set<std::string>& Capabilities() {
  // Built on first use. Initialisation of a local static is thread-safe, which matters because
  // StartPairing gets here before it takes mu_.
  static const std::set<std::string> k = {"sync", "execute", "record"};
  return k;
}

// Codes are typed by a person, so they avoid letters and digits that look alike.
std::string NewCode() {
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code.push_back('-');
    // sizeof counts the terminating NUL, so one is taken off to leave the 32 usable characters.
    // With the hyphen after the fourth, codes look like "K7QM-X2RP".
    code.push_back(kAlphabet[rd() % (sizeof kAlphabet - 1)]);
  }
  return code;
}

// True when an "If-None-Match" value names `etag` (weak comparison, as for GET).
bool EtagMatches(const std::string& header, const std::string& etag) {
  // A device without an ETag never matches, not even against "*".
  if (etag.empty()) return false;
  std::string_view h = header;
  auto strip = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // Only the header's side loses its weak prefix; the quotes stay and are compared. For the
    // header W/"a", "b" and the etag "a" with its quotes, the first entry matches.
    if (v.substr(0, 2) == "W/") v.remove_prefix(2);
    return v;
  };
  while (!h.empty()) {
    auto comma = h.find(',');
    std::string_view one = strip(h.substr(0, comma));
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    if (one == "*" || one == etag) return true;
  }
  return false;
}

}  // namespace

// Goes from bearer token to device id to device, and either returns the device or fills *refusal
// and returns nullptr. The callers here hold mu_ across this call and for as long as they use the
// pointer. A token must map to an existing device, since devices_.at throws otherwise.
Service::Device* Service::Authenticate(const Request& req, Response* refusal) {
  std::string token = req.Bearer();
  if (token.empty()) {
    *refusal = Response::Error(401, "unauthorized", "missing bearer token");
    return nullptr;
  }
  auto t = tokens_.find(token);
  if (t == tokens_.end()) {
    *refusal = Response::Error(401, "unauthorized", "unknown token");
    return nullptr;
  }
  Device& d = *devices_.at(t->second);
  // The token of a revoked or removed device is still found in tokens_, which is what lets the
  // agent learn the specific reason instead of "unknown token".
  if (d.state == "revoked") {
    *refusal = Response::Error(401, "device_revoked", "this device has been revoked");
    return nullptr;
  }
  if (d.state == "unregistered") {
    *refusal = Response::Error(401, "device_unregistered", "this device has been removed");
    return nullptr;
  }
  // Reached only by accepted requests, so refused ones do not make a device look alive.
  d.last_seen = clock_.Now();
  return &d;
}

// Files one message under the device. The caller must hold mu_ and have checked the message,
// because reading a missing or non-string "type" would throw; PostMessages runs CheckAgentMessage
// over the whole list first.
void Service::Record(Device& d, const Json& message, const std::string& via) {
  Time now = clock_.Now();
  std::string type = message["type"].get<std::string>();
  // These two types go to their own lists and return early, so they are neither deduplicated nor
  // given a sequence number.
  if (type == "hello" || type == "heartbeat") {
    Json entry;
    entry["received_at"] = FormatRFC3339(now);
    entry["via"] = via;
    entry["message"] = message;
    if (type == "hello") {
      d.hellos.push_back(std::move(entry));
    } else {
      d.heartbeats.push_back(std::move(entry));
      ++d.heartbeat_count;
      // Drops the oldest entry once the cap is passed, while heartbeat_count goes on counting
      // those dropped.
      if (d.heartbeats.size() > kMaxHeartbeatsKept) d.heartbeats.pop_front();
    }
    return;
  }
  std::string key = message.value("idempotency_key", "");
  if (!key.empty()) {
    auto it = d.by_key.find(key);
    if (it != d.by_key.end()) {
      // A repeated key keeps the first copy and only updates its counter and last arrival time.
      // by_key holds positions in d.messages, so removing or reordering entries there would make
      // it point at the wrong message.
      Delivered& old = d.messages[it->second];
      ++old.duplicates;
      old.last_received_at = now;
      return;
    }
  }
  Delivered m;
  m.seq = next_seq_++;
  m.type = type;
  m.key = key;
  m.message = message;
  m.via = via;
  m.received_at = now;
  m.last_received_at = now;
  // Must come before the push_back: size() is then the index the new message will get, for example
  // 3 when three are already stored.
  if (!key.empty()) d.by_key[key] = d.messages.size();
  d.messages.push_back(std::move(m));
}

Response Service::StartPairing(const Request& req) {
  auto body = ParseObject(req.body);
  if (!body) return BadRequest("body must be a JSON object");
  const Json& b = *body;
  // Checking presence and type together lets the get<std::string>() calls below run without
  // throwing.
  auto str = [&](const char* k) { return b.contains(k) && b[k].is_string(); };
  if (!str("agent_version") || b["agent_version"].get<std::string>().empty()) {
    return BadRequest("\"agent_version\" is required");
  }
  if (!str("hostname") || b["hostname"].get<std::string>().empty()) {
    return BadRequest("\"hostname\" is required");
  }
  if (b.contains("os_user") && !b["os_user"].is_null() && !b["os_user"].is_string()) {
    return BadRequest("\"os_user\" must be a string");
  }
  // The Linux agent (development and headless use) says what it is rather than posing as Windows.
  if (!str("platform") ||
      (b["platform"] != "windows" && b["platform"] != "darwin" && b["platform"] != "linux")) {
    return BadRequest("\"platform\" must be \"windows\", \"darwin\" or \"linux\"");
  }
  if (!b.contains("capabilities") || !b["capabilities"].is_array()) {
    return BadRequest("\"capabilities\" must be a list");
  }
  for (const auto& c : b["capabilities"]) {
    if (!c.is_string() || Capabilities().count(c.get<std::string>()) == 0) {
      return BadRequest("unknown capability " + c.dump());
    }
  }
  std::optional<std::string> key;
  if (str("public_key")) key = Base64Decode(b["public_key"].get<std::string>());
  // The size is that of the decoded key: 32 bytes, which is 44 characters of padded Base64.
  if (!key || key->size() != 32) {
    return BadRequest("\"public_key\" must be a 32-byte Ed25519 key in standard Base64");
  }

  Response r;
  {
    std::lock_guard<std::mutex> l(mu_);
    Time now = clock_.Now();
    // Sliding one-minute window: the deque is in order of arrival, so expired starts are all at
    // the front. Requests that failed validation above never enter it.
    while (!pairing_starts_.empty() && now - pairing_starts_.front() >= std::chrono::minutes(1)) {
      pairing_starts_.pop_front();
    }
    // A limit of zero or less turns limiting off. A refused request returns before the push_back,
    // so retrying early does not lengthen the wait.
    if (settings_.pairing_starts_per_minute > 0 &&
        pairing_starts_.size() >= static_cast<std::size_t>(settings_.pairing_starts_per_minute)) {
      auto wait = std::chrono::minutes(1) - (now - pairing_starts_.front());
      // Rounds up so that a client obeying Retry-After does not return too soon: if the oldest
      // start was 40.5 seconds ago, 19.5 seconds remain and the header says 20.
      auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
      Response limited =
          Response::Error(429, "rate_limited", "too many pairing requests; try again later");
      limited.SetHeader("Retry-After", std::to_string(std::max<long long>(secs, 1)));
      return limited;
    }
    pairing_starts_.push_back(now);

    auto p = std::make_unique<Pairing>();
    p->id = NewID("pair_");
    p->poll_secret = NewSecret();
    // Draws again until the code differs from that of every pairing still in pairings_, whatever
    // its status.
    do {
      p->code = NewCode();
    } while (std::any_of(pairings_.begin(), pairings_.end(),
                         [&](const auto& kv) { return kv.second->code == p->code; }));
    p->request = b;
    p->created_at = now;
    p->expires_at = now + std::chrono::seconds(settings_.pairing_ttl_seconds);
    Json started;
    started["claim_url"] = base_url_ + "/pair?code=" + p->code;
    started["code"] = p->code;
    started["expires_at"] = FormatRFC3339(p->expires_at);
    started["pairing_id"] = p->id;
    started["poll_interval_seconds"] = settings_.poll_interval_seconds;
    started["poll_secret"] = p->poll_secret;
    // Taken before the move: p is null afterwards, but the Pairing itself stays where it is on the
    // heap, so ref remains valid.
    Pairing& ref = *p;
    pairings_[p->id] = std::move(p);
    log_.Info("pairing started", {{"pairing_id", ref.id}, {"hostname", b["hostname"].get<std::string>()}});
    // The reply body is already complete, so an automatic claim does not change it; the agent
    // still collects its token through GetPairing.
    if (settings_.auto_claim) ClaimLocked(ref, "");
    Changed();
    r = Response::Json(201, started);
  }
  return r;
}

Response Service::GetPairing(const Request& req, const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = pairings_.find(id);
  if (it == pairings_.end()) return Response::Error(404, "not_found", "no such pairing");
  Pairing& p = *it->second;
  if (!ConstantTimeEqual(req.Bearer(), p.poll_secret)) {
    return Response::Error(401, "unauthorized", "wrong poll secret");
  }
  Json s;
  // Tested before the expiry time, so a pairing that was claimed still delivers its credentials
  // when the agent polls after expires_at.
  if (p.status == "claimed") {
    // The credentials are handed out once; a later poll learns only that pairing is over.
    auto d = devices_.find(p.device_id);
    s["device_id"] = p.device_id;
    s["status"] = "claimed";
    s["token"] = d == devices_.end() ? "" : d->second->token;
    // This step makes the token a one-time answer: the next poll takes the "completed" branch,
    // which has no token.
    p.status = "completed";
    Changed();
    log_.Info("pairing credentials delivered", {{"pairing_id", p.id}, {"device_id", p.device_id}});
  } else if (p.status == "completed") {
    s["device_id"] = p.device_id;
    s["status"] = "completed";
  } else if (clock_.Now() >= p.expires_at) {
    // Expiry is worked out at each poll and not stored in p.status.
    s["status"] = "expired";
  } else {
    s["status"] = "pending";
  }
  return Response::Json(200, s);
}

Response Service::UnregisterDevice(const Request& req) {
  After after;
  {
    std::lock_guard<std::mutex> l(mu_);
    Response refusal;
    Device* d = Authenticate(req, &refusal);
    if (!d) return refusal;
    d->state = "unregistered";
    CloseChannelsLocked(*d, 1000, "device removed");
    // Long polls parked by this device are ended with the same error that its later requests will
    // get from Authenticate.
    FailWaitersLocked(d->id,
                      Response::Error(401, "device_unregistered", "this device has been removed"),
                      after);
    Changed();
    log_.Info("device unregistered", {{"device_id", d->id}});
  }
  // Runs the collected callbacks after mu_ is released. std::mutex is not recursive, so a callback
  // that locks mu_ would deadlock inside the block.
  for (auto& f : after) f();
  return Response::Empty(204);
}

Response Service::GetConfig(const Request& req) {
  std::lock_guard<std::mutex> l(mu_);
  Response refusal;
  Device* d = Authenticate(req, &refusal);
  if (!d) return refusal;
  Response r;
  if (EtagMatches(req.Header("if-none-match"), d->etag)) {
    r = Response::Empty(304);
  } else {
    r = Response::Json(200, d->config);
  }
  // Set on the 304 as well as on the 200, so the client learns the current tag either way.
  r.SetHeader("ETag", d->etag);
  return r;
}

Response Service::PostMessages(const Request& req) {
  auto body = ParseObject(req.body);
  After after;
  {
    std::lock_guard<std::mutex> l(mu_);
    Response refusal;
    Device* d = Authenticate(req, &refusal);
    if (!d) return refusal;
    // The body is parsed before locking but judged only after Authenticate, so a bad token gets
    // 401 even when the body is malformed too.
    if (!body || !body->contains("messages") || !(*body)["messages"].is_array()) {
      return Response::Error(400, "invalid_request", "body must be {\"messages\": [...]}");
    }
    const Json& list = (*body)["messages"];
    // All or nothing: a rejected list leaves no trace, so the agent's verdict on it is clear.
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::string problem = CheckAgentMessage(list[i]);
      if (!problem.empty()) {
        return Response::Error(400, "invalid_message",
                               "messages[" + std::to_string(i) + "]: " + problem);
      }
    }
    for (const auto& m : list) Record(*d, m, "rest");
    // An empty list is accepted with 202 but signals no change.
    if (!list.empty()) Changed();
  }
  return Response::Empty(202);
}

// Long poll with three outcomes: an immediate answer, an answer from DispatchLocked with messages
// already waiting, or a parked Waiter that a timer ends with an empty list. Whoever removes the
// Waiter from waiters_ under mu_ owns the reply, which keeps it from being sent twice.
void Service::PollMessages(const Request& req, Reply reply) {
  Response answer;
  bool reply_now = true;
  std::uint64_t waiter_id = 0;
  Duration wait{};
  After after;
  {
    std::lock_guard<std::mutex> l(mu_);
    Response refusal;
    Device* d = Authenticate(req, &refusal);
    if (!d) {
      answer = refusal;
    } else {
      long long seconds = 0;
      auto w = req.Query("wait");
      bool ok = true;
      if (w) {
        try {
          std::size_t used = 0;
          seconds = std::stoll(*w, &used);
          // stoll stops at the first character it cannot use, so the length check is needed: "10s"
          // gives 10 with used 2 of 3 and is refused. Empty and overflowing values throw and end
          // in the catch.
          ok = used == w->size() && seconds >= 0;
        } catch (...) {
          ok = false;
        }
      }
      if (!ok) {
        answer = BadRequest("\"wait\" must be a whole number of seconds");
      } else {
        d->last_poll = clock_.Now();
        Touched();
        // Longer waits are shortened, not refused: with a maximum of 30, "wait=600" waits 30
        // seconds.
        seconds = std::min<long long>(seconds, settings_.max_poll_wait_seconds);
        waiter_id = next_id_++;
        auto waiter = std::make_unique<Waiter>();
        waiter->device_id = d->id;
        waiter->reply = reply;
        // Registered before dispatching, so that DispatchLocked can find this poll; its absence
        // from the map afterwards means it was answered.
        waiters_[waiter_id] = std::move(waiter);
        DispatchLocked(*d, after);
        if (waiters_.count(waiter_id) == 0) {
          waiter_id = 0;  // answered with the messages that were waiting
          reply_now = false;
        } else if (seconds == 0) {
          // With no wait the Waiter is taken back under the same lock, so no other thread can
          // answer it as well.
          waiters_.erase(waiter_id);
          waiter_id = 0;
          answer = Response::Json(200, Json{{"messages", Json::array()}});
        } else {
          wait = std::chrono::seconds(seconds);
        }
      }
    }
  }
  for (auto& f : after) f();
  // From here zero means that nothing is parked; reply_now tells whether the answer is still to be
  // sent.
  if (waiter_id == 0) {
    if (reply_now) reply(std::move(answer));
    return;
  }
  auto timer = AfterFunc(wait, [this, waiter_id] {
    std::unique_ptr<Waiter> w;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = waiters_.find(waiter_id);
      if (it == waiters_.end()) return;
      // Moving the Waiter out lets the reply be sent after mu_ is released.
      w = std::move(it->second);
      waiters_.erase(it);
    }
    w->reply(Response::Json(200, Json{{"messages", Json::array()}}));
  });
  std::lock_guard<std::mutex> l(mu_);
  // The lock was free while the timer was being set, so the poll may already be over. Then the
  // timer is stopped; otherwise it is kept with the Waiter.
  auto it = waiters_.find(waiter_id);
  if (it == waiters_.end()) {
    timer->Stop();
  } else {
    it->second->timer = timer;
  }
}

Response Service::GetDeviceSetup(const Request& req) {
  std::lock_guard<std::mutex> l(mu_);
  Response refusal;
  Device* d = Authenticate(req, &refusal);
  if (!d) return refusal;
  return Response::Json(200, d->setup);
}

Response Service::PutDeviceSetup(const Request& req) {
  auto body = ParseObject(req.body);
  std::lock_guard<std::mutex> l(mu_);
  Response refusal;
  Device* d = Authenticate(req, &refusal);
  if (!d) return refusal;
  if (!body) return BadRequest("body must be a JSON object");
  std::string problem;
  // NormalizeSetup yields the form that is stored, or nothing and a text in problem for the 400.
  auto setup = NormalizeSetup(*body, &problem);
  if (!setup) return BadRequest(problem);
  // The server stamps the change; a time sent by the device is not trusted.
  (*setup)["updated_at"] = FormatRFC3339(clock_.Now());
  d->setup = std::move(*setup);
  Changed();
  // Returns the stored setup rather than the request body, so the device sees the normalized form
  // and the server's updated_at.
  return Response::Json(200, d->setup);
}

Response Service::GetServerTime(const Request& req) {
  std::lock_guard<std::mutex> l(mu_);
  Response refusal;
  // Asking for the time needs a valid token and, through Authenticate, also refreshes last_seen.
  Device* d = Authenticate(req, &refusal);
  if (!d) return refusal;
  return Response::Json(200, Json{{"server_time", FormatRFC3339(clock_.Now())}});
}

}  // namespace tobrinel::devserver
