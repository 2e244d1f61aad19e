/*
 * Turns API structures into JSON text and back. On the way out, ToJSON hands a structure to
 * Encode, whose WriteFields overload calls Put for each key, and W converts the value, recursing
 * into lists and nested structures. On the way in, FromJSON runs Decode, which parses the text and
 * lets ReadFields call Field and Read for each key. One Dec travels through a whole read and
 * collects the first error, checked once at the end. Message lists take a separate path that
 * checks the JSON and then copies or splices raw text, so message bytes survive unchanged.
 */
#include "api/schemas.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"

namespace tobrinel::api {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Text written for a zero time. ParseTime maps it back to kZeroTime, so "no time" survives a round
// trip.
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

}  // namespace

// The zero time is tested first because it stands for "no time" and has its own text; other values
// go to the RFC 3339 formatter.
std::string FormatTime(Time t) {
  if (IsZero(t)) return std::string(kZeroText);
  return FormatRFC3339(t);
}

Result<Time> ParseTime(std::string_view text) {
  // Times beyond the range of Time are clamped to its ends: the zero time a server writes for
  // "no time" becomes kZeroTime, and a far-future "never" (9999-12-31T23:59:59Z) the largest Time.
  auto t = ParseRFC3339(text);
  // The rejected text is quoted in the error, since the parser's own message is appended after it
  // and the caller sees just one string.
  if (!t)
    return Fail(tobrinel::Error("parsing time \"" + std::string(text) + "\": " + t.error().Text()));
  return t;
}

namespace {

// ---- reading ----

const char* JsonKind(const Json& j) {
  // The default branch covers the signed, unsigned and floating number types, which all read as
  // "number" in error messages.
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Decoding state: the first error wins, and every error names the field it met.
struct Dec {
  // Empty until something fails. Readers do not stop when it is set: they carry on with the
  // remaining fields, and DecodeBody discards the result at the end.
  tobrinel::Error err;
  // Records a wrong JSON type unless an earlier error is already held. For example, a string under
  // heartbeat_interval_seconds gives "json: cannot unmarshal string into field
  // DeviceConfig.heartbeat_interval_seconds of type int64".
  void Mismatch(const Json& j, const std::string& where, const char* want) {
    if (!err) {
      err = tobrinel::Error(std::string("json: cannot unmarshal ") + JsonKind(j) + " into field " +
                            where + " of type " + want);
    }
  }
};

// On a mismatch the target keeps its previous value, and the recorded error makes the whole decode
// fail later.
void Read(const Json& j, std::string& out, Dec& d, const std::string& where) {
  if (!j.is_string()) return d.Mismatch(j, where, "string");
  out = j.get<std::string>();
}

// Accepts whole numbers that fit in int64. A number written with a fraction or an exponent, such
// as 3.0 or 1e3, is parsed as floating point and is refused rather than rounded.
void Read(const Json& j, std::int64_t& out, Dec& d, const std::string& where) {
  // The library reports unsigned numbers as integers too, so they are excluded here and
  // range-checked in the next branch. Parsed text gives -5 as signed and 5 as unsigned.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
  } else if (j.is_number_unsigned() &&
             j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    // The cast cannot change the value, because the condition has capped it at INT64_MAX.
    // 9223372036854775807 passes, while 9223372036854775808 falls through to the mismatch.
    out = static_cast<std::int64_t>(j.get<std::uint64_t>());
  } else {
    d.Mismatch(j, where, "int64");
  }
}

void Read(const Json& j, Time& out, Dec& d, const std::string& where) {
  if (!j.is_string()) return d.Mismatch(j, where, "time");
  auto t = ParseTime(j.get<std::string>());
  if (!t) {
    // Mismatch does not fit here, as the JSON type was right and the content was wrong. The
    // first-error rule therefore has to be repeated by hand.
    if (!d.err) d.err = tobrinel::Error("json: field " + where + ": " + t.error().Text());
    return;
  }
  out = *t;
}

template <class Tag>
void Read(const Json& j, StringEnum<Tag>& out, Dec& d, const std::string& where) {
  // Any string is taken as it stands. No list of permitted values is consulted, so a value unknown
  // to this program is kept and can be written back.
  Read(j, out.value, d, where);
}

template <class T>
void ReadObject(const Json& j, T& out, Dec& d, const std::string& where);

// Reads a list element by element. Every element gets the same field name, so an error inside a
// list does not tell the position.
template <class T>
void Read(const Json& j, std::vector<T>& out, Dec& d, const std::string& where) {
  if (!j.is_array()) return d.Mismatch(j, where, "list");
  // The JSON list replaces earlier contents instead of adding to them.
  out.clear();
  for (const auto& e : j) {
    // The element is created before the null test so that a null keeps its place as a default
    // value: ["a", null, "b"] read into strings gives "a", "" and "b".
    out.emplace_back();
    if (e.is_null()) continue;
    Read(e, out.back(), d, where);
  }
}

// Structures dispatch to their own readers (below).
template <class T>
auto Read(const Json& j, T& out, Dec& d, const std::string& where)
    -> decltype(ReadFields(j, out, d), void()) {
  // This overload takes part just for types that have a ReadFields, thanks to the decltype in its
  // return type. The check matters because the fields are then looked up with find, which would
  // find nothing in a non-object and silently leave defaults.
  if (!j.is_object()) return d.Mismatch(j, where, "object");
  ReadFields(j, out, d);
}

// A field: absent or null leaves the default.
template <class T>
void Field(const Json& obj, const char* type, const char* key, T& out, Dec& d) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  // The name in errors is the immediate structure plus the key, not the full path from the root.
  Read(*it, out, d, std::string(type) + "." + key);
}

