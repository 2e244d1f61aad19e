// The admin API (what tests and the demo use to play the user's phone and the operator), the
// claim page behind the pairing QR code, and the release feed with its downloads.
#include <algorithm>

#include "base/timefmt.h"
#include "console.h"
#include "http.h"
#include "records.h"
#include "service.h"
#include "sha256.h"
#include "util.h"

namespace tobrinel::devserver {

namespace {

// Used for a missing item as well as for a path that no route matches, so both look alike to a
// client apart from the word in the message.
Response NotFound(const std::string& what) {
  return Response::Error(404, "not_found", "no such " + what);
}

Response MethodNotAllowed(const Request& req) {
  return Response::Error(405, "method_not_allowed", req.method + " is not allowed on " + req.path);
}

// A validation failure while normalising a document.
struct Invalid {
  // Admin catches Invalid and sends this text to the client as it stands, so it should name the
  // key at fault.
  std::string message;
};

// Helpers that check one key of an object and copy it into `out` in the caller's key order.
class Fields {
 public:
  // Throws for anything but an object, so the other methods can look up keys without checking the
  // type again. `where` is the path put before key names in messages, such as "config.sync".
  Fields(const Json& in, std::string where) : in_(in), where_(std::move(where)) {
    if (!in_.is_object()) throw Invalid{where_ + " must be an object"};
  }
  // A key set to null counts as absent: optional ones are left out of the result and required ones
  // are reported as missing. The test for presence comes first because a const lookup of a missing
  // key is undefined in this JSON library.
  bool Has(const char* k) const { return in_.contains(k) && !in_[k].is_null(); }
  // An optional key that is absent leaves `out` untouched, so the result holds only what the
  // client gave. The other copying methods follow the same pattern.
  void String(Json& out, const char* k, bool required) {
    if (!Has(k)) {
      if (required) throw Invalid{Name(k) + " is required"};
      return;
    }
    if (!in_[k].is_string()) throw Invalid{Name(k) + " must be a string"};
    out[k] = in_[k];
  }
  // Negative numbers pass, as no range is checked. 3.0 is refused, because the parser stores it as
  // a floating-point number.
  void Integer(Json& out, const char* k, bool required) {
    if (!Has(k)) {
      if (required) throw Invalid{Name(k) + " is required"};
      return;
    }
    if (!in_[k].is_number_integer()) throw Invalid{Name(k) + " must be a whole number"};
    out[k] = in_[k];
  }
  // An empty list passes and is copied, which keeps "no entries" apart from "not given".
  void Strings(Json& out, const char* k, bool required) {
    if (!Has(k)) {
      if (required) throw Invalid{Name(k) + " is required"};
      return;
    }
    const Json& v = in_[k];
    if (!v.is_array() ||
        !std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_string(); })) {
      throw Invalid{Name(k) + " must be a list of strings"};
    }
    out[k] = v;
  }
  // A valid time is kept in the client's own spelling; only the word "now" is replaced, by the
  // time the caller passes in.
  void Time(Json& out, const char* k, bool required, tobrinel::Time now) {
    if (!Has(k)) {
      if (required) throw Invalid{Name(k) + " is required"};
      return;
    }
    // "now" saves a person at a terminal from typing the current time.
    if (in_[k] == "now") {
      out[k] = FormatRFC3339(now);
      return;
    }
    // The type test has to come first: asking a number for its string would throw the JSON
    // library's own exception instead of Invalid.
    if (!in_[k].is_string() || !ParseRFC3339(in_[k].get<std::string>())) {
      throw Invalid{Name(k) + " must be an RFC 3339 time"};
    }
    out[k] = in_[k];
  }
  // Call this only after Has returned true for the key, since a const lookup does not create a
  // missing one.
  const Json& Get(const char* k) const { return in_[k]; }
  std::string Name(const char* k) const { return "\"" + where_ + "." + k + "\""; }
  // Refuses a misspelt key instead of silently ignoring it. It looks at the names alone, so an
  // unknown key fails even when its value is null.
  void OnlyKeys(std::initializer_list<const char*> keys) const {
    for (const auto& item : in_.items()) {
      // A named copy: clang 14 lets no lambda capture a structured binding.
      const std::string k = item.key();
      if (std::none_of(keys.begin(), keys.end(), [&](const char* x) { return k == x; })) {
        throw Invalid{"unknown key \"" + where_ + "." + k + "\""};
      }
    }
  }

 private:
  // A reference, not a copy: the document must outlive this object. The nested Fields in
  // NormalizeConfig each borrow a part of the same document.
  const Json& in_;
  std::string where_;
};

// An empty consent object is refused because the time is required. A consent of null never gets
// here, since the callers ask Has first and leave it out.
Json NormalizeConsent(const Json& in, const std::string& where, Time now) {
  Fields f(in, where);
  f.OnlyKeys({"granted_at", "granted_by"});
  Json out = Json::object();
  f.Time(out, "granted_at", true, now);
  f.String(out, "granted_by", false);
  return out;
}

