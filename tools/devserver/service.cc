/*
 * Answers each HTTP request by turning its path and method into an operation name, applying any
 * injected delay or error to that name, and then routing it to the handler. A reply is a callback
 * that may run much later, and its result tells whether the connection still took the answer.
 * Messages to a device wait in its outgoing queue until a control channel that has said hello, or
 * a waiting poll, carries them off. Devices, channels, waiters and faults are shared between
 * threads under mu_, and methods ending in Locked expect the caller to hold it. Work that must not
 * run under mu_, such as answering a poll, is collected in an After list and run once the lock is
 * released.
 */
#include "service.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

#include "base/files.h"
#include "base/timefmt.h"
#include "console.h"
#include "records.h"
#include "sha256.h"
#include "util.h"

namespace tobrinel::devserver {

namespace {

bool IsAdminPath(const std::vector<std::string>& seg) { return !seg.empty() && seg[0] == "admin"; }

}  // namespace

Service::Service(ServiceOptions opts)
    : opts_(std::move(opts)), clock_(*opts_.clock), log_(opts_.log), settings_(opts_.settings) {
  signing_key_ = NewSecret();
  if (!opts_.state_file.empty()) {
    blob_dir_ = opts_.state_file + ".blobs";
    // Only a service with a state file has a writer thread, which is why the destructor checks
    // joinable() before it joins.
    writer_ = std::thread([this] { WriterLoop(); });
  } else {
    // Even without a state file the bytes go to files: a demo with uploads of gigabytes must
    // not grow the server's memory with them.
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = ToPath(".");
    // The 16 random hex digits keep two servers on one machine out of each other's directory. The
    // destructor deletes the whole directory, so the name must not be one that something else
    // uses.
    blob_dir_ = FromPath(tmp / ToPath("tobrinel-devserver-" + NewSecret().substr(0, 16)));
    scratch_ = true;
  }
}

Service::~Service() {
  {
    // Taking the guard waits for a timer callback that is already running, and clearing alive
    // turns later ones into no-ops. It is released before mu_ is taken: callbacks hold the guard
    // and may then lock mu_, so holding the two in the opposite order could deadlock.
    std::lock_guard<std::mutex> g(guard_->mu);
    guard_->alive = false;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, w] : waiters_) {
      if (w->timer) w->timer->Stop();
    }
    stopping_ = true;
  }
  writer_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  // Blobs beside a state file belong to the saved state and stay on disk; only the temporary
  // directory goes.
  if (scratch_) {
    std::error_code ec;
    std::filesystem::remove_all(ToPath(blob_dir_), ec);
  }
}

// Timers of this service go through here, so that none of them touches a destroyed object. The
// lambda shares ownership of the guard, which therefore outlives the service, and runs fn with the
// guard locked. Callbacks thus run one at a time, and fn must not lock the guard again.
std::shared_ptr<Timer> Service::AfterFunc(Duration d, std::function<void()> fn) {
  auto g = guard_;
  return clock_.AfterFunc(d, [g, fn = std::move(fn)] {
    std::lock_guard<std::mutex> l(g->mu);
    if (g->alive) fn();
  });
}

void Service::SetBaseURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard<std::mutex> l(mu_);
  // The allowed console hosts are derived from the URL before it is moved away, and both change
  // under one lock, so a reader holding mu_ sees a matching pair.
  console_hosts_ = ConsoleHosts(url);
  base_url_ = std::move(url);
}

Duration Service::DropAfter() {
  std::lock_guard<std::mutex> l(mu_);
  return std::chrono::seconds(faults_.drop_after_seconds);
}

// The server's callback calls DropAfter, which locks mu_, so fn has to be called with mu_
// released.
void Service::OnFaultsChanged(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  on_faults_changed_ = std::move(fn);
}

// Gives 24 random bytes as 48 hex digits.
std::string Service::NewSecret() {
  std::random_device rd;
  std::uint8_t bytes[24];
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  return ToHex(bytes, sizeof bytes);
}

// Appends 16 random hex digits to the prefix. Uniqueness rests on the 64 random bits; nothing here
// looks for an existing ID.
std::string Service::NewID(const std::string& prefix) {
  std::random_device rd;
  std::uint8_t bytes[8];
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  return prefix + ToHex(bytes, sizeof bytes);
}

// For changes that belong in the state file: marks it dirty, wakes the writer and counts a new
// revision. The caller holds mu_.
void Service::Changed() {
  dirty_ = true;
  writer_cv_.notify_all();
  Touched();
}