// Overload for optional fields, chosen over the general one because it is more specialised. Absent
// and null both end as an empty optional, even if the target held a value before.
template <class T>
void Field(const Json& obj, const char* type, const char* key, std::optional<T>& out, Dec& d) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    out.reset();
    return;
  }
  // The value is read into a temporary because Read needs a real T to fill. After a failed read
  // the optional still becomes engaged, but the error in d keeps that result from reaching the
  // caller.
  T v{};
  Read(*it, v, d, std::string(type) + "." + key);
  out = std::move(v);
}

// ---- writing ----

OJson W(const std::string& v) { return v; }
OJson W(std::int64_t v) { return v; }
OJson W(Time v) { return FormatTime(v); }
template <class Tag>
OJson W(const StringEnum<Tag>& v) {
  // The text is written unchanged, mirroring the reader.
  return v.value;
}
// Declared ahead of its definition, which follows the overload for structures below.
template <class T>
OJson W(const std::vector<T>& v);
// Chosen for types that have a WriteFields. Together with the list overload it forms the
// recursion: a structure writes its fields through Put, and Put comes back to W for each value.
template <class T>
auto W(const T& v) -> decltype(WriteFields(v, std::declval<OJson&>()), OJson()) {
  OJson o = OJson::object();
  WriteFields(v, o);
  return o;
}
template <class T>
OJson W(const std::vector<T>& v) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(W(e));
  return a;
}

// Writes the key whatever the value is, so empty strings, zeros and empty lists appear in the
// output. The W overloads for strings and integers have to stay above this point:
// argument-dependent lookup would not find them for std and built-in types.
template <class T>
void Put(OJson& o, const char* key, const T& v) {
  o[key] = W(v);
}
// An empty optional leaves its key out altogether instead of writing null; Field reads that
// absence back as an empty optional.
template <class T>
void Put(OJson& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = W(*v);
}

}  // namespace

// ---- the schemas, field by field in key order ----
// (Outside the anonymous namespace so that the templates above find them by argument-dependent
// lookup.)

void WriteFields(const Error& v, OJson& o) {
  // The unqualified Error is the API structure with a code and a message; tobrinel::Error is the
  // failure type carried by Result. OJson keeps insertion order, so the order of the Put lines is
  // the order of keys in the output.
  Put(o, "code", v.code);
  Put(o, "message", v.message);
}
// Each reader repeats the keys of its writer as plain strings, and nothing checks that the two
// agree. A new field needs a line in both, or it is lost in one direction. Keys in the JSON that
// are not listed are ignored.
void ReadFields(const Json& j, Error& v, Dec& d) {
  Field(j, "Error", "code", v.code, d);
  Field(j, "Error", "message", v.message, d);
}