// The device configuration with every key checked and in the order the agent writes it.
Json NormalizeConfig(const Json& in, Time now) {
  // These two lists are closed: a new capability or onboarding step has to be added here before a
  // config that names it is accepted.
  static const std::set<std::string> kCaps = {"sync", "execute", "record"};
  static const std::set<std::string> kSteps = {"pair",   "test",   "consent",
                                               "deploy", "finish", "record"};
  Fields f(in, "config");
  // `device_id` is allowed here but never copied to `out`, so a config that carries it passes and
  // comes out without it.
  f.OnlyKeys({"capabilities", "device_id", "device_name", "execute", "heartbeat_interval_seconds",
              "onboarding", "record", "sync"});
  Json out = Json::object();
  f.Strings(out, "capabilities", false);
  // Strings has already checked that each entry is a string, so reading it as one cannot throw.
  // Without the key, the loop runs over an empty list.
  for (const auto& c : out.value("capabilities", Json::array())) {
    if (kCaps.count(c.get<std::string>()) == 0) throw Invalid{"unknown capability " + c.dump()};
  }
  f.String(out, "device_name", false);
  // Each section gets its own Fields with a longer path and its own list of keys. A section that
  // was not given stays out of the result, while an empty "execute" stays as an empty object.
  if (f.Has("execute")) {
    Fields e(f.Get("execute"), "config.execute");
    e.OnlyKeys({"app_allowlist", "app_rules", "consent"});
    Json x = Json::object();
    e.Strings(x, "app_allowlist", false);
    if (e.Has("app_rules")) {
      if (!e.Get("app_rules").is_array()) throw Invalid{"\"config.execute.app_rules\" must be a list"};
      x["app_rules"] = Json::array();
      for (const auto& r : e.Get("app_rules")) {
        Fields rf(r, "config.execute.app_rules[]");
        rf.OnlyKeys({"class", "process", "title_pattern"});
        Json rule = Json::object();
        rf.String(rule, "class", false);
        // A rule must name a process; class and title pattern are optional.
        rf.String(rule, "process", true);
        rf.String(rule, "title_pattern", false);
        x["app_rules"].push_back(rule);
      }
    }
    if (e.Has("consent")) x["consent"] = NormalizeConsent(e.Get("consent"), "config.execute.consent", now);
    out["execute"] = x;
  }
  f.Integer(out, "heartbeat_interval_seconds", false);
  if (f.Has("onboarding")) {
    Fields o(f.Get("onboarding"), "config.onboarding");
    o.OnlyKeys({"number", "step", "total", "url"});
    Json x = Json::object();
    o.Integer(x, "number", true);
    o.String(x, "step", true);
    // The step was required and checked as a string one line earlier, so it is present here.
    if (kSteps.count(x["step"].get<std::string>()) == 0) {
      throw Invalid{"unknown onboarding step " + x["step"].dump()};
    }
    o.Integer(x, "total", true);
    o.String(x, "url", true);
    out["onboarding"] = x;
  }
  if (f.Has("record")) {
    Fields r(f.Get("record"), "config.record");
    r.OnlyKeys({"app_allowlist", "consent"});
    Json x = Json::object();
    r.Strings(x, "app_allowlist", false);
    if (r.Has("consent")) x["consent"] = NormalizeConsent(r.Get("consent"), "config.record.consent", now);
    out["record"] = x;
  }
  if (f.Has("sync")) {
    Fields s(f.Get("sync"), "config.sync");
    s.OnlyKeys({"scan_interval_seconds", "scopes"});
    Json x = Json::object();
    s.Integer(x, "scan_interval_seconds", false);
    // Written even when the client gave no scopes, so a sync section of {} comes out as {"scopes":
    // []}.
    x["scopes"] = Json::array();
    if (s.Has("scopes")) {
      if (!s.Get("scopes").is_array()) throw Invalid{"\"config.sync.scopes\" must be a list"};
      std::set<std::string> ids;
      for (const auto& sc : s.Get("scopes")) {
        Fields g(sc, "config.sync.scopes[]");
        g.OnlyKeys({"exclude", "id", "include", "max_file_size", "path"});
        Json scope = Json::object();
        g.Strings(scope, "exclude", false);
        g.String(scope, "id", true);
        g.Strings(scope, "include", false);
        g.Integer(scope, "max_file_size", false);
        g.String(scope, "path", true);
        // insert reports false when the id is already in the set, so a second scope with the same
        // id fails the whole config. The set is new for each call, so ids need to be unique only
        // within one config.
        if (!ids.insert(scope["id"].get<std::string>()).second) {
          throw Invalid{"duplicate scope id " + scope["id"].dump()};
        }
        x["scopes"].push_back(scope);
      }
    }
    out["sync"] = x;
  }
  return out;
}

Json MessageJson(const Delivered& m) {
  return Json{{"seq", m.seq},
              {"type", m.type},
              {"idempotency_key", m.key},
              {"duplicates", m.duplicates},
              {"via", m.via},
              {"received_at", FormatRFC3339(m.received_at)},
              {"last_received_at", FormatRFC3339(m.last_received_at)},
              {"message", m.message}};
}

// The time and way of delivery appear only once the message is delivered; before that the keys are
// missing, not null.
Json OutgoingJson(const Outgoing& o) {
  Json j{{"seq", o.seq}, {"queued_at", FormatRFC3339(o.queued_at)}, {"delivered", o.delivered}};
  if (o.delivered) {
    j["delivered_at"] = FormatRFC3339(o.delivered_at);
    j["via"] = o.via;
  }
  // Parsing without exceptions gives a discarded value for bad JSON. That is an ordinary case
  // here, because the "raw" variant of the messages route queues any text. Such a text is shown as
  // a string under "text" instead of "message".
  Json v = Json::parse(o.text, nullptr, false);
  if (v.is_discarded()) {
    j["text"] = o.text;
  } else {
    j["message"] = v;
  }
  return j;
}