// For changes the console should see but that need no save, such as a channel opening. The
// callback runs with mu_ held, so it must not call back into the service; the server's one just
// posts to its I/O thread.
void Service::Touched() {
  ++revision_;
  if (on_revision_) on_revision_();
}

std::uint64_t Service::Revision() {
  std::lock_guard<std::mutex> l(mu_);
  return revision_;
}

void Service::OnRevision(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  on_revision_ = std::move(fn);
}

// ---- requests ----

std::string Service::OperationOf(const Request& req) {
  auto segs = SplitPath(req.path);
  if (!segs) return std::string();
  const auto& s = *segs;
  const std::string& m = req.method;
  if (s.size() >= 2 && s[0] == "v1" && s[1] == "device") {
    // Counts the segments after "v1/device". For /v1/device/uploads/u1/parts there are five
    // segments, so n is 3, s[3] is the upload ID and s[4] is "parts"; the n checks below are what
    // make those indexes valid.
    std::size_t n = s.size() - 2;
    if (n == 0) return m == "DELETE" ? "UnregisterDevice" : "";
    const std::string& r = s[2];
    if (r == "pairings" && n == 1 && m == "POST") return "StartPairing";
    if (r == "pairings" && n == 2 && m == "GET") return "GetPairing";
    if (r == "config" && n == 1 && m == "GET") return "GetConfig";
    if (r == "messages" && n == 1 && m == "POST") return "PostMessages";
    if (r == "poll" && n == 1 && m == "GET") return "PollMessages";
    if (r == "setup" && n == 1 && m == "GET") return "GetDeviceSetup";
    if (r == "setup" && n == 1 && m == "PUT") return "PutDeviceSetup";
    if (r == "time" && n == 1 && m == "GET") return "GetServerTime";
    if (r == "ws" && n == 1 && m == "GET") return "WebSocket";
    if (r == "uploads" && n == 1 && m == "POST") return "CreateUpload";
    if (r == "uploads" && n == 2 && m == "DELETE") return "AbortUpload";
    if (r == "uploads" && n == 3 && s[4] == "parts" && m == "POST") return "PresignParts";
    if (r == "uploads" && n == 3 && s[4] == "complete" && m == "POST") return "CompleteUpload";
    return std::string();
  }
  if (s.size() == 3 && s[0] == "storage" && m == "PUT") return "StoragePut";
  if (s.size() == 3 && s[0] == "desktop" && s[2] == "latest.json" && m == "GET") return "Feed";
  if (s.size() == 2 && s[0] == "downloads" && m == "GET") return "Download";
  return std::string();
}

std::optional<ErrorFault> Service::TakeErrorFault(const std::string& op) {
  std::lock_guard<std::mutex> l(mu_);
  // The first matching entry wins, so an earlier "*" hides a later entry for the exact operation.
  for (auto it = faults_.errors.begin(); it != faults_.errors.end(); ++it) {
    if (it->operation != op && it->operation != "*") continue;
    ErrorFault f = *it;
    // A count of 2 serves two requests: it drops to 1, then to 0, and the entry is removed. An
    // entry that starts at 0 is not counted down and stays until the faults are changed. The copy
    // above is needed because erasing destroys the entry.
    if (it->count > 0 && --it->count == 0) faults_.errors.erase(it);
    return f;
  }
  return std::nullopt;
}

Reply Service::WithDelay(const std::string& op, Reply reply) {
  double seconds = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& d : faults_.delays) {
      if (d.operation == op || d.operation == "*") {
        seconds = d.seconds;
        break;
      }
    }
  }
  if (seconds <= 0) return reply;
  auto delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  // The returned true means that the answer was taken over for later, not that the connection
  // received it. The response sits behind a shared pointer because the timer's std::function must
  // be copyable.
  return [this, delay, reply = std::move(reply)](Response r) {
    auto held = std::make_shared<Response>(std::move(r));
    AfterFunc(delay, [reply, held] { reply(std::move(*held)); });
    return true;
  };
}

void Service::Handle(Request req, Reply reply) {
  Clock* clock = &clock_;
  // Every answer carries the service's idea of the time; agents use it to correct their own.
  reply = [clock, reply = std::move(reply)](Response r) {
    r.SetHeader("Date", FormatHTTPDate(clock->Now()));
    return reply(std::move(r));
  };
  std::string op = OperationOf(req);
  if (!op.empty()) {
    reply = WithDelay(op, std::move(reply));
    if (auto f = TakeErrorFault(op)) {
      Response fault = op == "StoragePut"
                           ? Response::StorageError(f->status, "InternalError",
                                                    "We encountered an internal error.")
                           : Response::Error(f->status, f->code, "fault injected for " + op);
      log_.Info("injected fault", {{"operation", op}, {"status", f->status}});
      // Without "after" the request is refused before it has any effect. With it, the request is
      // carried out in full and only its answer is replaced, which looks to the client like a
      // failure after the work was done.
      if (!f->after) {
        reply(std::move(fault));
        return;
      }
      Route(req, op, [reply, fault](Response) { return reply(fault); });
      return;
    }
  }
  Route(req, op, std::move(reply));
}

