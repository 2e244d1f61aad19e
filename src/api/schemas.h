// The JSON bodies of the device REST API. Keys are written in the order listed on each type;
// std::optional fields are omitted when absent; every other field is always written (a list that
// is empty is written as []). Reading ignores keys that a type does not list, leaves a field at its
// default when its key is absent or null, and fails on a value of the wrong JSON type.
//
// Times are RFC 3339 texts. Servers write "no time" as the zero time 0001-01-01T00:00:00Z, which
// lies outside the range of Time; it reads as kZeroTime and is written back the same way. Every
// other time outside that range is clamped to its nearest end (so any earlier time also reads as
// kZeroTime, and a far-future "never" as Time::max()).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tobrinel::api {

inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }
std::string FormatTime(Time t);
Result<Time> ParseTime(std::string_view text);

// A string type with a closed list of known values. Values outside the list are kept as they
// are when read (the server may know more than this build); Valid tells them apart.
template <class Tag>
struct StringEnum {
  std::string value;

  StringEnum() = default;
  StringEnum(std::string v) : value(std::move(v)) {}  // NOLINT: a value reads like its text
  StringEnum(const char* v) : value(v) {}             // NOLINT

  bool Valid() const {
    for (const char* known : Tag::kValues) {
      if (value == known) return true;
    }
    return false;
  }
  friend bool operator==(const StringEnum& a, const StringEnum& b) { return a.value == b.value; }
};

struct CapabilityValues {
  static constexpr std::array<const char*, 3> kValues{"sync", "execute", "record"};
};
struct OnboardingStepValues {
  static constexpr std::array<const char*, 6> kValues{"pair",   "test",   "consent",
                                                      "deploy", "finish", "record"};
};
struct PairingStatusStatusValues {
  static constexpr std::array<const char*, 4> kValues{"pending", "claimed", "expired", "completed"};
};
// "linux" is what the Linux build of the agent sends.
struct PlatformValues {
  static constexpr std::array<const char*, 3> kValues{"windows", "darwin", "linux"};
};
struct UploadRequestPurposeValues {
  static constexpr std::array<const char*, 3> kValues{"run", "sync", "recording"};
};

using Capability = StringEnum<CapabilityValues>;
using OnboardingStep = StringEnum<OnboardingStepValues>;
using PairingStatusStatus = StringEnum<PairingStatusStatusValues>;
using Platform = StringEnum<PlatformValues>;
using UploadRequestPurpose = StringEnum<UploadRequestPurposeValues>;

// The error body of every endpoint.
struct Error {
  std::string code;
  std::string message;
};

// Consent to execution or recording, as the user gave it in the app.
struct Consent {
  Time granted_at = kZeroTime;
  std::optional<std::string> granted_by;
};

struct AppRule {
  std::optional<std::string> class_name;  // "class": the window class
  std::string process;
  std::optional<std::string> title_pattern;
};

struct ExecuteConfig {
  std::optional<std::vector<std::string>> app_allowlist;
  std::optional<std::vector<AppRule>> app_rules;
  std::optional<Consent> consent;

  // Consent counts when it is there and carries a real time.
  bool ConsentGranted() const { return consent.has_value() && !IsZero(consent->granted_at); }
};

struct RecordConfig {
  std::optional<std::vector<std::string>> app_allowlist;
  std::optional<Consent> consent;
};

struct SyncScope {
  std::optional<std::vector<std::string>> exclude;
  std::string id;
  std::optional<std::vector<std::string>> include;
  std::optional<std::int64_t> max_file_size;
  std::string path;
};

struct SyncConfig {
  std::optional<std::int64_t> scan_interval_seconds;
  std::vector<SyncScope> scopes;
};

struct Onboarding {
  std::int64_t number = 0;
  OnboardingStep step;
  std::int64_t total = 0;
  std::string url;
};

struct DeviceConfig {
  std::vector<Capability> capabilities;
  std::string device_id;
  std::string device_name;
  std::optional<ExecuteConfig> execute;
  std::int64_t heartbeat_interval_seconds = 0;
  std::optional<Onboarding> onboarding;
  std::optional<RecordConfig> record;
  std::optional<SyncConfig> sync;

  // The heartbeat period: 0 or less means 30 seconds.
  Duration HeartbeatInterval() const;
};

struct SetupProgram {
  std::string exe;
  std::optional<std::string> id;
  std::string name;
  std::optional<std::vector<std::string>> window_processes;
};

struct DeviceSetup {
  std::vector<std::string> folders;
  std::vector<SetupProgram> programs;
  std::optional<Time> updated_at;
};

struct PairingRequest {
  std::string agent_version;
  std::vector<Capability> capabilities;
  std::string hostname;
  std::optional<std::string> os_user;  // also omitted when empty
  Platform platform = "windows";
  std::string public_key;
};

struct PairingStarted {
  std::string claim_url;
  std::string code;
  Time expires_at = kZeroTime;
  std::string pairing_id;
  std::int64_t poll_interval_seconds = 0;
  std::string poll_secret;
};

struct PairingStatus {
  std::optional<std::string> device_id;
  PairingStatusStatus status;
  std::optional<std::string> token;
};

// Messages as exact JSON texts: what was received is kept byte for byte, what is sent goes out
// as given (each must be one valid JSON value).
struct MessageList {
  std::vector<std::string> messages;
};

struct ServerTime {
  Time server_time = kZeroTime;
};

struct SyncFileRef {
  Time mtime = kZeroTime;
  std::optional<Time> observed_at;
  std::string rel_path;
  std::string scope_id;
};

struct UploadRequest {
  std::optional<std::string> content_type;
  std::string filename;
  std::string idempotency_key;
  UploadRequestPurpose purpose;
  std::string sha256;
  std::int64_t size = 0;
  std::optional<SyncFileRef> sync;
};

struct Upload {
  std::string key;
  std::int64_t part_count = 0;
  std::int64_t part_size = 0;
  std::string upload_id;
};

struct PresignRequest {
  std::vector<std::int64_t> part_numbers;
};

struct PresignedPart {
  Time expires_at = kZeroTime;
  std::int64_t part_number = 0;
  std::string url;
};

struct PresignedParts {
  std::vector<PresignedPart> parts;
};

struct PartETag {
  std::string etag;
  std::int64_t part_number = 0;
};

struct CompleteRequest {
  std::vector<PartETag> parts;
};

struct CompletedUpload {
  std::string key;
  std::int64_t size = 0;
};

// JSON text of a body. Fails only for a MessageList holding text that is not one JSON value.
Result<std::string> ToJSON(const Error& v);
Result<std::string> ToJSON(const DeviceConfig& v);
Result<std::string> ToJSON(const DeviceSetup& v);
Result<std::string> ToJSON(const PairingRequest& v);
Result<std::string> ToJSON(const PairingStarted& v);
Result<std::string> ToJSON(const PairingStatus& v);
Result<std::string> ToJSON(const MessageList& v);
Result<std::string> ToJSON(const ServerTime& v);
Result<std::string> ToJSON(const SyncFileRef& v);
Result<std::string> ToJSON(const UploadRequest& v);
Result<std::string> ToJSON(const Upload& v);
Result<std::string> ToJSON(const PresignRequest& v);
Result<std::string> ToJSON(const PresignedParts& v);
Result<std::string> ToJSON(const CompleteRequest& v);
Result<std::string> ToJSON(const CompletedUpload& v);

// Reads a body: FromJSON<DeviceConfig>(text).
template <class T>
Result<T> FromJSON(std::string_view text);

}  // namespace tobrinel::api
