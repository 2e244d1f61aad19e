// The messages that the agent and the server exchange on the control channel, their JSON form and
// `Decode`, which turns one received text into a checked record.
//
// Every record is a plain struct that producers fill in directly; its "type" is fixed by the struct
// (kType) and written first. `Encode` writes the JSON text with the keys in the order of the
// fields, leaving out the members that are empty where the wire format says so. Times are written
// in UTC as RFC 3339 with up to nine fraction digits (trailing zeros dropped); `Millis` always has
// three. Reading follows the rules of json_read.h.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "protocol/actions.h"

namespace tobrinel::protocol {

// The "type" of a message.
using Type = std::string;
// What an agent offers: "sync", "execute" or "record".
using Capability = std::string;

inline constexpr std::string_view kCapabilitySync = "sync";
inline constexpr std::string_view kCapabilityExecute = "execute";
inline constexpr std::string_view kCapabilityRecord = "record";

// "run.state" and "recording.state" values.
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateResumed = "resumed";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kByUser = "user";
inline constexpr std::string_view kByServer = "server";
inline constexpr std::string_view kByAgent = "agent";

// Why the Windows session is unavailable; the only reasons a run.state "by" "agent" may carry.
inline constexpr std::string_view kSessionLocked = "session_locked";
inline constexpr std::string_view kSessionDisconnected = "session_disconnected";
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr std::string_view kSessionLogoff = "session_logoff";
bool IsSessionReason(std::string_view reason);

// A time written with exactly three fraction digits, in UTC (Z) or at a numeric offset. Used for
// the times of recorded events.
struct Millis {
  Time time{};
  int offset_seconds = 0;  // 0 is UTC