void WriteFields(const Consent& v, OJson& o) {
  Put(o, "granted_at", v.granted_at);
  Put(o, "granted_by", v.granted_by);
}
void ReadFields(const Json& j, Consent& v, Dec& d) {
  Field(j, "Consent", "granted_at", v.granted_at, d);
  Field(j, "Consent", "granted_by", v.granted_by, d);
}

void WriteFields(const AppRule& v, OJson& o) {
  // The JSON key is "class", which is a reserved word in C++, hence the different member name.
  Put(o, "class", v.class_name);
  Put(o, "process", v.process);
  Put(o, "title_pattern", v.title_pattern);
}
void ReadFields(const Json& j, AppRule& v, Dec& d) {
  Field(j, "AppRule", "class", v.class_name, d);
  Field(j, "AppRule", "process", v.process, d);
  Field(j, "AppRule", "title_pattern", v.title_pattern, d);
}

void WriteFields(const ExecuteConfig& v, OJson& o) {
  Put(o, "app_allowlist", v.app_allowlist);
  Put(o, "app_rules", v.app_rules);
  Put(o, "consent", v.consent);
}
void ReadFields(const Json& j, ExecuteConfig& v, Dec& d) {
  Field(j, "ExecuteConfig", "app_allowlist", v.app_allowlist, d);
  Field(j, "ExecuteConfig", "app_rules", v.app_rules, d);
  Field(j, "ExecuteConfig", "consent", v.consent, d);
}

void WriteFields(const RecordConfig& v, OJson& o) {
  Put(o, "app_allowlist", v.app_allowlist);
  Put(o, "consent", v.consent);
}
void ReadFields(const Json& j, RecordConfig& v, Dec& d) {
  Field(j, "RecordConfig", "app_allowlist", v.app_allowlist, d);
  Field(j, "RecordConfig", "consent", v.consent, d);
}

void WriteFields(const SyncScope& v, OJson& o) {
  Put(o, "exclude", v.exclude);
  Put(o, "id", v.id);
  Put(o, "include", v.include);
  Put(o, "max_file_size", v.max_file_size);
  Put(o, "path", v.path);
}
void ReadFields(const Json& j, SyncScope& v, Dec& d) {
  Field(j, "SyncScope", "exclude", v.exclude, d);
  Field(j, "SyncScope", "id", v.id, d);
  Field(j, "SyncScope", "include", v.include, d);
  Field(j, "SyncScope", "max_file_size", v.max_file_size, d);
  Field(j, "SyncScope", "path", v.path, d);
}

void WriteFields(const SyncConfig& v, OJson& o) {
  Put(o, "scan_interval_seconds", v.scan_interval_seconds);
  Put(o, "scopes", v.scopes);
}
// Errors inside a scope name SyncScope and the key, because the element's own reader supplies the
// type name.
void ReadFields(const Json& j, SyncConfig& v, Dec& d) {
  Field(j, "SyncConfig", "scan_interval_seconds", v.scan_interval_seconds, d);
  Field(j, "SyncConfig", "scopes", v.scopes, d);
}

void WriteFields(const Onboarding& v, OJson& o) {
  Put(o, "number", v.number);
  Put(o, "step", v.step);
  Put(o, "total", v.total);
  Put(o, "url", v.url);
}
void ReadFields(const Json& j, Onboarding& v, Dec& d) {
  Field(j, "Onboarding", "number", v.number, d);
  Field(j, "Onboarding", "step", v.step, d);
  Field(j, "Onboarding", "total", v.total, d);
  Field(j, "Onboarding", "url", v.url, d);
}

