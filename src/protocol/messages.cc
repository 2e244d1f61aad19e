#include "protocol/messages.h"

#include <type_traits>
#include <utility>

#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/json_read.h"
#include "protocol/quote.h"

namespace tobrinel::protocol {

using detail::Fields;
using detail::Json;
using detail::OJson;
using detail::Path;
using detail::PutIf;
using detail::Reader;

bool IsSessionReason(std::string_view reason) {
  return reason == kSessionLocked || reason == kSessionDisconnected || reason == kSessionEnded ||
         reason == kSessionLogoff;
}

std::string_view TypeOf(const Message& m) {
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kType; }, m);
}

// ---- writing ----

namespace {

OJson Start(std::string_view type) {
  OJson j;
  j["type"] = type;
  return j;
}

template <class T>
OJson Array(const std::vector<T>& items) {
  OJson arr = OJson::array();
  for (const auto& item : items) arr.push_back(ToJson(item));
  return arr;
}

}  // namespace

OJson ToJson(const Hello& m) {
  OJson j = Start(m.kType);
  j["device_id"] = m.device_id;
  j["agent_version"] = m.agent_version;
  j["platform"] = m.platform;
  j["capabilities"] = m.capabilities;
  PutIf(j, "config_etag", m.config_etag);
  return j;
}

OJson ToJson(const Heartbeat& m) {
  OJson j = Start(m.kType);
  j["ts"] = FormatRFC3339(m.ts);
  j["status"] = m.status;
  PutIf(j, "run_id", m.run_id);
  return j;
}

OJson ToJson(const RunBatch& m) {
  OJson j = Start(m.kType);
  j["run_id"] = m.run_id;
  j["batch_id"] = m.batch_id;
  PutIf(j, "title", m.title);
  j["actions"] = Array(m.actions);
  return j;
}

OJson ToJson(const StepTarget& m) {
  OJson j = OJson::object();
  PutIf(j, "process", m.process);
  PutIf(j, "title", m.title);
  PutIf(j, "app_version", m.app_version);
  if (m.rect) j["rect"] = *m.rect;
  return j;
}

OJson ToJson(const RunStep& m) {
  OJson j = Start(m.kType);
  j["idempotency_key"] = m.idempotency_key;
  j["run_id"] = m.run_id;
  j["batch_id"] = m.batch_id;
  j["action_id"] = m.action_id;
  j["kind"] = m.kind;
  j["started_at"] = FormatRFC3339(m.started_at);
  j["finished_at"] = FormatRFC3339(m.finished_at);
  j["ok"] = m.ok;
  if (m.skipped) j["skipped"] = true;
  PutIf(j, "error", m.error);
  if (m.text_length) j["text_length"] = *m.text_length;
  if (m.target) j["target"] = ToJson(*m.target);
  return j;
}

OJson ToJson(const RunResult& m) {
  OJson j = Start(m.kType);
  PutIf(j, "idempotency_key", m.idempotency_key);
  j["run_id"] = m.run_id;
  j["batch_id"] = m.batch_id;
  j["results"] = Array(m.results);
  if (m.screenshot) j["screenshot"] = ToJson(*m.screenshot);
  return j;
}

OJson ToJson(const RunState& m) {
  OJson j = Start(m.kType);
  j["idempotency_key"] = m.idempotency_key;
  j["run_id"] = m.run_id;
  j["state"] = m.state;
  j["by"] = m.by;
  j["ts"] = FormatRFC3339(m.ts);
  PutIf(j, "reason", m.reason);
  return j;
}

OJson ToJson(const RunActive& m) {
  OJson j = Start(m.kType);
  j["run_id"] = m.run_id;
  if (m.active) j["active"] = *m.active;
  PutIf(j, "title", m.title);
  return j;
}

OJson ToJson(const RunWaiting& m) {
  OJson j = Start(m.kType);
  j["run_id"] = m.run_id;
  j["waiting"] = m.waiting;
  PutIf(j, "reason", m.reason);
  PutIf(j, "title", m.title);
  return j;
}