// Codes are compared the way a person types them: any case, with or without the dash.
std::string NormalizeCode(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Dashes and spaces are dropped wherever they stand, so "ab-12 cd" and "AB12CD" both become
    // "AB12CD".
    if (c == '-' || c == ' ') continue;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast.
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

// The caller must hold mu_, because this reads the live device together with the shared uploads_
// and waiters_. Only the uploads and waiters that carry this device's id count.
Json Service::DeviceSummaryLocked(const Device& d) const {
  std::size_t pending = std::count_if(d.outgoing.begin(), d.outgoing.end(),
                                      [](const Outgoing& o) { return !o.delivered; });
  // What a test checks after the device went through crashes: repeats the keys absorbed, and
  // uploads per state (one still in progress once the device is idle was abandoned).
  std::int64_t duplicates = 0;
  for (const auto& msg : d.messages) duplicates += msg.duplicates;
  // The three states start at 0 so that a client finds each of them. A new upload status needs an
  // entry here too: for an unknown one the lookup gives null, and reading null as a number throws.
  Json uploads{{"in_progress", 0}, {"completed", 0}, {"aborted", 0}};
  for (const auto& [id, u] : uploads_) {
    if (u->device_id == d.id) uploads[u->status] = uploads[u->status].get<std::int64_t>() + 1;
  }
  Json j{{"device_id", d.id},
         {"name", d.name},
         {"state", d.state},
         {"pairing_id", d.pairing_id},
         {"created_at", FormatRFC3339(d.created_at)},
         {"connected", d.channel != nullptr},
         {"hello_received", d.channel_hello},
         {"etag", d.etag},
         {"messages", d.messages.size()},
         {"duplicates", duplicates},
         {"heartbeats", d.heartbeat_count},
         {"hellos", d.hellos.size()},
         {"outgoing_pending", pending},
         {"uploads", uploads}};
  // What the device says it is: its latest hello, else what it told when it paired.
  // A hello is the device's own text: only string values count.
  auto said = [&](const char* k) {
    // The search runs anew for each key: if the latest hello has no "platform", or an empty one,
    // the pairing request is asked for that key alone. With neither, the result is an empty
    // string.
    for (const Json* j : {d.hellos.empty() ? nullptr : &d.hellos.back()["message"],
                          &d.pairing_request}) {
      if (j && j->is_object() && j->contains(k) && (*j)[k].is_string() &&
          !(*j)[k].get<std::string>().empty()) {
        return (*j)[k].get<std::string>();
      }
    }
    return std::string();
  };
  j["platform"] = said("platform");
  j["agent_version"] = said("agent_version");
  // How the device is reached now: an open WebSocket, or long polls that keep coming (one held
  // open now, or the last one within the longest wait and a margin), or not at all.
  std::string connection = "offline";
  bool poll_held = std::any_of(waiters_.begin(), waiters_.end(),
                               [&](const auto& w) { return w.second->device_id == d.id; });
  // An open WebSocket wins over polling. Otherwise a held poll counts, or one that is recent
  // enough: with a longest wait of 60 seconds, a last poll up to 90 seconds ago still reads as
  // "polling".
  if (d.channel) {
    connection = "websocket";
  } else if (poll_held ||
             (d.last_poll && clock_.Now() - *d.last_poll <=
                                 std::chrono::seconds(settings_.max_poll_wait_seconds + 30))) {
    connection = "polling";
  }
  // This must come last. A device that was just revoked may have polled seconds ago and would
  // otherwise still read as "polling".
  if (d.state != "active") connection = "offline";
  j["connection"] = connection;
  // Missing values are sent as null instead of being left out, so a client finds the same keys for
  // each device.
  j["last_seen"] = d.last_seen ? Json(FormatRFC3339(*d.last_seen)) : Json(nullptr);
  j["last_poll"] = d.last_poll ? Json(FormatRFC3339(*d.last_poll)) : Json(nullptr);
  j["last_heartbeat"] = d.heartbeats.empty() ? Json(nullptr) : d.heartbeats.back()["message"];
  return j;
}

// Needs mu_ held, as it reads the live record with its parts. The digest and the completion time
// are null until they exist.
Json Service::UploadJsonLocked(const Upload& u) const {
  Json parts = Json::array();
  for (const auto& [n, p] : u.parts) {
    parts.push_back(Json{{"part_number", n},
                         {"etag", p.etag},
                         {"size", p.size},
                         {"sha256", p.sha256},
                         {"uploaded_at", FormatRFC3339(p.uploaded_at)}});
  }
  Json j{{"upload_id", u.id},
         {"device_id", u.device_id},
         {"key", u.key},
         {"idempotency_key", u.idempotency_key},
         {"status", u.status},
         {"size", u.size},
         {"part_size", u.part_size},
         {"part_count", u.part_count},
         {"request", u.request},
         {"parts", parts},
         {"create_requests", u.create_requests},
         {"complete_rejections", u.complete_rejections},
         {"created_at", FormatRFC3339(u.created_at)}};
  // The digest of what actually arrived, to compare with the one the device announced.
  j["sha256"] = u.sha256.empty() ? Json(nullptr) : Json(u.sha256);
  j["completed_at"] = u.completed_at ? Json(FormatRFC3339(*u.completed_at)) : Json(nullptr);
  return j;
}

// Turns a pairing into a device. The caller must hold mu_ and must already have checked that the
// pairing is pending and has not expired, because nothing here checks it again. Both the admin
// route and the pairing page come through here.
Response Service::ClaimLocked(Pairing& p, const std::string& device_name) {
  Time now = clock_.Now();
  auto d = std::make_unique<Device>();
  d->id = NewID("dev_");
  d->token = NewSecret();
  d->pairing_id = p.id;
  d->pairing_request = p.request;
  d->created_at = now;
  // Without a name from the claimer the device is called by the hostname it sent when pairing, or
  // has an empty name if it sent none.
  d->name = device_name.empty() ? p.request.value("hostname", "") : device_name;
  d->setup = Json{{"folders", Json::array()}, {"programs", Json::array()}};
  // Until the user decides otherwise the device gets what it offers, without any consent.
  Json config{{"capabilities", p.request.value("capabilities", Json::array())},
              {"device_name", d->name}};
  // A merge patch goes key by key: lists are replaced whole and null removes a key. If a device
  // offers "sync" and "execute" and the claim config says {"capabilities": ["sync"]}, it ends with
  // "sync" alone.
  if (!settings_.claim_config.empty()) {
    // Checked when it was set; the time stamps ("now") are taken at the claim.
    config.merge_patch(settings_.claim_config);
    config.erase("device_id");
    config = NormalizeConfig(config, now);
  }
  // SetConfigLocked wants a list for work to be done after the lock is released. The device is not
  // in devices_ yet, and whatever lands in this list is dropped with it.
  After unused;
  SetConfigLocked(*d, config, unused, false);
  p.status = "claimed";
  p.device_id = d->id;
  p.claimed_at = now;
  // The token leads to the device id, not to the device itself, so the device is found through
  // both maps.
  tokens_[d->token] = d->id;
  Json out{{"device_id", d->id}, {"pairing_id", p.id}, {"name", d->name}};
  log_.Info("pairing claimed", {{"pairing_id", p.id}, {"device_id", d->id}});
  // std::move is only a cast, so `d->id` can still be read as the key here. After the assignment
  // `d` is empty, which is why the token entry, the answer and the log line come before it.
  devices_[d->id] = std::move(d);
  Changed();
  return Response::Json(200, out);
}

// Picks the route from the second path segment and the number of segments. The whole choice runs
// under mu_, so each request sees and leaves a consistent state. Early returns are refusals that
// have queued no work of their own. A route that succeeds sets `r` and runs on to the end, where
// the collected callbacks are called without the lock.
Response Service::Admin(const Request& req, const std::vector<std::string>& seg) {
  const std::string& m = req.method;
  std::size_t n = seg.size();
  const std::string what = n > 1 ? seg[1] : "";
  // Parsed once for the routes that need an object; each of them checks for failure itself. The
  // feed, release and download routes read the raw body instead, so a body that is no object does
  // not hurt them.
  auto body = ParseObject(req.body);
  // Callbacks are gathered here under the lock and called after the block has released it. Called
  // earlier, one that locks mu_ itself would deadlock, as a std::mutex cannot be taken twice by
  // one thread.
  After after;
  Response r;
  {
    std::lock_guard<std::mutex> l(mu_);
    try {
      if (n == 1) {
        if (m != "GET") return MethodNotAllowed(req);
        Json devices = Json::array();
        for (const auto& [id, d] : devices_) devices.push_back(DeviceSummaryLocked(*d));
        Json pairings = Json::array();
        // This is the stored status, so an overdue pairing reads as "pending" here. The pairings
        // route works out "expired" from the time.
        for (const auto& [id, p] : pairings_) {
          pairings.push_back(Json{{"pairing_id", p->id}, {"code", p->code}, {"status", p->status}});
        }
        r = Response::Json(200, Json{{"base_url", base_url_},
                                     {"devices", devices},
                                     {"pairings", pairings}});
      } else if (what == "settings" && n == 2) {
        // PUT and PATCH do the same: only the keys in the body change, and the others keep their
        // values.
        if (m == "PUT" || m == "PATCH") {
          if (!body) return BadRequest("body must be a JSON object");
          // Changes go into a copy, which replaces the live settings only after each key has
          // passed. One bad key therefore leaves all the settings as they were.
          Settings s = settings_;
          // Leaves the field alone when its key is absent. The value is compared as long long and
          // then cast to the field's own type. A "part_size" of 0 fails with a message ending in
          // ">= 1".
          auto num = [&](const char* k, auto* field, long long min) {
            if (!body->contains(k)) return;
            const Json& v = (*body)[k];
            if (!v.is_number_integer() || v.get<long long>() < min) {
              throw Invalid{std::string("\"") + k + "\" must be a whole number >= " +
                            std::to_string(min)};
            }
            *field = static_cast<std::remove_pointer_t<decltype(field)>>(v.get<long long>());
          };
          // Unknown names are refused before any value is looked at.
          for (const auto& [k, v] : body->items()) {
            static const std::set<std::string> kKeys = {
                "pairing_ttl_seconds", "poll_interval_seconds", "presign_ttl_seconds", "part_size",
                "max_poll_wait_seconds", "pairing_starts_per_minute", "auto_claim",
                "claim_config"};
            if (kKeys.count(k) == 0) throw Invalid{"unknown setting \"" + k + "\""};
          }
          // The lifetimes and the part size must be at least 1, while the poll interval, the
          // longest wait and the number of pairing starts may be 0.
          num("pairing_ttl_seconds", &s.pairing_ttl_seconds, 1);
          num("poll_interval_seconds", &s.poll_interval_seconds, 0);
          num("presign_ttl_seconds", &s.presign_ttl_seconds, 1);
          num("part_size", &s.part_size, 1);
          num("max_poll_wait_seconds", &s.max_poll_wait_seconds, 0);
          num("pairing_starts_per_minute", &s.pairing_starts_per_minute, 0);
          if (body->contains("auto_claim")) {
            if (!(*body)["auto_claim"].is_boolean()) throw Invalid{"\"auto_claim\" must be true or false"};
            s.auto_claim = (*body)["auto_claim"].get<bool>();
          }
          if (body->contains("claim_config")) {
            const Json& cc = (*body)["claim_config"];
            if (!cc.is_object()) throw Invalid{"\"claim_config\" must be a JSON object"};
            // Refused now rather than at every claim: the same check a PATCH gets.
            (void)NormalizeConfig(cc, clock_.Now());
            // The config is stored as given, not in its checked form. That keeps "now" as a word
            // until a device is claimed, and keeps the nulls that remove keys when the config is
            // merged.
            s.claim_config = cc;
          }
          settings_ = s;
          Changed();
        } else if (m != "GET") {
          return MethodNotAllowed(req);
        }
        // GET and a successful change share this answer, so a client sees the full settings after
        // its change.
        r = Response::Json(200, Json{{"pairing_ttl_seconds", settings_.pairing_ttl_seconds},
                                     {"poll_interval_seconds", settings_.poll_interval_seconds},
                                     {"presign_ttl_seconds", settings_.presign_ttl_seconds},
                                     {"part_size", settings_.part_size},
                                     {"max_poll_wait_seconds", settings_.max_poll_wait_seconds},
                                     {"pairing_starts_per_minute",
                                      settings_.pairing_starts_per_minute},
                                     {"auto_claim", settings_.auto_claim},
                                     {"claim_config", settings_.claim_config}});
      } else if (what == "faults" && n == 2) {
        if (m == "PUT") {
          if (!body) return BadRequest("body must be a JSON object");
          // Starts from the defaults, so unlike the settings a PUT replaces the whole set: a fault
          // left out of the body is switched off, and {} clears them all.
          Faults f;
          for (const auto& [k, v] : body->items()) {
            if (k == "refuse_websocket") {
              if (!v.is_boolean()) throw Invalid{"\"refuse_websocket\" must be true or false"};
              f.refuse_websocket = v.get<bool>();
            } else if (k == "drop_after_seconds") {
              if (!v.is_number_integer() || v.get<int>() < 0) {
                throw Invalid{"\"drop_after_seconds\" must be a whole number >= 0"};
              }
              f.drop_after_seconds = v.get<int>();
            } else if (k == "errors") {
              if (!v.is_array()) throw Invalid{"\"errors\" must be a list"};
              for (const auto& e : v) {
                ErrorFault ef;
                if (!e.is_object() || !e.contains("operation") || !e["operation"].is_string()) {
                  throw Invalid{"every error needs an \"operation\""};
                }
                ef.operation = e["operation"].get<std::string>();
                // Only the operation is required. {"operation": "x"} alone becomes status 503,
                // count 0, after false and code "injected_fault".
                ef.status = e.value("status", 503);
                ef.count = e.value("count", 0);
                ef.after = e.value("after", false);
                ef.code = e.value("code", std::string("injected_fault"));
                if (ef.code.empty()) throw Invalid{"\"code\" must not be empty"};
                // Both ends are allowed, so 400 and 599 pass while 399 and 600 fail.
                if (ef.status < 400 || ef.status > 599) throw Invalid{"\"status\" must be 400..599"};
                if (ef.count < 0) throw Invalid{"\"count\" must be >= 0"};
                f.errors.push_back(ef);
              }
            } else if (k == "delays") {
              if (!v.is_array()) throw Invalid{"\"delays\" must be a list"};
              for (const auto& e : v) {
                if (!e.is_object() || !e.contains("operation") || !e["operation"].is_string() ||
                    !e.contains("seconds") || !e["seconds"].is_number() ||
                    e["seconds"].get<double>() < 0) {
                  throw Invalid{"every delay needs an \"operation\" and \"seconds\" >= 0"};
                }
                // Seconds may be a fraction, so a delay of 0.5 is possible.
                f.delays.push_back(DelayFault{e["operation"].get<std::string>(),
                                              e["seconds"].get<double>()});
              }
            } else {
              throw Invalid{"unknown fault \"" + k + "\""};
            }
          }
          faults_ = f;
          // Tested first because calling an empty function object would throw. It is only queued
          // here and runs once the lock is gone.
          if (on_faults_changed_) after.push_back(on_faults_changed_);
        } else if (m == "DELETE") {
          faults_ = Faults();
          if (on_faults_changed_) after.push_back(on_faults_changed_);
        } else if (m != "GET") {
          return MethodNotAllowed(req);
        }
        Json errors = Json::array();
        for (const auto& e : faults_.errors) {
          errors.push_back(Json{{"operation", e.operation},
                                {"status", e.status},
                                {"count", e.count},
                                {"after", e.after},
                                {"code", e.code}});
        }
        Json delays = Json::array();
        for (const auto& d : faults_.delays) {
          delays.push_back(Json{{"operation", d.operation}, {"seconds", d.seconds}});
        }
        r = Response::Json(200, Json{{"refuse_websocket", faults_.refuse_websocket},
                                     {"errors", errors},
                                     {"delays", delays},
                                     {"drop_after_seconds", faults_.drop_after_seconds}});
      } else if (what == "faults" && n == 3 && seg[2] == "expire-presigned") {
        if (m != "POST") return MethodNotAllowed(req);
        // Every URL handed out until now stops working; fresh ones work again.
        ++presign_epoch_;
        Changed();
        r = Response::Json(200, Json{{"epoch", presign_epoch_}});
      } else if (what == "pairings" && n == 2) {
        if (m != "GET") return MethodNotAllowed(req);
        Json list = Json::array();
        Time now = clock_.Now();
        for (const auto& [id, p] : pairings_) {
          // Expiry is worked out when asked and is not stored. A pairing has expired from the
          // exact moment of expires_at on, the same comparison the claim uses, and one that was
          // claimed stays "claimed" however late it is.
          std::string status = p->status == "pending" && now >= p->expires_at ? "expired" : p->status;
          list.push_back(Json{{"pairing_id", p->id},
                              {"code", p->code},
                              {"status", status},
                              {"device_id", p->device_id},
                              {"created_at", FormatRFC3339(p->created_at)},
                              {"expires_at", FormatRFC3339(p->expires_at)},
                              {"request", p->request}});
        }
        r = Response::Json(200, Json{{"pairings", list}});
      } else if (what == "pairings" && n == 3 && seg[2] == "claim") {
        if (m != "POST") return MethodNotAllowed(req);
        if (!body || !body->contains("code") || !(*body)["code"].is_string()) {
          return BadRequest("body must be {\"code\": \"...\"}");
        }
        // The typed code and the stored ones go through the same normalising, so case, spaces and
        // dashes make no difference.
        std::string code = NormalizeCode((*body)["code"].get<std::string>());
        Pairing* found = nullptr;
        for (auto& [id, p] : pairings_) {
          if (NormalizeCode(p->code) == code) found = p.get();
        }
        if (!found) return Response::Error(404, "not_found", "no pairing has this code");
        // Asked before the expiry, so a pairing that is both claimed and overdue is reported as
        // already claimed.
        if (found->status != "pending") {
          return Response::Error(409, "already_claimed", "this pairing is already claimed");
        }
        if (clock_.Now() >= found->expires_at) {
          return Response::Error(410, "pairing_expired", "this pairing code has expired");
        }
        // The lock has been held since the checks above, so no other request can claim the same
        // pairing in between.
        r = ClaimLocked(*found, body->value("device_name", ""));
      } else if (what == "devices" && n == 2) {
        if (m != "GET") return MethodNotAllowed(req);
        Json list = Json::array();
        for (const auto& [id, d] : devices_) list.push_back(DeviceSummaryLocked(*d));
        r = Response::Json(200, Json{{"devices", list}});
      } else if (what == "devices" && n >= 3) {
        // Refusals from AdminDevice come back through `r` as well, so the end of this method is
        // reached and the work it queued is run.
        r = AdminDevice(req, seg);
      } else if (what == "uploads" && n >= 3) {
        auto it = uploads_.find(seg[2]);
        if (it == uploads_.end()) return NotFound("upload");
        if (m != "GET") return MethodNotAllowed(req);
        if (n == 3) {
          r = Response::Json(200, UploadJsonLocked(*it->second));
        } else if (n == 4 && seg[3] == "content") {
          // The status is tested first, so the blob is looked up only for a completed upload. A
          // completed upload whose blob is gone gets the same 409.
          if (it->second->status != "completed" || !BlobAnswerLocked(it->second->sha256, r)) {
            return Response::Error(409, "not_completed", "the upload is not complete");
          }
          r.status = 200;
          // Screenshots are shown by the console as they are; anything else a device uploaded
          // is only ever a download, never a page of this origin.
          const Json& uploaded = it->second->request;
          std::string type = uploaded.is_object() && uploaded.contains("content_type") &&
                                     uploaded["content_type"].is_string()
                                 ? uploaded["content_type"].get<std::string>()
                                 : std::string();
          // Only these two exact types keep their name. The type is the device's own claim, so
          // "image/svg+xml", which can hold script, becomes a plain download in a sandbox.
          if (type != "image/png" && type != "image/jpeg") {
            type = "application/octet-stream";
            r.SetHeader("Content-Disposition", "attachment");
            r.SetHeader("Content-Security-Policy", "sandbox");
          }
          r.SetHeader("Content-Type", type);
          // Stops the browser from guessing another type from the bytes, for instance HTML in a
          // file announced as a PNG.
          r.SetHeader("X-Content-Type-Options", "nosniff");
        } else {
          return NotFound("endpoint");
        }
      } else if (what == "feed" && n == 3) {
        const std::string& channel = seg[2];
        if (m == "PUT") {
          // Any JSON value is taken, even a list or a number, which is why this does not use the
          // object parsed above.
          Json feed = Json::parse(req.body, nullptr, false);
          if (feed.is_discarded()) return BadRequest("body must be JSON");
          // Stored as given: a broken feed is exactly what some tests want to serve.
          feeds_[channel] = feed;
          Changed();
          r = Response::Json(200, feed);
        } else if (m == "DELETE") {
          feeds_.erase(channel);
          Changed();
          r = Response::Empty(204);
        } else if (m == "GET") {
          auto it = feeds_.find(channel);
          if (it == feeds_.end()) return NotFound("feed");
          r = Response::Json(200, it->second);
        } else {
          return MethodNotAllowed(req);
        }
      } else if (what == "releases" && n == 4) {
        if (m != "PUT") return MethodNotAllowed(req);
        std::string version = seg[3];
        // A leading "v" is dropped for the file name only. "v1.2.3" gives TobrinelSetup-1.2.3.exe,
        // while the feed keeps "v1.2.3" as its version.
        std::string bare = !version.empty() && version[0] == 'v' ? version.substr(1) : version;
        if (!IsSafeName(bare)) return BadRequest("the version may hold only [A-Za-z0-9.+-]");
        if (req.body.empty()) return BadRequest("the body must be the installer");
        std::string name = "TobrinelSetup-" + bare + ".exe";
        // Blobs are stored under their digest, and downloads_ leads from the file name to it.
        // Putting the same version again points the name at the new bytes.
        std::string sha = Sha256Hex(req.body);
        StoreBlobLocked(sha, std::make_shared<const std::string>(req.body));
        downloads_[name] = sha;
        // A path-only URL resolves against whatever address the agent used for the feed.
        Json feed{{"version", version},
                  {"url", "/downloads/" + name},
                  {"sha256", sha},
                  {"size", req.body.size()},
                  {"released_at", FormatRFC3339(clock_.Now())}};
        // Replaces whatever feed the channel had, including one that was put there by hand.
        feeds_[seg[2]] = feed;
        Changed();
        r = Response::Json(200, feed);
      } else if (what == "downloads" && n == 3) {
        // Differs from a release in that no feed is written and an empty file is allowed.
        if (m != "PUT") return MethodNotAllowed(req);
        if (!IsSafeName(seg[2])) return BadRequest("file names may hold only [A-Za-z0-9._+-]");
        std::string sha = Sha256Hex(req.body);
        StoreBlobLocked(sha, std::make_shared<const std::string>(req.body));
        downloads_[seg[2]] = sha;
        Changed();
        r = Response::Json(200, Json{{"url", "/downloads/" + seg[2]},
                                     {"sha256", sha},
                                     {"size", req.body.size()}});
      } else if (what == "reset" && n == 2) {
        if (m != "POST") return MethodNotAllowed(req);
        // Channels and held polls have to be ended before the maps are cleared, because both need
        // the devices and their ids. 1001 is the WebSocket close code for an endpoint that is
        // going away.
        for (auto& [id, d] : devices_) {
          CloseChannelsLocked(*d, 1001, "server reset");
          FailWaitersLocked(id, Response::Error(401, "unauthorized", "unknown token"), after);
        }
        // Clears pairings, devices, uploads, feeds, files and faults. The settings and the counter
        // for handed-out URLs are kept, so a test that changed the settings has to put them back
        // itself.
        pairings_.clear();
        devices_.clear();
        tokens_.clear();
        uploads_.clear();
        upload_by_key_.clear();
        feeds_.clear();
        downloads_.clear();
        blobs_.clear();
        pairing_starts_.clear();
        faults_ = Faults();
        if (on_faults_changed_) after.push_back(on_faults_changed_);
        Changed();
        r = Response::Empty(204);
      } else {
        return NotFound("endpoint");
      }
    } catch (const Invalid& e) {
      // Reached from any route, AdminDevice included. The routes check the body before they store
      // anything, so a refused one leaves the state as it was.
      return BadRequest(e.message);
    }
    // AdminDevice leaves its work for later in this shared list. It is taken over while the lock
    // is still held, and emptied so that no entry runs twice.
    after.insert(after.end(), pending_after_.begin(), pending_after_.end());
    pending_after_.clear();
  }
  for (auto& f : after) f();
  return r;
}

// Runs inside Admin with mu_ already held and must not lock it again. The third segment is the
// device id and the fourth, if there is one, the part asked for. Work that has to wait for the
// lock to be released goes into pending_after_, which Admin empties and runs.
Response Service::AdminDevice(const Request& req, const std::vector<std::string>& seg) {
  const std::string& m = req.method;
  auto it = devices_.find(seg[2]);
  if (it == devices_.end()) return NotFound("device");
  Device& d = *it->second;
  std::string sub = seg.size() > 3 ? seg[3] : "";
  if (seg.size() > 4) return NotFound("endpoint");
  auto type_filter = req.Query("type");
  if (sub.empty()) {
    if (m != "GET") return MethodNotAllowed(req);
    Json j = DeviceSummaryLocked(d);
    j["config"] = d.config;
    j["setup"] = d.setup;
    j["pairing_request"] = d.pairing_request;
    return Response::Json(200, j);
  }
  if (sub == "config") {
    if (m == "PUT" || m == "PATCH") {
      Json in = Json::parse(req.body, nullptr, false);
      if (in.is_discarded() || !in.is_object()) return BadRequest("body must be a JSON object");
      // PATCH merges the body into the current config, so {"record": null} removes that section
      // and leaves the rest. PUT starts from the body alone. Either way the whole result is
      // checked, not just what changed.
      Json merged = d.config;
      if (m == "PATCH") {
        merged.merge_patch(in);
      } else {
        merged = in;
      }
      merged.erase("device_id");
      // The check runs before SetConfigLocked is entered, so a config that fails it leaves the old
      // one in force.
      SetConfigLocked(d, NormalizeConfig(merged, clock_.Now()), pending_after_);
    } else if (m != "GET") {
      return MethodNotAllowed(req);
    }
    // Read after the change, so the answer carries the new config and its etag.
    return Response::Json(200, Json{{"etag", d.etag}, {"config", d.config}});
  }
  if (sub == "setup") {
    if (m == "PUT") {
      // The user changed it in the app: the same rules as for the device.
      auto body = ParseObject(req.body);
      if (!body) return BadRequest("body must be a JSON object");
      std::string problem;
      // On failure the result is empty and `problem` holds the text for the client.
      auto setup = NormalizeSetup(*body, &problem);
      if (!setup) return BadRequest(problem);
      (*setup)["updated_at"] = FormatRFC3339(clock_.Now());
      // The time was written after the check, so it replaces one the client may have sent. The
      // stored setup is swapped only at this point.
      d.setup = std::move(*setup);
      Changed();
    } else if (m != "GET") {
      return MethodNotAllowed(req);
    }
    return Response::Json(200, d.setup);
  }
  if (sub == "messages") {
    if (m == "POST") {
      std::string text;
      // The presence of "raw" is enough; its value does not matter.
      if (req.Query("raw")) {
        // Sent exactly as given, to see what the agent makes of texts it cannot use.
        text = req.body;
      } else {
        Json msg = Json::parse(req.body, nullptr, false);
        if (msg.is_discarded() || !msg.is_object() || !msg.contains("type") ||
            !msg["type"].is_string()) {
          return BadRequest("body must be a message: a JSON object with a string \"type\"");
        }
        // The message is written out again from its parsed form, so spacing may differ from what
        // was posted.
        text = msg.dump();
      }
      if (d.state != "active") return Response::Error(409, "device_inactive", "device is " + d.state);
      QueueLocked(d, text, pending_after_);
      // The new message is the last in the list, and the held lock keeps others from adding one in
      // between. `delivered` tells whether it has gone out already; if not it waits, hence the
      // 202.
      const Outgoing& o = d.outgoing.back();
      return Response::Json(202, Json{{"seq", o.seq}, {"delivered", o.delivered}});
    }
    if (m != "GET") return MethodNotAllowed(req);
    Json list = Json::array();
    for (const auto& msg : d.messages) {
      if (type_filter && msg.type != *type_filter) continue;
      list.push_back(MessageJson(msg));
    }
    return Response::Json(200, Json{{"messages", list}});
  }
  // The parts below know only GET and POST, and each narrows that further. Because this comes
  // before the name is looked at, a PUT to an unknown part gets 405 and not 404.
  if (m != "GET" && m != "POST") return MethodNotAllowed(req);
  if (sub == "frames" || sub == "drop") {
    // Straight onto the open WebSocket, bypassing the message queue: what a broken service or
    // network does to the agent.
    if (m != "POST") return MethodNotAllowed(req);
    if (!d.channel) return Response::Error(409, "no_channel", "the device has no open WebSocket");
    if (sub == "drop") {
      d.channel->Abort();
      return Response::Empty(204);
    }
    // Without a kind the body goes out as a text frame.
    std::string kind = req.Query("kind").value_or("text");
    ChannelSink::Frame f = ChannelSink::Frame::kText;
    if (kind == "binary") {
      f = ChannelSink::Frame::kBinary;
    } else if (kind == "half") {
      f = ChannelSink::Frame::kHalf;
    } else if (kind != "text") {
      return BadRequest("\"kind\" must be text, binary or half");
    }
    // A channel can still be set while its socket is closing; then the frame is refused and the
    // client gets the same error code as for no channel.
    if (!d.channel->SendFrame(req.body, f)) {
      return Response::Error(409, "no_channel", "the device's WebSocket is closing");
    }
    return Response::Empty(202);
  }
  if (sub == "revoke" || sub == "restore") {
    if (m != "POST") return MethodNotAllowed(req);
    // Removal is final: such a device can be neither revoked nor restored.
    if (d.state == "unregistered") {
      return Response::Error(409, "device_inactive", "the device was removed");
    }
    if (sub == "revoke") {
      d.state = "revoked";
      // 1008 is the WebSocket close code for a policy violation. Held polls have to be answered as
      // well, since a device that polls has no channel to close. Those answers go out after the
      // lock is released.
      CloseChannelsLocked(d, 1008, "device revoked");
      FailWaitersLocked(d.id,
                        Response::Error(401, "device_revoked", "this device has been revoked"),
                        pending_after_);
    } else {
      // Only the state comes back. No channel or held poll is revived, so the device has to
      // connect again by itself.
      d.state = "active";
    }
    Changed();
    return Response::Json(200, DeviceSummaryLocked(d));
  }
  // What follows only reads, so the remaining POSTs are turned away here, those to unknown parts
  // included.
  if (m != "GET") return MethodNotAllowed(req);
  if (sub == "outgoing") {
    Json list = Json::array();
    for (const auto& o : d.outgoing) list.push_back(OutgoingJson(o));
    return Response::Json(200, Json{{"messages", list}});
  }
  if (sub == "heartbeats") {
    Json list(d.heartbeats);
    // The count comes from a counter of its own, not from the length of the list.
    return Response::Json(200, Json{{"count", d.heartbeat_count}, {"heartbeats", list}});
  }
  if (sub == "hellos") return Response::Json(200, Json{{"hellos", Json(d.hellos)}});
  if (sub == "uploads") {
    Json list = Json::array();
    for (const auto& [id, u] : uploads_) {
      if (u->device_id == d.id) list.push_back(UploadJsonLocked(*u));
    }
    return Response::Json(200, Json{{"uploads", list}});
  }
  return NotFound("endpoint");
}

// Takes mu_ itself, unlike the admin methods, so it must not be called with the lock held. The
// feed goes out exactly as it was stored.
Response Service::Feed(const std::string& channel) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = feeds_.find(channel);
  if (it == feeds_.end()) return Response::Error(404, "not_found", "no release on this channel");
  return Response::Json(200, it->second);
}