// Nested structures such as execute and sync are written by their own WriteFields, reached through
// Put and W.
void WriteFields(const DeviceConfig& v, OJson& o) {
  Put(o, "capabilities", v.capabilities);
  Put(o, "device_id", v.device_id);
  Put(o, "device_name", v.device_name);
  Put(o, "execute", v.execute);
  Put(o, "heartbeat_interval_seconds", v.heartbeat_interval_seconds);
  Put(o, "onboarding", v.onboarding);
  Put(o, "record", v.record);
  Put(o, "sync", v.sync);
}
// Fields are examined in the order of these lines, not in the order of the text. If both
// capabilities and device_id are malformed, the error names capabilities wherever they stand in
// the JSON.
void ReadFields(const Json& j, DeviceConfig& v, Dec& d) {
  Field(j, "DeviceConfig", "capabilities", v.capabilities, d);
  Field(j, "DeviceConfig", "device_id", v.device_id, d);
  Field(j, "DeviceConfig", "device_name", v.device_name, d);
  Field(j, "DeviceConfig", "execute", v.execute, d);
  Field(j, "DeviceConfig", "heartbeat_interval_seconds", v.heartbeat_interval_seconds, d);
  Field(j, "DeviceConfig", "onboarding", v.onboarding, d);
  Field(j, "DeviceConfig", "record", v.record, d);
  Field(j, "DeviceConfig", "sync", v.sync, d);
}

void WriteFields(const SetupProgram& v, OJson& o) {
  Put(o, "exe", v.exe);
  Put(o, "id", v.id);
  Put(o, "name", v.name);
  Put(o, "window_processes", v.window_processes);
}
void ReadFields(const Json& j, SetupProgram& v, Dec& d) {
  Field(j, "SetupProgram", "exe", v.exe, d);
  Field(j, "SetupProgram", "id", v.id, d);
  Field(j, "SetupProgram", "name", v.name, d);
  Field(j, "SetupProgram", "window_processes", v.window_processes, d);
}

void WriteFields(const DeviceSetup& v, OJson& o) {
  Put(o, "folders", v.folders);
  Put(o, "programs", v.programs);
  Put(o, "updated_at", v.updated_at);
}
void ReadFields(const Json& j, DeviceSetup& v, Dec& d) {
  Field(j, "DeviceSetup", "folders", v.folders, d);
  Field(j, "DeviceSetup", "programs", v.programs, d);
  Field(j, "DeviceSetup", "updated_at", v.updated_at, d);
}

void WriteFields(const PairingRequest& v, OJson& o) {
  Put(o, "agent_version", v.agent_version);
  Put(o, "capabilities", v.capabilities);
  Put(o, "hostname", v.hostname);
  // An empty user name is treated like a missing one, so the key is left out in both cases.
  // Dereferencing selects the plain Put, which would otherwise write "os_user":"". An engaged
  // empty string therefore reads back as an empty optional.
  if (v.os_user && !v.os_user->empty()) Put(o, "os_user", *v.os_user);
  Put(o, "platform", v.platform);
  Put(o, "public_key", v.public_key);
}
void ReadFields(const Json& j, PairingRequest& v, Dec& d) {
  Field(j, "PairingRequest", "agent_version", v.agent_version, d);
  Field(j, "PairingRequest", "capabilities", v.capabilities, d);
  Field(j, "PairingRequest", "hostname", v.hostname, d);
  Field(j, "PairingRequest", "os_user", v.os_user, d);
  Field(j, "PairingRequest", "platform", v.platform, d);
  Field(j, "PairingRequest", "public_key", v.public_key, d);
}

void WriteFields(const PairingStarted& v, OJson& o) {
  Put(o, "claim_url", v.claim_url);
  Put(o, "code", v.code);
  Put(o, "expires_at", v.expires_at);
  Put(o, "pairing_id", v.pairing_id);
  Put(o, "poll_interval_seconds", v.poll_interval_seconds);
  Put(o, "poll_secret", v.poll_secret);
}
void ReadFields(const Json& j, PairingStarted& v, Dec& d) {
  Field(j, "PairingStarted", "claim_url", v.claim_url, d);
  Field(j, "PairingStarted", "code", v.code, d);
  Field(j, "PairingStarted", "expires_at", v.expires_at, d);
  Field(j, "PairingStarted", "pairing_id", v.pairing_id, d);
  Field(j, "PairingStarted", "poll_interval_seconds", v.poll_interval_seconds, d);
  Field(j, "PairingStarted", "poll_secret", v.poll_secret, d);
}