OJson ToJson(const RunCancel& m) {
  OJson j = Start(m.kType);
  j["run_id"] = m.run_id;
  PutIf(j, "reason", m.reason);
  return j;
}

OJson ToJson(const ConfigChanged& m) {
  OJson j = Start(m.kType);
  j["etag"] = m.etag;
  return j;
}

OJson ToJson(const Error& m) {
  OJson j = Start(m.kType);
  j["code"] = m.code;
  j["message"] = m.message;
  PutIf(j, "ref", m.ref);
  return j;
}

OJson ToJson(const RecordingStart& m) {
  OJson j = Start(m.kType);
  j["recording_id"] = m.recording_id;
  PutIf(j, "title", m.title);
  if (m.max_duration_seconds != 0) j["max_duration_seconds"] = m.max_duration_seconds;
  return j;
}

OJson ToJson(const RecordingStop& m) {
  OJson j = Start(m.kType);
  j["recording_id"] = m.recording_id;
  return j;
}

OJson ToJson(const RecordingState& m) {
  OJson j = Start(m.kType);
  j["idempotency_key"] = m.idempotency_key;
  j["recording_id"] = m.recording_id;
  j["state"] = m.state;
  j["by"] = m.by;
  j["ts"] = FormatRFC3339(m.ts);
  PutIf(j, "reason", m.reason);
  if (m.last_seq) j["last_seq"] = *m.last_seq;
  return j;
}

OJson ToJson(const RecordedWindow& m) {
  OJson j = OJson::object();
  PutIf(j, "process", m.process);
  PutIf(j, "title", m.title);
  PutIf(j, "class", m.class_name);
  return j;
}

OJson ToJson(const RecordedElement& m) {
  OJson j = OJson::object();
  PutIf(j, "name", m.name);
  PutIf(j, "control_type", m.control_type);
  PutIf(j, "automation_id", m.automation_id);
  PutIf(j, "class", m.class_name);
  if (m.rect) j["rect"] = *m.rect;
  return j;
}

OJson ToJson(const RecordedEvent& m) {
  OJson j;
  j["seq"] = m.seq;
  j["ts"] = FormatMillis(m.ts.time, m.ts.offset_seconds);
  j["kind"] = m.kind;
  if (m.x) j["x"] = *m.x;
  if (m.y) j["y"] = *m.y;
  if (m.to_x) j["to_x"] = *m.to_x;
  if (m.to_y) j["to_y"] = *m.to_y;
  PutIf(j, "button", m.button);
  if (m.clicks != 0) j["clicks"] = m.clicks;
  if (!m.modifiers.empty()) j["modifiers"] = m.modifiers;
  if (m.text) j["text"] = *m.text;
  if (m.redacted) j["redacted"] = true;
  if (m.length) j["length"] = *m.length;
  PutIf(j, "combo", m.combo);
  PutIf(j, "direction", m.direction);
  if (m.amount != 0) j["amount"] = m.amount;
  if (m.window) j["window"] = ToJson(*m.window);
  if (m.element) j["element"] = ToJson(*m.element);
  if (m.screenshot) j["screenshot"] = ToJson(*m.screenshot);
  return j;
}

OJson ToJson(const RecordingEvents& m) {
  OJson j = Start(m.kType);
  j["idempotency_key"] = m.idempotency_key;
  j["recording_id"] = m.recording_id;
  j["events"] = Array(m.events);
  return j;
}

OJson ToJson(const SyncMoved& m) {
  OJson j = Start(m.kType);
  j["idempotency_key"] = m.idempotency_key;
  j["scope_id"] = m.scope_id;
  j["from"] = m.from;
  j["to"] = m.to;
  j["sha256"] = m.sha256;
  j["ts"] = FormatRFC3339(m.ts);
  return j;
}

OJson ToJson(const SyncDeleted& m) {
  OJson j = Start(m.kType);
  j["idempotency_key"] = m.idempotency_key;
  j["scope_id"] = m.scope_id;
  j["rel_path"] = m.rel_path;
  j["ts"] = FormatRFC3339(m.ts);
  return j;
}

