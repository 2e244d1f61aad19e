// The engine: the agent's connection to the service. It owns the device identity, the outbox,
// the uploader, the folder syncer, the device configuration and, per session, the REST client and
// the control channel, and runs them as one lifecycle: load the identity or pair, hold a session,
// deliver queued items, hand server messages to the handler, and when the server rejects the
// credentials or the user removes the device, forget everything and pair again.
//
// Contract:
// - New opens the outbox ("outbox.db" in the data directory) and builds the long-lived parts.
//   Close closes the database; call it only after Run has returned.
// - Run runs on one task until its context ends (it returns the context's error) or an error that
//   retrying cannot cure. Every task Run starts (counts, channel, outbox loops, sync loop) has
//   ended when Run returns. Calls of the credential store run on a task of their own so a
//   hanging store cannot block the engine. Such a call owns what it works on (the store and its
//   result) together with the engine, so it may outlive Run and the Engine itself: destroying
//   the Engine joins the calls that have answered and lets go of one that never does, since
//   quitting must not wait for a store that hangs.
// - Every other method may be called from any task at any time, also while Run is not running.
// - The callbacks (OnState, OnStatus, OnPairingCode, OnConfig) run without the engine's lock held,
//   on the task that made the change; OnState comes before OnStatus for the same change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/schemas.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/sync.h"
#include "config/config.h"
#include "identity/identity.h"
#include "identity/pair.h"
#include "net/http.h"
#include "outbox/outbox.h"
#include "platform/platform.h"
#include "protocol/messages.h"
#include "sync/syncer.h"
#include "transport/channel.h"
#include "upload/upload.h"

namespace tobrinel::engine {

// "connecting", "pairing", "online", "polling" or "offline".
using State = std::string;
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kPairing = "pairing";
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kPolling = "polling";
inline constexpr std::string_view kOffline = "offline";

// "engine: device removed by user": ends a session after Reset.
const Error& ErrRemoved();
// "engine: not connected": a server query while no session exists.
const Error& ErrNotConnected();

// The agent's description of itself for pairing and hello.
struct Device {
  std::string hostname;
  std::string os_user;
  std::string platform;  // "windows", or "linux" on the Linux build
  std::string agent_version;
  std::vector<std::string> capabilities;
};

struct PairingInfo {
  std::string code;
  std::string claim_url;
  Time expires_at{};
  bool operator==(const PairingInfo&) const = default;
};

struct SyncStatus {
  std::string state;  // "off", "scanning", "idle" or "error"
  std::int64_t files_pending = 0;
  std::optional<Time> last_sync_at;  // UTC
  // Scopes of the configuration that are not synced, and why (sync::RefusedDetail reasons).
  std::vector<sync::RefusedScope> refused;
  bool operator==(const SyncStatus&) const = default;
};

struct StatusError {
  std::string code;
  std::string message;
  Time since{};
  bool operator==(const StatusError&) const = default;
};

// What the user interface shows about the connection.
struct Status {
  engine::State state{kConnecting};
  Time since{};
  std::string server_url;
  std::string device_id;    // "device_id", omitted when empty
  std::string device_name;  // "device_name", omitted when empty
  std::optional<PairingInfo> pairing;
  std::int64_t pending = 0;
  std::int64_t failed = 0;
  std::optional<SyncStatus> sync;
  std::optional<StatusError> error;
  bool operator==(const Status&) const = default;
};

// The JSON form: "state", "since", "server_url", "device_id", "device_name", "pairing" {"code",
// "claim_url", "expires_at"}, "pending", "failed", "sync" {"state", "files_pending",
// "last_sync_at", "refused" [{"id", "path", "reason"}]}, "error" {"code", "message", "since"},
// empty and absent members left out.
std::string ToJSON(const Status& s);

// Sends one message straight on the control channel.
using Reply = std::function<Error(const protocol::Message&)>;
// Receives the server messages the engine does not handle itself, one at a time, in order.
using Handler = std::function<void(const Context&, const protocol::Message&, const Reply&)>;

struct Options {
  std::shared_ptr<platform::Platform> platform;  // REQUIRED: the credential store
  std::shared_ptr<net::HttpClient> http;         // REQUIRED: every request and the WebSocket
  log::Logger log;                               // default: discards everything
  std::string server_url;                        // for pairing; shown until a session starts
  std::string data_dir;                          // REQUIRED
  engine::Device device;
  std::function<void(const identity::PairingCode&)> on_pairing_code;
  std::function<void(const State&)> on_state;
  std::function<void(const Status&)> on_status;
  std::function<void()> on_config;
  std::function<std::string()> status;  // the agent's heartbeat status; default "idle"
  Handler handle;
  transport::Tuning tuning;
  std::function<Duration(std::int64_t)> retry_backoff;  // replaces the outbox's back-off
  upload::Tuning upload_tuning;
  sync::WatchOptions sync_watch;
  // The folders the user chose on this PC, which the sync keeps to; default: the store of
  // "chosen_folders.json" in the data directory, loaded by New.
  std::shared_ptr<sync::ChosenFolders> chosen_folders;
  Duration stall_timeout{};  // default 10 s
  Clock* clock = nullptr;    // default: a real clock owned by the engine
};

class Engine {
 public:
  static Result<std::unique_ptr<Engine>> New(Options o);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Error Run(const Context& ctx);
  // Removes the device on the server and here, then pairs again. No error at once when no
  // session runs; otherwise the result of the local removal (or the context's error).
  Error Reset(const Context& ctx);
  // Closes the outbox database. REQUIRES: Run has returned.
  Error Close();
  // Deletes the stored identity and the configuration cache without asking the server.
  Error Unpair();