void WriteFields(const PairingStatus& v, OJson& o) {
  Put(o, "device_id", v.device_id);
  Put(o, "status", v.status);
  Put(o, "token", v.token);
}
void ReadFields(const Json& j, PairingStatus& v, Dec& d) {
  Field(j, "PairingStatus", "device_id", v.device_id, d);
  Field(j, "PairingStatus", "status", v.status, d);
  Field(j, "PairingStatus", "token", v.token, d);
}

void WriteFields(const ServerTime& v, OJson& o) { Put(o, "server_time", v.server_time); }
void ReadFields(const Json& j, ServerTime& v, Dec& d) {
  Field(j, "ServerTime", "server_time", v.server_time, d);
}

void WriteFields(const SyncFileRef& v, OJson& o) {
  Put(o, "mtime", v.mtime);
  Put(o, "observed_at", v.observed_at);
  Put(o, "rel_path", v.rel_path);
  Put(o, "scope_id", v.scope_id);
}
void ReadFields(const Json& j, SyncFileRef& v, Dec& d) {
  Field(j, "SyncFileRef", "mtime", v.mtime, d);
  Field(j, "SyncFileRef", "observed_at", v.observed_at, d);
  Field(j, "SyncFileRef", "rel_path", v.rel_path, d);
  Field(j, "SyncFileRef", "scope_id", v.scope_id, d);
}

void WriteFields(const UploadRequest& v, OJson& o) {
  Put(o, "content_type", v.content_type);
  Put(o, "filename", v.filename);
  Put(o, "idempotency_key", v.idempotency_key);
  Put(o, "purpose", v.purpose);
  Put(o, "sha256", v.sha256);
  Put(o, "size", v.size);
  Put(o, "sync", v.sync);
}
void ReadFields(const Json& j, UploadRequest& v, Dec& d) {
  Field(j, "UploadRequest", "content_type", v.content_type, d);
  Field(j, "UploadRequest", "filename", v.filename, d);
  Field(j, "UploadRequest", "idempotency_key", v.idempotency_key, d);
  Field(j, "UploadRequest", "purpose", v.purpose, d);
  Field(j, "UploadRequest", "sha256", v.sha256, d);
  Field(j, "UploadRequest", "size", v.size, d);
  Field(j, "UploadRequest", "sync", v.sync, d);
}

void WriteFields(const Upload& v, OJson& o) {
  Put(o, "key", v.key);
  Put(o, "part_count", v.part_count);
  Put(o, "part_size", v.part_size);
  Put(o, "upload_id", v.upload_id);
}
void ReadFields(const Json& j, Upload& v, Dec& d) {
  Field(j, "Upload", "key", v.key, d);
  Field(j, "Upload", "part_count", v.part_count, d);
  Field(j, "Upload", "part_size", v.part_size, d);
  Field(j, "Upload", "upload_id", v.upload_id, d);
}

void WriteFields(const PresignRequest& v, OJson& o) { Put(o, "part_numbers", v.part_numbers); }
void ReadFields(const Json& j, PresignRequest& v, Dec& d) {
  Field(j, "PresignRequest", "part_numbers", v.part_numbers, d);
}

void WriteFields(const PresignedPart& v, OJson& o) {
  Put(o, "expires_at", v.expires_at);
  Put(o, "part_number", v.part_number);
  Put(o, "url", v.url);
}
void ReadFields(const Json& j, PresignedPart& v, Dec& d) {
  Field(j, "PresignedPart", "expires_at", v.expires_at, d);
  Field(j, "PresignedPart", "part_number", v.part_number, d);
  Field(j, "PresignedPart", "url", v.url, d);
}

void WriteFields(const PresignedParts& v, OJson& o) { Put(o, "parts", v.parts); }
void ReadFields(const Json& j, PresignedParts& v, Dec& d) {
  Field(j, "PresignedParts", "parts", v.parts, d);
}

void WriteFields(const PartETag& v, OJson& o) {
  Put(o, "etag", v.etag);
  Put(o, "part_number", v.part_number);
}
void ReadFields(const Json& j, PartETag& v, Dec& d) {
  Field(j, "PartETag", "etag", v.etag, d);
  Field(j, "PartETag", "part_number", v.part_number, d);
}