void Service::Route(const Request& req, const std::string& op, Reply reply) {
  auto segs = SplitPath(req.path);
  if (!segs) {
    reply(Response::Error(400, "invalid_request", "malformed path"));
    return;
  }
  const auto& s = *segs;
  if (op == "StartPairing") {
    reply(StartPairing(req));
  } else if (op == "GetPairing") {
    reply(GetPairing(req, s[3]));
  } else if (op == "UnregisterDevice") {
    reply(UnregisterDevice(req));
  } else if (op == "GetConfig") {
    reply(GetConfig(req));
  } else if (op == "PostMessages") {
    reply(PostMessages(req));
  } else if (op == "PollMessages") {
    // A poll may be answered after this call returns, so it takes the reply itself instead of
    // returning a response.
    PollMessages(req, std::move(reply));
  } else if (op == "GetDeviceSetup") {
    reply(GetDeviceSetup(req));
  } else if (op == "PutDeviceSetup") {
    reply(PutDeviceSetup(req));
  } else if (op == "GetServerTime") {
    reply(GetServerTime(req));
  } else if (op == "WebSocket") {
    // Real upgrades are taken out by the HTTP session before they get here, so this answers a
    // plain GET.
    reply(Response::Error(426, "upgrade_required", "this endpoint speaks WebSocket only"));
  } else if (op == "CreateUpload") {
    reply(CreateUpload(req));
  } else if (op == "PresignParts") {
    reply(PresignParts(req, s[3]));
  } else if (op == "CompleteUpload") {
    reply(CompleteUpload(req, s[3]));
  } else if (op == "AbortUpload") {
    reply(AbortUpload(req, s[3]));
  } else if (op == "StoragePut") {
    reply(StoragePut(req, s[1], s[2]));
  } else if (op == "Feed") {
    reply(Feed(s[1]));
  } else if (op == "Download") {
    reply(Download(s[1]));
  } else if (IsAdminPath(s)) {
    // Admin paths have no operation name, so injected delays and errors, even those for "*", do
    // not apply to them.
    if (auto refusal = AdminRefusal(req)) {
      reply(std::move(*refusal));
      return;
    }
    Response r = Admin(req, s);
    // Only the console's own page may load the answers, not even as an image or a script.
    r.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
    reply(std::move(r));
  } else if ((s.empty() && req.method == "GET" &&
              req.Header("accept").find("text/html") != std::string::npos) ||
             (!s.empty() && s[0] == "console")) {
    // A browser asking for the root gets the console; clients asking for JSON keep the index.
    reply(Console(req, s));
  } else if (!s.empty() && s[0] == "pair") {
    reply(PairPage(req));
  } else if (s.empty() && req.method == "GET") {
    Json j;
    j["service"] = "tobrinel-devserver";
    j["device_api"] = "/v1/device/";
    j["admin_api"] = "/admin/";
    reply(Response::Json(200, j));
  } else if (!s.empty() && (s[0] == "v1" || s[0] == "storage" || s[0] == "desktop" ||
                            s[0] == "downloads")) {
    // Known areas with an unknown path or a method the path does not take.
    Request probe = req;
    // Tries the path with each known method. DELETE on /v1/device/time matches as GET and gives
    // 405, while /v1/device/nothing matches with none and gives 404.
    for (const char* m : {"GET", "POST", "PUT", "DELETE"}) {
      probe.method = m;
      if (!OperationOf(probe).empty()) {
        reply(Response::Error(405, "method_not_allowed",
                              req.method + " is not allowed on " + req.path));
        return;
      }
    }
    reply(Response::Error(404, "not_found", "no such endpoint: " + req.path));
  } else {
    reply(Response::Error(404, "not_found", "no such endpoint: " + req.path));
  }
}

// ---- the control channel ----