  // ---- status ----
  engine::Status Status();
  void SetError(std::string code, std::string message);
  void ClearError(std::string_view code);
  // Asks the session's channel for a heartbeat now; nothing without a session.
  void Beat();
  // One "stopped" heartbeat through the channel (3 s limit); no error at once without a session.
  Error SendStopped(const Context& ctx);

  // ---- sending and uploading ----
  Result<std::int64_t> Send(const Context& ctx, std::string_view key, const protocol::Message& m);
  Result<std::int64_t> Upload(const Context& ctx, const upload::Request& req);
  Error UploadImage(const Context& ctx, std::string_view key, std::string_view png);
  Error UploadRecordingImage(const Context& ctx, std::string_view key, std::string_view jpeg);
  Result<outbox::State> ItemState(const Context& ctx, std::int64_t id);
  Result<upload::Progress> UploadProgress(const Context& ctx, std::int64_t id);

  // ---- server queries (ErrNotConnected without a session) ----
  Result<Time> ServerTime(const Context& ctx);
  Result<api::DeviceSetup> Setup(const Context& ctx);
  Error PutSetup(const Context& ctx, const api::DeviceSetup& setup);

  // ---- configuration queries ----
  bool HasConfig();
  struct RecordGrant {
    bool granted = false;
    bool consent = false;
    std::vector<std::string> allowlist;
  };
  RecordGrant RecordConfig();
  bool ExecutionConsent();
  std::vector<std::string> AppAllowlist();
  std::vector<api::AppRule> AppRules();
  std::optional<api::Onboarding> Onboarding();

  // The outbox, for tests and the status window's details.
  outbox::Outbox& outbox() { return *ob_; }
  // The folders chosen for the sync: the folder picker adds and removes them here.
  sync::ChosenFolders& chosen_folders() { return *o_.chosen_folders; }

 private:
  explicit Engine(Options o);

  // One Reset call. It applies only to the session that was current when it was made; the
  // session takes it (then it runs to its end) or, when the caller gives up first, it is
  // withdrawn. Guarded by mu_ apart from `done` and `result` (written once before done fires).
  struct ResetRequest {
    std::uint64_t session = 0;
    int waiters = 0;
    bool taken = false;
    Error result;
    Event done;
  };
  using ResetReply = std::shared_ptr<ResetRequest>;
  // What a credential-store call gives back: the identity for a load, nothing otherwise.
  using StoreResult = Result<std::optional<identity::Identity>>;
  using StoreCall = std::function<StoreResult(identity::Store&)>;

  void update(const std::function<void(engine::Status&)>& change);
  void setState(std::string_view s);
  std::string heartbeatStatus();
  void refreshCounts(const Context& ctx);
  void refreshSync(const Context& ctx);
  std::optional<api::SyncConfig> syncConfig();

  Result<identity::Identity> pair(const Context& ctx);
  Error session(const Context& ctx, const identity::Identity& id, ResetReply* reset_reply);
  Error sessionBody(const Context& ctx, const identity::Identity& id, std::uint64_t me,
                    ResetReply* reset_reply);
  void dispatch(const Context& ctx, const CancelCauseFunc& cancel_session,
                const std::shared_ptr<transport::Channel>& ch, const protocol::Message& m);
  Error deliverMessage(const Context& ctx, const outbox::Item& item);
  Error forget(const Context& ctx, const Error& why);
  // Fetches the configuration again, with back-off, until the session has one (a first fetch that
  // failed with nothing cached leaves it without any).
  void fetchMissingConfig(const Context& ctx, const CancelCauseFunc& cancel_session,
                          const std::shared_ptr<config::Manager>& manager);
  // After a refresh that changed the configuration: the status, OnConfig and a new scan.
  void configChanged(const config::Config& c);
  // Answers a reset request once.
  static void answer(const ResetReply& r, Error result);
  // Deletes "config.json"; a missing file is no error.
  Error removeConfigCache();
  // Runs a credential-store call behind the hang guard: retried with back-off until it succeeds
  // or ctx ends. The call gets the store it may use; it must capture nothing of the caller's
  // stack, because a call that hangs is left behind when ctx ends.
  StoreResult guard(const Context& ctx, std::string_view op, StoreCall call);
  Error storeImage(const Context& ctx, std::string_view key, std::string_view bytes,
                   std::string_view purpose, std::string_view content_type, std::string_view ext);
  std::shared_ptr<config::Manager> cfg();
  std::shared_ptr<api::ClientWithResponses> apiClient();

  Options o_;
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  std::unique_ptr<outbox::Outbox> ob_;
  std::unique_ptr<upload::Uploader> up_;
  std::shared_ptr<identity::Store> store_;
  std::unique_ptr<sync::Syncer> sync_;
  std::atomic<bool> sync_active_{false};
  Signal sync_trigger_;
  Signal reset_wake_;  // a reset request is waiting for the session

  std::mutex ref_mu_;  // guards cfg_ and api_ (readers take a copy of the pointer)
  std::shared_ptr<config::Manager> cfg_;
  std::shared_ptr<api::ClientWithResponses> api_;

  std::mutex mu_;  // guards status_, ch_, session_, next_session_, reset_
  engine::Status status_;
  std::shared_ptr<transport::Channel> ch_;
  std::uint64_t session_ = 0;  // the running session's number; 0 outside a session
  std::uint64_t next_session_ = 0;
  ResetReply reset_;  // the request waiting for the session, if any

  // Credential-store calls that were left running when their caller gave up.
  struct Straggler {
    std::thread thread;
    std::shared_ptr<Event> done;
  };
  std::mutex guard_mu_;  // guards stragglers_
  std::vector<Straggler> stragglers_;
};

}  // namespace tobrinel::engine