void WriteFields(const CompleteRequest& v, OJson& o) { Put(o, "parts", v.parts); }
void ReadFields(const Json& j, CompleteRequest& v, Dec& d) {
  Field(j, "CompleteRequest", "parts", v.parts, d);
}

void WriteFields(const CompletedUpload& v, OJson& o) {
  Put(o, "key", v.key);
  Put(o, "size", v.size);
}
void ReadFields(const Json& j, CompletedUpload& v, Dec& d) {
  Field(j, "CompletedUpload", "key", v.key, d);
  Field(j, "CompletedUpload", "size", v.size, d);
}

// Gives an interval that is always between one second and one hour. Zero, which an absent field
// may leave, and negative values become 30 seconds: 0 gives 30 s, 45 gives 45 s and 7200 gives
// 3600 s.
Duration DeviceConfig::HeartbeatInterval() const {
  if (heartbeat_interval_seconds <= 0) return std::chrono::seconds(30);
  // Clamped before it becomes nanoseconds: a number of seconds near the top of the range wraps
  // around there and would turn into a heartbeat many times a second.
  constexpr std::int64_t kMaxSeconds = 3600;
  return std::chrono::seconds(std::min(heartbeat_interval_seconds, kMaxSeconds));
}

// ---- entry points ----

namespace {

template <class T>
Result<std::string> Encode(const T& v) {
  // Created as an object up front so that a structure whose keys are all left out still gives {}
  // and not null.
  OJson o = OJson::object();
  WriteFields(v, o);
  // Text that is not valid UTF-8 (a host or file name as the OS gave it) is written with U+FFFD
  // in place of the bad bytes rather than throwing.
  return o.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

Result<Json> Parse(std::string_view text) {
  try {
    // The whole range has to be one JSON value: empty text and anything but white space after the
    // value are errors. They are caught here so that syntax errors get their text from
    // JsonErrorText before Guarded can see them.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(tobrinel::Error("json: " + JsonErrorText(e)));
  }
}

// No exception leaves a reader of server answers: whatever escapes the JSON library or the code
// above becomes an error of the call.
template <class T, class F>
Result<T> Guarded(F&& decode) {
  // T has to be named by the caller, while the callable's type is deduced. Catching std::exception
  // also covers failures outside the JSON library, such as running out of memory.
  try {
    return decode();
  } catch (const std::exception& e) {
    return Fail(tobrinel::Error(std::string("json: ") + e.what()));
  }
}

template <class T>
Result<T> DecodeBody(std::string_view text, const char* type) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  T out{};
  // A bare null counts as a structure with nothing set and succeeds with defaults, in line with
  // how Field treats null.
  if (j.is_null()) return out;
  Dec d;
  if (!j.is_object()) {
    // There is no key at this level, so the type name alone serves as the field name, as in "into
    // field DeviceConfig of type object".
    d.Mismatch(j, type, "object");
    return Fail(d.err);
  }
  ReadFields(j, out, d);
  // The one place where errors gathered by the field readers are acted on. A partly filled
  // structure is dropped here, so callers get either a complete read or an error.
  if (d.err) return Fail(d.err);
  return out;
}

// ---- MessageList keeps the exact text of each message ----

// A cursor over a text that the JSON reader has already accepted. Reading past the end yields
// '\0' instead of touching memory, so a text the reader took in some way this scan does not
// expect ends the scan with an error rather than a crash.
struct Cursor {
  // A view, not a copy: the text has to outlive the cursor. Positions in i are byte offsets into
  // it, which lets the caller cut out the exact source bytes.
  std::string_view s;
  std::size_t i = 0;