Service::Upgrade Service::CheckUpgrade(const Request& req) {
  Upgrade u;
  bool refuse = false;
  {
    // The lock ends with this block because TakeErrorFault locks mu_ itself, and a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> l(mu_);
    refuse = faults_.refuse_websocket;
  }
  if (refuse) {
    u.refusal = Response::Error(404, "not_found", "no such endpoint: " + req.path);
  } else if (auto f = TakeErrorFault("WebSocket")) {
    u.refusal = Response::Error(f->status, f->code, "fault injected for WebSocket");
  } else {
    std::lock_guard<std::mutex> l(mu_);
    Response refusal;
    if (Device* d = Authenticate(req, &refusal)) {
      // The ID is copied since the Device pointer is only good while mu_ is held; OpenChannel
      // looks the device up again.
      u.device_id = d->id;
    } else {
      u.refusal = refusal;
    }
  }
  // Upgrades bypass Handle, so a refusal gets its Date header here.
  if (u.refusal) u.refusal->SetHeader("Date", FormatHTTPDate(clock_.Now()));
  return u;
}

std::uint64_t Service::OpenChannel(const std::string& device_id,
                                   std::shared_ptr<ChannelSink> sink) {
  std::lock_guard<std::mutex> l(mu_);
  std::uint64_t id = next_id_++;
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second->state != "active") {
    // Revoked between the handshake's check and now.
    sink->Close(1008, "device is not active");
    // This ID is not entered in channels_, so later calls to ChannelText and ChannelClosed with it
    // find nothing and return.
    return id;
  }
  Device& d = *it->second;
  if (d.channel) {
    // One control channel per device: the newer connection is the one the agent is using.
    d.channel->Close(1000, "replaced by a newer connection");
    // Forgetting the old ID makes late texts and the close of the replaced connection no-ops, so
    // they cannot disturb the new channel.
    channels_.erase(d.channel_id);
  }
  d.channel = std::move(sink);
  d.channel_id = id;
  // Queued messages are held back from this channel until its hello arrives.
  d.channel_hello = false;
  d.last_seen = clock_.Now();
  channels_[id] = device_id;
  Touched();
  log_.Info("control channel opened", {{"device_id", device_id}});
  return id;
}

void Service::ChannelText(std::uint64_t channel, const std::string& text) {
  After after;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto c = channels_.find(channel);
    if (c == channels_.end()) return;
    auto it = devices_.find(c->second);
    if (it == devices_.end()) return;
    Device& d = *it->second;
    Json m = Json::parse(text, nullptr, false);
    std::string problem = m.is_discarded() ? "message is not valid JSON" : CheckAgentMessage(m);
    if (!problem.empty()) {
      // The same answer the agent gives the server for a text it cannot use.
      Json e;
      e["type"] = "error";
      e["code"] = "invalid_message";
      e["message"] = problem;
      if (d.channel) d.channel->SendText(e.dump());
      log_.Warn("invalid message from device", {{"device_id", d.id}, {"err", problem}});
      return;
    }
    Record(d, m, "ws");
    if (m["type"] == "hello" && d.channel_id == channel) {
      d.channel_hello = true;
      // The hello opens the channel for sending, so whatever was queued while the device was away
      // goes out now.
      DispatchLocked(d, after);
    }
    Changed();
  }
  // These run after mu_ is released, because a failed poll answer locks it again.
  for (auto& f : after) f();
}

void Service::ChannelClosed(std::uint64_t channel) {
  std::lock_guard<std::mutex> l(mu_);
  auto c = channels_.find(channel);
  if (c == channels_.end()) return;
  auto it = devices_.find(c->second);
  if (it != devices_.end() && it->second->channel_id == channel) {
    it->second->channel.reset();
    it->second->channel_id = 0;
    it->second->channel_hello = false;
    Touched();
    log_.Info("control channel closed", {{"device_id", it->second->id}});
  }
  channels_.erase(c);
}

void Service::CloseChannelsLocked(Device& d, int code, const std::string& reason) {
  if (!d.channel) return;
  d.channel->Close(code, reason);
  channels_.erase(d.channel_id);
  d.channel.reset();
  d.channel_id = 0;
  d.channel_hello = false;
  Touched();
}

// ---- messages to devices ----

void Service::QueueLocked(Device& d, std::string text, After& after) {
  Outgoing o;
  o.seq = next_seq_++;
  o.text = std::move(text);
  o.queued_at = clock_.Now();
  d.outgoing.push_back(std::move(o));
  DispatchLocked(d, after);
  Changed();
}