// The name is only a key into downloads_ and is never made into a file path, so a name that was
// not registered simply finds nothing.
Response Service::Download(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = downloads_.find(name);
  Response r;
  // The order matters: the digest may be read only when the name was found.
  if (it == downloads_.end() || !BlobAnswerLocked(it->second, r)) {
    return Response::Error(404, "not_found", "no such file");
  }
  r.SetHeader("Content-Type", "application/octet-stream");
  return r;
}

// GET only shows a form and changes nothing; the claim needs the POST behind the button. Opening
// the link, or a preview of it, therefore does not pair a device.
Response Service::PairPage(const Request& req) {
  // Puts `body` into the page as it is, so callers must escape whatever comes from the request.
  auto html = [](int status, const std::string& body) {
    Response r;
    r.status = status;
    r.SetHeader("Content-Type", "text/html; charset=utf-8");
    r.body = "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\">"
             "<meta name=\"viewport\" content=\"width=device-width\">"
             "<title>Tobrinel – Gerät koppeln</title></head><body>" +
             body + "</body></html>";
    return r;
  };
  std::string code = req.Query("code").value_or("");
  if (req.method == "GET") {
    // The code comes from the address and lands both in the text and in an attribute, so it is
    // escaped in both places.
    return html(200, "<h1>Gerät koppeln</h1><p>Code: <b>" + MarkupEscape(code) +
                         "</b></p><form method=\"post\" action=\"/pair\">"
                         "<input type=\"hidden\" name=\"code\" value=\"" +
                         MarkupEscape(code) +
                         "\"><button type=\"submit\">Gerät koppeln</button></form>");
  }
  if (req.method != "POST") return MethodNotAllowed(req);
  // This page asks for no token. On a server that has one, claiming here would go round it, so the
  // page refuses and leaves claiming to the admin API.
  if (!opts_.admin_token.empty()) {
    return html(403, "<p>Koppeln ist hier nur über die Admin-Schnittstelle möglich.</p>");
  }
  // The form posts "code=..." as application/x-www-form-urlencoded.
  Request form;
  // A form body has the same format as a query string, so it is put in that place of an empty
  // request to reuse the parser. If the form holds no code, the one from the address is used.
  form.query = req.body;
  code = form.Query("code").value_or(code);
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [id, p] : pairings_) {
    if (NormalizeCode(p->code) != NormalizeCode(code)) continue;
    // The same order of checks as in the admin route: claimed first, then expired.
    if (p->status != "pending") return html(409, "<p>Dieses Gerät ist bereits gekoppelt.</p>");
    if (clock_.Now() >= p->expires_at) {
      return html(410, "<p>Der Code ist abgelaufen. Bitte einen neuen Code anfordern.</p>");
    }
    // The JSON answer is dropped in favour of the page. The empty name makes the device take its
    // hostname.
    ClaimLocked(*p, "");
    return html(200, "<h1>Gekoppelt</h1><p>Das Gerät ist jetzt mit Ihrem Konto verbunden.</p>");
  }
  return html(404, "<p>Unbekannter Code.</p>");
}