  Millis() = default;
  Millis(Time t, int offset = 0)
      : time(t), offset_seconds(offset) {}  // NOLINT: a plain time converts
  bool operator==(const Millis&) const = default;
};

// The agent introduces itself: first message of every connection and every polling period.
struct Hello {
  static constexpr std::string_view kType = "hello";
  std::string device_id;
  std::string agent_version;
  std::string platform;
  std::vector<Capability> capabilities;
  std::string config_etag;  // omitted when empty
  bool operator==(const Hello&) const = default;
};

struct Heartbeat {
  static constexpr std::string_view kType = "heartbeat";
  Time ts{};
  std::string status;  // "idle", "syncing", "executing", "paused", "recording", "stopped"
  std::string run_id;  // omitted when empty
  bool operator==(const Heartbeat&) const = default;
};

struct RunBatch {
  static constexpr std::string_view kType = "run.batch";
  std::string run_id;
  std::string batch_id;
  std::string title;  // omitted when empty
  std::vector<Action> actions;
  bool operator==(const RunBatch&) const = default;
};

// The window an action was aimed at.
struct StepTarget {
  std::string process;      // omitted when empty
  std::string title;        // omitted when empty
  std::string app_version;  // omitted when empty
  std::optional<std::array<std::int64_t, 4>> rect;
  bool operator==(const StepTarget&) const = default;
};

struct RunStep {
  static constexpr std::string_view kType = "run.step";
  std::string idempotency_key;
  std::string run_id;
  std::string batch_id;
  std::string action_id;
  Kind kind;
  Time started_at{};
  Time finished_at{};
  bool ok = false;
  bool skipped = false;                     // omitted when false
  std::string error;                        // omitted when empty
  std::optional<std::int64_t> text_length;  // code points of a typed text
  std::optional<StepTarget> target;
  bool operator==(const RunStep&) const = default;
};

struct RunResult {
  static constexpr std::string_view kType = "run.result";
  std::string idempotency_key;  // omitted when empty
  std::string run_id;
  std::string batch_id;
  std::vector<Result> results;
  std::optional<ImageRef> screenshot;
  bool operator==(const RunResult&) const = default;
};

struct RunState {
  static constexpr std::string_view kType = "run.state";
  std::string idempotency_key;
  std::string run_id;
  std::string state;  // "paused", "resumed", "stopped"
  std::string by;     // "user", "server", "agent"
  Time ts{};
  std::string reason;  // omitted when empty
  bool operator==(const RunState&) const = default;
};

struct RunActive {
  static constexpr std::string_view kType = "run.active";
  std::string run_id;
  std::optional<bool> active;  // must be present on the wire
  std::string title;           // omitted when empty
  // The "active" value; false when it is absent.
  bool IsActive() const { return active.value_or(false); }
  bool operator==(const RunActive&) const = default;
};

struct RunWaiting {
  static constexpr std::string_view kType = "run.waiting";
  std::string run_id;
  bool waiting = false;
  std::string reason;  // omitted when empty: "approval" or "checkpoint"
  std::string title;   // omitted when empty
  bool operator==(const RunWaiting&) const = default;
};

struct RunCancel {
  static constexpr std::string_view kType = "run.cancel";
  std::string run_id;
  std::string reason;  // omitted when empty
  bool operator==(const RunCancel&) const = default;
};

struct ConfigChanged {
  static constexpr std::string_view kType = "config.changed";
  std::string etag;
  bool operator==(const ConfigChanged&) const = default;
};

// The "error" message (both directions). Inside this namespace `Error` is this record; the error
// value type is tobrinel::Error.
struct Error {
  static constexpr std::string_view kType = "error";
  std::string code;
  std::string message;
  std::string ref;  // omitted when empty
  bool operator==(const Error&) const = default;
};

struct RecordingStart {
  static constexpr std::string_view kType = "recording.start";
  std::string recording_id;
  std::string title;                      // omitted when empty
  std::int64_t max_duration_seconds = 0;  // omitted when 0
  bool operator==(const RecordingStart&) const = default;
};

struct RecordingStop {
  static constexpr std::string_view kType = "recording.stop";
  std::string recording_id;
  bool operator==(const RecordingStop&) const = default;
};

struct RecordingState {
  static constexpr std::string_view kType = "recording.state";
  std::string idempotency_key;
  std::string recording_id;
  std::string state;  // "started", "paused", "resumed", "stopped", "failed"
  std::string by;     // "user", "server", "agent"
  Time ts{};
  std::string reason;  // omitted when empty
  std::optional<std::int64_t> last_seq;
  bool operator==(const RecordingState&) const = default;
};

struct RecordedWindow {
  std::string process;  // each omitted when empty
  std::string title;
  std::string class_name;  // "class"
  bool operator==(const RecordedWindow&) const = default;
};

struct RecordedElement {
  std::string name;  // each string omitted when empty
  std::string control_type;
  std::string automation_id;
  std::string class_name;  // "class"
  std::optional<std::array<std::int64_t, 4>> rect;
  bool operator==(const RecordedElement&) const = default;
};

// One user action of a recording.
struct RecordedEvent {
  std::int64_t seq = 0;
  Millis ts;
  std::string kind;  // "click", "type", "key", "scroll", "window", "gap", "drag"
  std::optional<std::int64_t> x, y;
  std::optional<std::int64_t> to_x, to_y;
  std::string button;                  // omitted when empty
  std::int64_t clicks = 0;             // omitted when 0
  std::vector<std::string> modifiers;  // omitted when empty
  std::optional<std::string> text;
  bool redacted = false;  // omitted when false
  std::optional<std::int64_t> length;
  std::string combo;        // omitted when empty
  std::string direction;    // omitted when empty
  std::int64_t amount = 0;  // omitted when 0
  std::optional<RecordedWindow> window;
  std::optional<RecordedElement> element;
  std::optional<ImageRef> screenshot;
  bool operator==(const RecordedEvent&) const = default;
};

struct RecordingEvents {
  static constexpr std::string_view kType = "recording.events";
  std::string idempotency_key;
  std::string recording_id;
  std::vector<RecordedEvent> events;
  bool operator==(const RecordingEvents&) const = default;
};

struct SyncMoved {
  static constexpr std::string_view kType = "sync.moved";
  std::string idempotency_key;
  std::string scope_id;
  std::string from;
  std::string to;
  std::string sha256;
  Time ts{};
  bool operator==(const SyncMoved&) const = default;
};

struct SyncDeleted {
  static constexpr std::string_view kType = "sync.deleted";
  std::string idempotency_key;
  std::string scope_id;
  std::string rel_path;
  Time ts{};
  bool operator==(const SyncDeleted&) const = default;
};

struct SyncSkipped {
  static constexpr std::string_view kType = "sync.skipped";
  std::string idempotency_key;
  std::string scope_id;
  std::string rel_path;
  std::string reason;
  std::int64_t size = 0;
  Time ts{};
  bool operator==(const SyncSkipped&) const = default;
};

// Any one message.
using Message =
    std::variant<Hello, Heartbeat, RunBatch, RunStep, RunResult, RunState, RunActive, RunWaiting,
                 RunCancel, ConfigChanged, Error, RecordingStart, RecordingStop, RecordingState,
                 RecordingEvents, SyncMoved, SyncDeleted, SyncSkipped>;

// The "type" of the message held.
std::string_view TypeOf(const Message& m);

// How deep arrays and objects may nest in one message (the message object itself is level 1).
// Decoded values are copied, compared and written recursively, so deeper nesting is refused
// before anything is parsed; no real message comes near this.
inline constexpr int kMaxNesting = 128;

// Turns one received JSON text into the record its "type" names and checks it. The errors:
//   "protocol: %w"                      not JSON, not an object, "type" not a string; a bad action
//                                       of a "run.batch" (the text begins "protocol: action");
//                                       arrays and objects nested deeper than kMaxNesting
//   "protocol: unknown message type %q" any other "type", also an empty or missing one
//   "protocol: decode %s: %w"           a member of the wrong JSON type (type value, reader error)
//   "protocol: %s: %w"                  a record that fails its check (type value, check error)
// Never throws and never crashes, whatever the input.
tobrinel::Result<Message> Decode(std::string_view text);

// The JSON form of each record.
nlohmann::ordered_json ToJson(const Hello& m);
nlohmann::ordered_json ToJson(const Heartbeat& m);
nlohmann::ordered_json ToJson(const RunBatch& m);
nlohmann::ordered_json ToJson(const StepTarget& m);
nlohmann::ordered_json ToJson(const RunStep& m);
nlohmann::ordered_json ToJson(const RunResult& m);
nlohmann::ordered_json ToJson(const RunState& m);
nlohmann::ordered_json ToJson(const RunActive& m);
nlohmann::ordered_json ToJson(const RunWaiting& m);
nlohmann::ordered_json ToJson(const RunCancel& m);
nlohmann::ordered_json ToJson(const ConfigChanged& m);
nlohmann::ordered_json ToJson(const Error& m);
nlohmann::ordered_json ToJson(const RecordingStart& m);
nlohmann::ordered_json ToJson(const RecordingStop& m);
nlohmann::ordered_json ToJson(const RecordingState& m);
nlohmann::ordered_json ToJson(const RecordedWindow& m);
nlohmann::ordered_json ToJson(const RecordedElement& m);
nlohmann::ordered_json ToJson(const RecordedEvent& m);
nlohmann::ordered_json ToJson(const RecordingEvents& m);
nlohmann::ordered_json ToJson(const SyncMoved& m);
nlohmann::ordered_json ToJson(const SyncDeleted& m);
nlohmann::ordered_json ToJson(const SyncSkipped& m);
nlohmann::ordered_json ToJson(const Message& m);

// The JSON text of a message. Text that is not valid UTF-8 is written with U+FFFD in place of the
// bad bytes rather than failing.
template <class R>
requires requires(const R& r) { ToJson(r); }
std::string Encode(const R& record);

namespace detail {
std::string DumpJson(const nlohmann::ordered_json& j);
}  // namespace detail

template <class R>
requires requires(const R& r) { ToJson(r); }
std::string Encode(const R& record) { return detail::DumpJson(ToJson(record)); }

}  // namespace tobrinel::protocol