// Delivers what is still undelivered, over the channel if it has said hello, otherwise through one
// waiting poll. With neither, the messages stay queued. The caller holds mu_ and runs the After
// list once it has released it.
void Service::DispatchLocked(Device& d, After& after) {
  if (d.state != "active") return;
  Time now = clock_.Now();
  if (d.channel && d.channel_hello) {
    for (auto& o : d.outgoing) {
      if (o.delivered) continue;
      // Stopping at the first refused text keeps the order: if the second of three fails, the
      // second and third both wait. Success means the text was handed to the connection, not that
      // the device has read it.
      if (!d.channel->SendText(o.text)) break;
      o.delivered = true;
      o.delivered_at = now;
      o.via = "ws";
      Changed();
    }
    return;
  }
  std::vector<std::int64_t> seqs;
  Json list = Json::array();
  for (auto& o : d.outgoing) {
    if (o.delivered) continue;
    // A text that is not JSON (sent on purpose by the admin) can only travel as a string here.
    Json v = Json::parse(o.text, nullptr, false);
    list.push_back(v.is_discarded() ? Json(o.text) : v);
    seqs.push_back(o.seq);
  }
  if (seqs.empty()) return;
  auto w = std::find_if(waiters_.begin(), waiters_.end(),
                        [&](const auto& kv) { return kv.second->device_id == d.id; });
  if (w == waiters_.end()) return;
  // The waiter leaves the map before its answer is sent, so neither its timeout nor another
  // message can pick it for a second answer.
  std::unique_ptr<Waiter> waiter = std::move(w->second);
  waiters_.erase(w);
  if (waiter->timer) waiter->timer->Stop();
  // Marked as delivered before the reply runs, so that a dispatch in between does not send the
  // same messages twice; a failed reply takes the mark back.
  for (auto& o : d.outgoing) {
    if (std::find(seqs.begin(), seqs.end(), o.seq) == seqs.end()) continue;
    o.delivered = true;
    o.delivered_at = now;
    o.via = "poll";
  }
  Changed();
  Json body;
  body["messages"] = std::move(list);
  std::string device_id = d.id;
  std::shared_ptr<Waiter> held(std::move(waiter));
  after.push_back([this, held, body, seqs, device_id] {
    if (held->reply(Response::Json(200, body))) return;
    // The poll's connection is gone: the messages wait for the next poll or connection.
    After again;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = devices_.find(device_id);
      if (it == devices_.end()) return;
      // Messages are found again by sequence number, since the queue may have changed while mu_
      // was free. If 7 and 8 were in the lost answer, just those two become undelivered, and the
      // dispatch below offers them to a channel or another waiting poll.
      for (auto& o : it->second->outgoing) {
        if (std::find(seqs.begin(), seqs.end(), o.seq) != seqs.end()) {
          o.delivered = false;
          o.via.clear();
        }
      }
      DispatchLocked(*it->second, again);
    }
    for (auto& f : again) f();
  });
}

// Ends every waiting poll of one device with the same answer, while a dispatch uses up a single
// one. The replies run from the After list, outside mu_.
void Service::FailWaitersLocked(const std::string& device_id, const Response& answer,
                                After& after) {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->second->device_id != device_id) {
      ++it;
      continue;
    }
    if (it->second->timer) it->second->timer->Stop();
    std::shared_ptr<Waiter> held(std::move(it->second));
    it = waiters_.erase(it);
    after.push_back([held, answer] { held->reply(answer); });
  }
}

void Service::SetConfigLocked(Device& d, Json config, After& after, bool notify) {
  // Keys in the order the agent writes and reads them; the service owns "device_id".
  Json c;
  // The config is rebuilt from known keys, so unknown ones are dropped. Optional keys that are
  // null are treated as missing, which gives both forms the same etag.
  c["capabilities"] = config.contains("capabilities") ? config["capabilities"] : Json::array();
  c["device_id"] = d.id;
  c["device_name"] = config.value("device_name", d.name);
  if (config.contains("execute") && !config["execute"].is_null()) c["execute"] = config["execute"];
  c["heartbeat_interval_seconds"] = config.value("heartbeat_interval_seconds", 30);
  for (const char* k : {"onboarding", "record", "sync"}) {
    if (config.contains(k) && !config[k].is_null()) c[k] = config[k];
  }
  // The etag is the first 20 hex digits of the hash of the config's text, in quotes, so an equal
  // config gives an equal etag.
  std::string etag = "\"" + Sha256Hex(c.dump()).substr(0, 20) + "\"";
  d.name = c["device_name"].get<std::string>();
  // An unchanged config causes no save and no message to the device.
  if (etag == d.etag) return;
  d.config = std::move(c);
  d.etag = etag;
  Changed();
  if (!notify) return;
  // The message carries the new etag but not the config itself.
  Json msg;
  msg["type"] = "config.changed";
  msg["etag"] = etag;
  QueueLocked(d, msg.dump(), after);
}

}  // namespace tobrinel::devserver