// ---- the console ----

std::optional<Response> Service::AdminRefusal(const Request& req) const {
  // An empty result means the request may go on. The origin is judged first, then the token if one
  // is set, and the host name alone only when there is none.
  const std::string host = req.Header("host");
  const std::string origin = req.Header("origin");
  std::vector<std::string> hosts;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied under the lock so that the comparisons below run without it.
    hosts = console_hosts_;
  }
  // A browser names the page a request comes from. Only the console's own page may use the
  // admin API: a page of another site (or of another port on this machine) may not, whatever
  // it sends along.
  if (!origin.empty() && !(SameOrigin(origin, host) && HostAllowed(host, hosts))) {
    // Both conditions are needed. A foreign name that points to this machine gives an origin that
    // matches its own Host header, so that match proves nothing unless the host is also one of
    // ours.
    return Response::Error(403, "forbidden_origin", "the admin API answers only its own console");
  }
  const std::string& token = opts_.admin_token;
  if (!token.empty()) {
    // The bearer token counts under any host name, because the caller has to know it and a browser
    // does not add it by itself as it does a cookie.
    if (SameSecret(req.Bearer(), token)) return std::nullopt;
    // The console's cookie; only under a name of this server (a rebound name is another site).
    if (HostAllowed(host, hosts)) {
      // A browser may send several cookies of one name, and one right value is enough.
      for (const auto& v : CookieValues(req.Header("cookie"), kAdminCookie)) {
        if (SameSecret(v, token)) return std::nullopt;
      }
    }
    // With a token set, a request without it ends here and never reaches the rule for servers that
    // have none.
    return Response::Error(401, "unauthorized", "the admin API needs the admin token");
  }
  // Without a token the admin API trusts loopback. A name that is not ours in the Host header
  // is a page of another site whose name was made to point here: refused. Clients that send no
  // Host at all are no browsers.
  if (!host.empty() && !HostAllowed(host, hosts)) {
    return Response::Error(403, "forbidden_host", "the admin API answers only under its own name");
  }
  return std::nullopt;
}