  char Peek() const { return i < s.size() ? s[i] : '\0'; }
  void SkipSpace() {
    while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r') ++i;
  }
  // Moves past one JSON value; false when the text ends before it does.
  bool SkipValue() {
    // The first character decides the kind of value, so the cursor must already stand on it, with
    // white space skipped.
    char c = Peek();
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      // Counts open brackets of both kinds together, which is enough because matching pairs were
      // verified by the parser. For {"a":[1]} the depth goes 1, 2, 1, 0, and the cursor stops just
      // after the last brace.
      std::size_t depth = 0;
      while (i < s.size()) {
        c = s[i];
        // Strings are passed over whole, so brackets inside them, as in {"a":"}"}, do not change
        // the depth.
        if (c == '"') {
          if (!SkipString()) return false;
          continue;
        }
        ++i;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    // Numbers, true, false and null run up to the next separator, closing bracket or white space.
    // Having moved nowhere means there was no value.
    std::size_t start = i;
    while (i < s.size() && std::string_view(",]} \t\r\n").find(s[i]) == std::string_view::npos) ++i;
    return i > start;
  }
  // Expects the cursor on the opening quote and leaves it after the closing one.
  bool SkipString() {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  }
};

// Walks the top-level object by hand and cuts each message out of the source text. The parsed tree
// serves to validate the text and to describe mismatches; the messages themselves never come from
// it.
Result<MessageList> ScanMessageList(std::string_view text) {
  // The whole text is checked first, so the scan below only walks valid JSON.
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  Json& j = *parsed;
  MessageList out;
  if (j.is_null()) return out;
  Dec d;
  if (!j.is_object()) {
    d.Mismatch(j, "MessageList", "object");
    return Fail(d.err);
  }
  // Reported when this scan and the parser disagree about the text.
  const tobrinel::Error lost("json: message list: unexpected text at the top level");
  // The reader skips a UTF-8 byte-order mark in front of the value; so must the scan.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  Cursor c{text};
  if (text.substr(0, kBom.size()) == kBom) c.i = kBom.size();
  c.SkipSpace();
  if (c.Peek() != '{') return Fail(lost);
  ++c.i;
  for (;;) {
    c.SkipSpace();
    if (c.Peek() == '}') break;
    // Commas are simply skipped, here and in the inner loop, since their placement was already
    // checked by the parser.
    if (c.Peek() == ',') {
      ++c.i;
      continue;
    }
    std::size_t key_start = c.i;
    if (c.Peek() != '"' || !c.SkipValue()) return Fail(lost);
    auto key = Json::parse(text.substr(key_start, c.i - key_start));
    c.SkipSpace();
    if (c.Peek() != ':') return Fail(lost);
    ++c.i;
    c.SkipSpace();
    std::size_t value_start = c.i;
    if (key == "messages") {
      // As for any field, the last occurrence counts.
      out.messages.clear();
      if (c.Peek() == '[') {
        // A second cursor walks the elements while c stays at the start of the value, so the step
        // at the bottom of the loop can skip the whole list like any other value.
        Cursor k{text, value_start + 1};
        for (;;) {
          k.SkipSpace();
          if (k.Peek() == ']') break;
          if (k.Peek() == ',') {
            ++k.i;
            continue;
          }
          std::size_t e = k.i;
          if (!k.SkipValue()) return Fail(lost);
          // Copies the bytes of one element with its inner spacing, number format and key order,
          // but without the white space around it. From [ {"b": 1.0} , null ] come the texts {"b":
          // 1.0} and null; unlike in ordinary lists, a null is kept as text.
          out.messages.emplace_back(text.substr(e, k.i - e));
        }
      } else if (c.Peek() != 'n') {
        d.Mismatch(j["messages"], "MessageList.messages", "list");
        return Fail(d.err);
      }
    }
    c.i = value_start;
    // Other keys pass through here too, so unknown fields are skipped without being looked at.
    if (!c.SkipValue()) return Fail(lost);
  }
  return out;
}

template <class T>
Result<T> Decode(std::string_view text, const char* type) {
  // The lambda may capture by reference because Guarded runs it before returning.
  return Guarded<T>([&] { return DecodeBody<T>(text, type); });
}

Result<MessageList> DecodeMessageList(std::string_view text) {
  return Guarded<MessageList>([&] { return ScanMessageList(text); });
}

}  // namespace

// These overloads are the types that can be written on their own. Parts such as Consent or
// SyncScope have field writers but appear only inside another structure.
Result<std::string> ToJSON(const Error& v) { return Encode(v); }
Result<std::string> ToJSON(const DeviceConfig& v) { return Encode(v); }
Result<std::string> ToJSON(const DeviceSetup& v) { return Encode(v); }
Result<std::string> ToJSON(const PairingRequest& v) { return Encode(v); }
Result<std::string> ToJSON(const PairingStarted& v) { return Encode(v); }
Result<std::string> ToJSON(const PairingStatus& v) { return Encode(v); }
Result<std::string> ToJSON(const ServerTime& v) { return Encode(v); }
Result<std::string> ToJSON(const SyncFileRef& v) { return Encode(v); }
Result<std::string> ToJSON(const UploadRequest& v) { return Encode(v); }
Result<std::string> ToJSON(const Upload& v) { return Encode(v); }
Result<std::string> ToJSON(const PresignRequest& v) { return Encode(v); }
Result<std::string> ToJSON(const PresignedParts& v) { return Encode(v); }
Result<std::string> ToJSON(const CompleteRequest& v) { return Encode(v); }
Result<std::string> ToJSON(const CompletedUpload& v) { return Encode(v); }

// Joins the stored texts directly instead of parsing and dumping them, so the messages keep their
// bytes. {"a":1} and 2 give {"messages":[{"a":1},2]}, and an empty list gives {"messages":[]}.
Result<std::string> ToJSON(const MessageList& v) {
  std::string out = "{\"messages\":[";
  for (std::size_t i = 0; i < v.messages.size(); ++i) {
    const std::string& m = v.messages[i];
    // Each text has to be checked, since one malformed message would break the whole document. The
    // index in the error counts from zero.
    if (!Json::accept(m)) {
      return Fail(tobrinel::Error("json: message " + std::to_string(i) + " is not valid JSON"));
    }
    if (i > 0) out += ',';
    out += m;
  }
  return out + "]}";
}

// In this and the following specialisations the string is the name used in the error when the
// top-level value is not an object; the names of single fields come from ReadFields.
template <>
Result<Error> FromJSON<Error>(std::string_view t) {
  return Decode<Error>(t, "Error");
}
template <>
Result<DeviceConfig> FromJSON<DeviceConfig>(std::string_view t) {
  return Decode<DeviceConfig>(t, "DeviceConfig");
}
template <>
Result<DeviceSetup> FromJSON<DeviceSetup>(std::string_view t) {
  return Decode<DeviceSetup>(t, "DeviceSetup");
}
template <>
Result<PairingRequest> FromJSON<PairingRequest>(std::string_view t) {
  return Decode<PairingRequest>(t, "PairingRequest");
}
template <>
Result<PairingStarted> FromJSON<PairingStarted>(std::string_view t) {
  return Decode<PairingStarted>(t, "PairingStarted");
}
template <>
Result<PairingStatus> FromJSON<PairingStatus>(std::string_view t) {
  return Decode<PairingStatus>(t, "PairingStatus");
}
// Goes to the scanner and not to Decode: passing messages through Json would sort their object
// keys and could rewrite numbers, so the original text would be lost.
template <>
Result<MessageList> FromJSON<MessageList>(std::string_view t) {
  return DecodeMessageList(t);
}
template <>
Result<ServerTime> FromJSON<ServerTime>(std::string_view t) {
  return Decode<ServerTime>(t, "ServerTime");
}
template <>
Result<SyncFileRef> FromJSON<SyncFileRef>(std::string_view t) {
  return Decode<SyncFileRef>(t, "SyncFileRef");
}
template <>
Result<UploadRequest> FromJSON<UploadRequest>(std::string_view t) {
  return Decode<UploadRequest>(t, "UploadRequest");
}
template <>
Result<Upload> FromJSON<Upload>(std::string_view t) {
  return Decode<Upload>(t, "Upload");
}
template <>
Result<PresignRequest> FromJSON<PresignRequest>(std::string_view t) {
  return Decode<PresignRequest>(t, "PresignRequest");
}
template <>
Result<PresignedParts> FromJSON<PresignedParts>(std::string_view t) {
  return Decode<PresignedParts>(t, "PresignedParts");
}
template <>
Result<CompleteRequest> FromJSON<CompleteRequest>(std::string_view t) {
  return Decode<CompleteRequest>(t, "CompleteRequest");
}
template <>
Result<CompletedUpload> FromJSON<CompletedUpload>(std::string_view t) {
  return Decode<CompletedUpload>(t, "CompletedUpload");
}

}  // namespace tobrinel::api