OJson ToJson(const SyncSkipped& m) {
  OJson j = Start(m.kType);
  j["idempotency_key"] = m.idempotency_key;
  j["scope_id"] = m.scope_id;
  j["rel_path"] = m.rel_path;
  j["reason"] = m.reason;
  j["size"] = m.size;
  j["ts"] = FormatRFC3339(m.ts);
  return j;
}

OJson ToJson(const Message& m) {
  return std::visit([](const auto& r) { return ToJson(r); }, m);
}

namespace detail {
std::string DumpJson(const OJson& j) {
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}
}  // namespace detail

// ---- reading ----

namespace {

void Read(Fields& f, Hello& m) {
  f.Str("device_id", m.device_id);
  f.Str("agent_version", m.agent_version);
  f.Str("platform", m.platform);
  f.Strings("capabilities", m.capabilities);
  f.Str("config_etag", m.config_etag);
}

void Read(Fields& f, Heartbeat& m) {
  f.Time("ts", m.ts);
  f.Str("status", m.status);
  f.Str("run_id", m.run_id);
}

void Read(Fields& f, RunBatch& m) {
  f.Str("run_id", m.run_id);
  f.Str("batch_id", m.batch_id);
  f.Str("title", m.title);
  f.List("actions", m.actions, [](Fields& g, Action& a) { detail::Read(g, a); });
}

void Read(Fields& f, StepTarget& m) {
  f.Str("process", m.process);
  f.Str("title", m.title);
  f.Str("app_version", m.app_version);
  f.Quad("rect", m.rect);
}

void Read(Fields& f, RunStep& m) {
  f.Str("idempotency_key", m.idempotency_key);
  f.Str("run_id", m.run_id);
  f.Str("batch_id", m.batch_id);
  f.Str("action_id", m.action_id);
  f.Str("kind", m.kind);
  f.Time("started_at", m.started_at);
  f.Time("finished_at", m.finished_at);
  f.Bool("ok", m.ok);
  f.Bool("skipped", m.skipped);
  f.Str("error", m.error);
  f.OptInt("text_length", m.text_length);
  f.Object("target", m.target, [](Fields& g, StepTarget& t) { Read(g, t); });
}

void Read(Fields& f, RunResult& m) {
  f.Str("idempotency_key", m.idempotency_key);
  f.Str("run_id", m.run_id);
  f.Str("batch_id", m.batch_id);
  f.List("results", m.results, [](Fields& g, Result& r) { detail::Read(g, r); });
  f.Object("screenshot", m.screenshot, [](Fields& g, ImageRef& r) { detail::Read(g, r); });
}

void Read(Fields& f, RunState& m) {
  f.Str("idempotency_key", m.idempotency_key);
  f.Str("run_id", m.run_id);
  f.Str("state", m.state);
  f.Str("by", m.by);
  f.Time("ts", m.ts);
  f.Str("reason", m.reason);
}

void Read(Fields& f, RunActive& m) {
  f.Str("run_id", m.run_id);
  f.OptBool("active", m.active);
  f.Str("title", m.title);
}

void Read(Fields& f, RunWaiting& m) {
  f.Str("run_id", m.run_id);
  f.Bool("waiting", m.waiting);
  f.Str("reason", m.reason);
  f.Str("title", m.title);
}

void Read(Fields& f, RunCancel& m) {
  f.Str("run_id", m.run_id);
  f.Str("reason", m.reason);
}

void Read(Fields& f, ConfigChanged& m) { f.Str("etag", m.etag); }

void Read(Fields& f, Error& m) {
  f.Str("code", m.code);
  f.Str("message", m.message);
  f.Str("ref", m.ref);
}

void Read(Fields& f, RecordingStart& m) {
  f.Str("recording_id", m.recording_id);
  f.Str("title", m.title);
  f.Int("max_duration_seconds", m.max_duration_seconds);
}

void Read(Fields& f, RecordingStop& m) { f.Str("recording_id", m.recording_id); }

void Read(Fields& f, RecordingState& m) {
  f.Str("idempotency_key", m.idempotency_key);
  f.Str("recording_id", m.recording_id);
  f.Str("state", m.state);
  f.Str("by", m.by);
  f.Time("ts", m.ts);
  f.Str("reason", m.reason);
  f.OptInt("last_seq", m.last_seq);
}

void Read(Fields& f, RecordedWindow& m) {
  f.Str("process", m.process);
  f.Str("title", m.title);
  f.Str("class", m.class_name);
}

void Read(Fields& f, RecordedElement& m) {
  f.Str("name", m.name);
  f.Str("control_type", m.control_type);
  f.Str("automation_id", m.automation_id);
  f.Str("class", m.class_name);
  f.Quad("rect", m.rect);
}

void Read(Fields& f, RecordedEvent& m) {
  f.Int("seq", m.seq);
  f.Time("ts", m.ts.time, &m.ts.offset_seconds);
  f.Str("kind", m.kind);
  f.OptInt("x", m.x);
  f.OptInt("y", m.y);
  f.OptInt("to_x", m.to_x);
  f.OptInt("to_y", m.to_y);
  f.Str("button", m.button);
  f.Int("clicks", m.clicks);
  f.Strings("modifiers", m.modifiers);
  f.OptStr("text", m.text);
  f.Bool("redacted", m.redacted);
  f.OptInt("length", m.length);
  f.Str("combo", m.combo);
  f.Str("direction", m.direction);
  f.Int("amount", m.amount);
  f.Object("window", m.window, [](Fields& g, RecordedWindow& w) { Read(g, w); });
  f.Object("element", m.element, [](Fields& g, RecordedElement& e) { Read(g, e); });
  f.Object("screenshot", m.screenshot, [](Fields& g, ImageRef& r) { detail::Read(g, r); });
}

void Read(Fields& f, RecordingEvents& m) {
  f.Str("idempotency_key", m.idempotency_key);
  f.Str("recording_id", m.recording_id);
  f.List("events", m.events, [](Fields& g, RecordedEvent& e) { Read(g, e); });
}

void Read(Fields& f, SyncMoved& m) {
  f.Str("idempotency_key", m.idempotency_key);
  f.Str("scope_id", m.scope_id);
  f.Str("from", m.from);
  f.Str("to", m.to);
  f.Str("sha256", m.sha256);
  f.Time("ts", m.ts);
}

void Read(Fields& f, SyncDeleted& m) {
  f.Str("idempotency_key", m.idempotency_key);
  f.Str("scope_id", m.scope_id);
  f.Str("rel_path", m.rel_path);
  f.Time("ts", m.ts);
}

void Read(Fields& f, SyncSkipped& m) {
  f.Str("idempotency_key", m.idempotency_key);
  f.Str("scope_id", m.scope_id);
  f.Str("rel_path", m.rel_path);
  f.Str("reason", m.reason);
  f.Int("size", m.size);
  f.Time("ts", m.ts);
}

// ---- the record checks that Decode runs after reading ----

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

bool IsBy(std::string_view by) { return OneOf(by, {kByUser, kByServer, kByAgent}); }

tobrinel::Error Check(const RunState& m) {
  if (!OneOf(m.state, {kStatePaused, kStateResumed, kStateStopped}) || !IsBy(m.by)) {
    return tobrinel::Error("invalid state " + Quote(m.state) + " or by " + Quote(m.by));
  }
  if (m.by == kByAgent && !IsSessionReason(m.reason)) {
    return tobrinel::Error("by=agent needs a session reason, got " + Quote(m.reason));
  }
  return {};
}

tobrinel::Error Check(const RecordingState& m) {
  if (!OneOf(m.state, {"started", "paused", "resumed", "stopped", "failed"}) || !IsBy(m.by)) {
    return tobrinel::Error("invalid state " + Quote(m.state) + " or by " + Quote(m.by));
  }
  return {};
}

tobrinel::Error Check(const RunActive& m) {
  if (m.run_id.empty()) return tobrinel::Error("run.active: missing run_id");
  if (!m.active) return tobrinel::Error("run.active: missing active");
  return {};
}

tobrinel::Error Check(const RunWaiting& m) {
  if (m.run_id.empty()) return tobrinel::Error("run.waiting: missing run_id");
  bool known = OneOf(m.reason, {"approval", "checkpoint"});
  if (!known && (m.waiting || !m.reason.empty())) {
    return tobrinel::Error("run.waiting: reason " + Quote(m.reason));
  }
  return {};
}

tobrinel::Error Check(const RecordingEvents& m) {
  if (m.events.empty()) return tobrinel::Error("no events");
  for (const auto& e : m.events) {
    if (e.seq <= 0 || !OneOf(e.kind, {"click", "type", "key", "scroll", "window", "gap", "drag"})) {
      return tobrinel::Error("invalid event seq " + std::to_string(e.seq) + " kind " +
                             Quote(e.kind));
    }
  }
  return {};
}

// ---- Decode ----

// Reads the document into the record of type R and runs the checks that R has.
template <class R>
tobrinel::Result<Message> DecodeAs(Json& doc) {
  R rec;
  Reader reader;
  Path root;
  Fields f(reader, doc, root);
  if (reader.ok()) Read(f, rec);
  if (!reader.ok()) {
    return Fail(tobrinel::Error::WrapText(
        "protocol: decode " + std::string(R::kType) + ": " + reader.err().Text(), reader.err()));
  }
  if constexpr (std::is_same_v<R, RunBatch>) {
    for (const auto& a : rec.actions) {
      if (auto err = a.Validate()) return Fail(tobrinel::Wrap("protocol", err));
    }
  }
  if constexpr (requires { Check(rec); }) {
    if (auto err = Check(rec))
      return Fail(tobrinel::Wrap("protocol: " + std::string(R::kType), err));
  }
  return Message(std::in_place_type<R>, std::move(rec));
}

struct Decoder {
  std::string_view type;
  tobrinel::Result<Message> (*decode)(Json&);
};

// One decoder per alternative of Message, so that a new record cannot be forgotten here.
template <std::size_t... I>
constexpr auto MakeDecoders(std::index_sequence<I...>) {
  return std::array<Decoder, sizeof...(I)>{
      Decoder{std::variant_alternative_t<I, Message>::kType,
              &DecodeAs<std::variant_alternative_t<I, Message>>}...};
}
constexpr auto kDecoders = MakeDecoders(std::make_index_sequence<std::variant_size_v<Message>>());

// Whether arrays and objects nest deeper than `limit` anywhere in the text, counted over the raw
// bytes (strings skipped) before anything is parsed. Invalid JSON may count wrongly; the parser
// refuses it right after.
bool NestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace

tobrinel::Result<Message> Decode(std::string_view text) {
  if (NestedDeeperThan(text, kMaxNesting)) {
    return Fail(tobrinel::Error("protocol: message nested deeper than " +
                                std::to_string(kMaxNesting) + " levels"));
  }
  // One parse serves both the look at "type" and the reading of the whole record.
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(tobrinel::Error("protocol: " + JsonErrorText(e)));
  }
  // Only "type" is looked at first; null, like a missing key, reads as the empty type.
  std::string_view type;
  if (doc.is_object()) {
    auto it = doc.find("type");
    if (it != doc.end() && !it->is_null()) {
      if (!it->is_string()) {
        return Fail(tobrinel::Error(std::string("protocol: type: expected a string, got ") +
                                    it->type_name()));
      }
      type = it->get_ref<const std::string&>();
    }
  } else if (!doc.is_null()) {
    return Fail(tobrinel::Error(std::string("protocol: message: expected an object, got ") +
                                doc.type_name()));
  }
  for (const auto& d : kDecoders) {
    if (d.type != type) continue;
    // Reading checks every type before it takes a value, so nothing should throw; should the JSON
    // library throw anyway, the message is refused instead of ending the process.
    try {
      return d.decode(doc);
    } catch (const std::exception& e) {
      return Fail(tobrinel::Error("protocol: " + JsonErrorText(e)));
    }
  }
  return Fail(tobrinel::Error("protocol: unknown message type " + Quote(type)));
}

}  // namespace tobrinel::protocol