std::optional<Response> Service::CheckConsoleUpgrade(const Request& req) {
  std::optional<Response> refusal = AdminRefusal(req);
  // The date is added to a refusal only, since an allowed upgrade has no answer here to carry it.
  if (refusal) refusal->SetHeader("Date", FormatHTTPDate(clock_.Now()));
  return refusal;
}

// Hands out the console's own files. They need no token, because the data comes from the admin
// API, which asks for it. The method and the host name are checked before anything else.
Response Service::Console(const Request& req, const std::vector<std::string>& seg) {
  auto text = [](int status, const std::string& body) {
    Response r;
    r.status = status;
    r.SetHeader("Content-Type", "text/plain; charset=utf-8");
    r.body = body;
    return r;
  };
  if (req.method != "GET") return MethodNotAllowed(req);
  const std::string host = req.Header("host");
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!HostAllowed(host, console_hosts_)) {
      return text(403, "The console answers only under this server's own name.\n");
    }
  }
  const std::string& token = opts_.admin_token;
  // The token is looked for only at the root address; on other paths the parameter has no effect.
  if (auto offered = req.Query("admin_token"); offered && seg.empty()) {
    // The token travels once in the address and is then kept in a cookie that no script can
    // read and no other site can send; the address loses it at once.
    if (token.empty() || !SameSecret(*offered, token)) {
      // The test for an empty token matters: without one configured, an empty parameter would
      // equal it and be accepted.
      return text(401, "Wrong admin token.\n");
    }
    // 303 makes the browser fetch "/" with a plain GET, without the token in its address.
    Response r = Response::Empty(303);
    r.SetHeader("Location", "/");
    // With no expiry set, the cookie lasts only for the browser session.
    r.SetHeader("Set-Cookie", std::string(kAdminCookie) + "=" + token +
                                  "; Path=/; HttpOnly; SameSite=Strict");
    // This answer carries the token in a header, so it must not be kept in a cache.
    r.SetHeader("Cache-Control", "no-store");
    r.SetHeader("Referrer-Policy", "no-referrer");
    return r;
  }
  std::string path;
  // The first segment is skipped, so three segments ending in "a" and "b" give "/a/b". The root
  // and a lone first segment both leave the path empty.
  for (std::size_t i = 1; i < seg.size(); ++i) path += "/" + seg[i];
  const ConsoleAsset* a = FindConsoleAsset(path);
  if (!a) return NotFound("console file");
  Response r;
  r.SetHeader("Content-Type", std::string(a->type));
  r.SetHeader("Cache-Control", "no-store");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  // Other pages cannot show the console in a frame and lead a user to click in it.
  r.SetHeader("X-Frame-Options", "DENY");
  r.SetHeader("Referrer-Policy", "no-referrer");
  r.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
  // The policy is built from the Host header, which the client sends. This has to stay behind the
  // host check above, so that only one of the server's own names gets into it.
  r.SetHeader("Content-Security-Policy", ConsoleCSP(host));
  r.body = std::string(a->body);
  return r;
}

}  // namespace tobrinel::devserver
