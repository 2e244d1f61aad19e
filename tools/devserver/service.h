// The Tobrinel service as the devserver plays it: pairings, devices with their configuration and
// setup, the messages in both directions, multipart uploads with their storage, the release feed,
// the admin API and the faults. It knows nothing of sockets: server.cc feeds it requests and
// WebSocket frames and hands its answers back to the connections.
//
// Thread-safety: every public method may be called from any thread. One mutex guards all state;
// it is never held while calling a Reply, a clock or the state writer, only while handing a frame
// to a ChannelSink (whose SendText must not block or call back).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "http.h"

namespace tobrinel::devserver {

// Behaviour that a real service fixes and the admin API may change (GET/PUT /admin/settings).
struct Settings {
  int pairing_ttl_seconds = 600;
  int poll_interval_seconds = 2;
  int presign_ttl_seconds = 900;
  std::int64_t part_size = 8 * 1024 * 1024;
  int max_poll_wait_seconds = 60;
  int pairing_starts_per_minute = 30;
  bool auto_claim = false;
  // Merged (as a JSON merge patch) into the configuration of every newly claimed device, so a
  // demo can hand each device a sync folder from the start. An empty object changes nothing.
  Json claim_config = Json::object();
};

// Injected failures (GET/PUT/DELETE /admin/faults). Operations are named as the agent's REST client
// names them ("PostMessages", "GetConfig", ...), plus "WebSocket", "StoragePut", "Feed" and
// "Download"; "*" matches every one of them. The admin API is never affected.
struct ErrorFault {
  std::string operation;
  int status = 503;
  int count = 0;       // answers left; 0 = until cleared
  bool after = false;  // true: the request is carried out, only its answer is replaced
  std::string code = "injected_fault";  // the "code" of the error body (401 device_revoked, ...)
};
struct DelayFault {
  std::string operation;
  double seconds = 0;
};
struct Faults {
  bool refuse_websocket = false;
  std::vector<ErrorFault> errors;
  std::vector<DelayFault> delays;
  int drop_after_seconds = 0;  // 0 = connections live as long as their peers want
};

// A WebSocket connection as the service sees it.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Queues one text frame. Never blocks and never calls back into the service. False when the
  // connection is already closed.
  virtual bool SendText(std::string text) = 0;
  // Ends the connection with a close frame of this code and reason.
  virtual void Close(int code, std::string reason) = 0;

  // Frames no well-behaved service sends, for testing the agent's side (never called by the
  // service itself): a binary frame, or the first bytes of a text frame followed by the end of
  // the connection.
  enum class Frame { kText, kBinary, kHalf };
  virtual bool SendFrame(std::string bytes, Frame kind) = 0;
  // Ends the connection at once, without a close frame: what a network failure looks like.
  virtual void Abort() = 0;
};

struct ServiceOptions {
  Clock* clock = nullptr;  // REQUIRED; outlives the service
  log::Logger log;
  Settings settings;
  // Empty: the state lives in memory only, and the bytes in a scratch folder of the system's
  // temporary folder that goes with the service.
  std::string state_file;
  std::string admin_token;  // empty: the admin API is open (loopback only)
};

class Service {
 public:
  explicit Service(ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The folder that keeps the bytes of parts, uploads and installers, one file each.
  std::string BlobDir() const { return blob_dir_; }
  // Reads the state file, if one is configured and exists.
  Error Load();
  // Writes the state file now (also done in the background after every change).
  Error Save();
  // The address under which agents and phones reach this service, used in claim URLs and
  // presigned part URLs: "http://127.0.0.1:8787" (no final "/").
  void SetBaseURL(std::string url);

  // Every HTTP request except a WebSocket upgrade. `reply` is called exactly once.
  void Handle(Request req, Reply reply);

  // A WebSocket upgrade of "/v1/device/ws/": the refusal to answer with, or the device it opens.
  struct Upgrade {
    std::optional<Response> refusal;
    std::string device_id;
  };
  Upgrade CheckUpgrade(const Request& req);
  // After the handshake: registers the connection of `device_id`. Returns its id.
  std::uint64_t OpenChannel(const std::string& device_id, std::shared_ptr<ChannelSink> sink);
  void ChannelText(std::uint64_t channel, const std::string& text);
  void ChannelClosed(std::uint64_t channel);

  // How long connections may live (zero: unlimited), and a callback for changes of it.
  Duration DropAfter();
  void OnFaultsChanged(std::function<void()> fn);

  // The console's live view: a number that grows with every change an admin could see (state,
  // connections, polls), and a callback after each one. The callback runs with the service's
  // lock held: it may only hand the news on (it must not block or call back).
  std::uint64_t Revision();
  void OnRevision(std::function<void()> fn);
  // The console's events socket ("/admin/events"): the refusal to answer with, if any.
  std::optional<Response> CheckConsoleUpgrade(const Request& req);

  // The operation of a request for fault matching, empty for the admin API and unknown paths.
  static std::string OperationOf(const Request& req);

 private:
  struct Pairing;
  struct Device;
  struct Upload;
  struct Waiter;
  struct Blob;
  using After = std::vector<std::function<void()>>;

  // Routing and faults.
  void Route(const Request& req, const std::string& op, Reply reply);
  Reply WithDelay(const std::string& op, Reply reply);
  std::optional<ErrorFault> TakeErrorFault(const std::string& op);

  // Device API (device_api.cc).
  Response StartPairing(const Request& req);
  Response GetPairing(const Request& req, const std::string& id);
  Response UnregisterDevice(const Request& req);
  Response GetConfig(const Request& req);
  Response PostMessages(const Request& req);
  void PollMessages(const Request& req, Reply reply);
  Response GetDeviceSetup(const Request& req);
  Response PutDeviceSetup(const Request& req);
  Response GetServerTime(const Request& req);
  // The device of the request's bearer token; on failure the 401 answer. REQUIRES: mu_ held.
  Device* Authenticate(const Request& req, Response* refusal);
  // Records one message the device delivered. REQUIRES: mu_ held.
  void Record(Device& d, const Json& message, const std::string& via);

  // Uploads and storage (uploads.cc).
  Response CreateUpload(const Request& req);
  Response PresignParts(const Request& req, const std::string& id);
  Response CompleteUpload(const Request& req, const std::string& id);
  Response AbortUpload(const Request& req, const std::string& id);
  Response StoragePut(const Request& req, const std::string& id, const std::string& part);
  std::string PartURL(const Upload& u, int part, std::int64_t expires) const;

  // Admin API and release feed (admin_api.cc).
  // Why a request may not use the admin API (foreign origin or host, missing token); nullopt
  // when it may.
  std::optional<Response> AdminRefusal(const Request& req) const;
  // The console's page and files, and the exchange of the admin token for its cookie.
  Response Console(const Request& req, const std::vector<std::string>& seg);
  Response Admin(const Request& req, const std::vector<std::string>& seg);
  Response AdminDevice(const Request& req, const std::vector<std::string>& seg);
  Response Feed(const std::string& channel);
  Response Download(const std::string& name);
  // Claims a pending pairing for a new device. REQUIRES: mu_ held.
  Response ClaimLocked(Pairing& p, const std::string& device_name);
  Response PairPage(const Request& req);

  // Messages to devices (service.cc). REQUIRES: mu_ held for the Locked forms.
  void QueueLocked(Device& d, std::string text, After& after);
  void DispatchLocked(Device& d, After& after);
  void SetConfigLocked(Device& d, Json config, After& after, bool notify = true);
  void CloseChannelsLocked(Device& d, int code, const std::string& reason);
  void FailWaitersLocked(const std::string& device_id, const Response& answer, After& after);
  void Changed();  // REQUIRES: mu_ held; wakes the state writer
  void Touched();  // REQUIRES: mu_ held; a change the console shows that is not saved

  // Persistence (state.cc).
  Json SnapshotLocked() const;
  Error RestoreLocked(const Json& state);
  void WriterLoop();
  // Keeps the bytes in a file and returns their SHA-256.
  std::string PutBlob(std::string data);
  // Makes the stored bytes the body of `r`: streamed from their file, so that an answer of
  // gigabytes costs no memory. False when there are no such bytes. REQUIRES: mu_
  bool BlobAnswerLocked(const std::string& sha, Response& r) const;
  bool HasBlobLocked(const std::string& sha) const;
  void StoreBlobLocked(const std::string& sha, std::shared_ptr<const std::string> data);
  // Bytes are kept in files named by their SHA-256 (memory holds only the size): beside the
  // state file, or in the scratch folder without one. Bytes whose file could not be written are
  // kept in memory instead.
  struct StoredBlob {
    std::int64_t size = 0;
    std::shared_ptr<const std::string> data;  // null when the bytes are only on disk
  };
  // Concatenates the parts (by SHA-256, in order) into a new stored blob; returns its SHA-256 and
  // size. `stored` is a copy of the entries taken under mu_; runs without mu_ held.
  Result<std::pair<std::string, std::int64_t>> AssembleBlobs(
      const std::vector<std::string>& parts, const std::map<std::string, StoredBlob>& stored);

  // Helpers.
  std::string NewID(const std::string& prefix);
  std::string NewSecret();
  Json DeviceSummaryLocked(const Device& d) const;
  Json UploadJsonLocked(const Upload& u) const;

  // Timer callbacks hold this while they run; the destructor clears `alive` under it, so no
  // callback touches a service that is going away.
  struct Guard {
    std::mutex mu;
    bool alive = true;
  };
  // Runs fn on the clock after d, unless the service is gone by then.
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);

  ServiceOptions opts_;
  std::string blob_dir_;  // where the bytes are kept (see StoredBlob)
  bool scratch_ = false;  // blob_dir_ is the service's own and goes with it
  Clock& clock_;
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
  log::Logger log_;

  mutable std::mutex mu_;
  std::string base_url_ = "http://127.0.0.1:8787";
  Settings settings_;
  Faults faults_;
  std::int64_t presign_epoch_ = 0;  // part URLs of an older epoch have expired early
  std::string signing_key_;
  std::map<std::string, std::unique_ptr<Pairing>> pairings_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
  std::map<std::string, std::string> tokens_;  // token -> device id
  std::map<std::string, std::unique_ptr<Upload>> uploads_;
  // (device id, idempotency key) -> the upload made last for it, the only one of the key that
  // can still be in progress: a repeated request finds it without a walk over every upload.
  std::map<std::pair<std::string, std::string>, std::string> upload_by_key_;
  std::map<std::string, Json> feeds_;                       // channel -> feed document
  std::map<std::string, std::string> downloads_;            // file name -> blob sha
  std::map<std::string, StoredBlob> blobs_;  // sha -> size and, without a state file, bytes
  std::deque<Time> pairing_starts_;
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;
  std::map<std::uint64_t, std::string> channels_;  // channel id -> device id
  std::uint64_t next_id_ = 1;
  std::int64_t next_seq_ = 1;
  std::function<void()> on_faults_changed_;
  std::uint64_t revision_ = 0;
  std::function<void()> on_revision_;
  std::vector<std::string> console_hosts_;  // host names browsers may use for the admin API
  After pending_after_;  // work the admin handlers leave for after the lock is released

  // The state writer: saves after changes, off the request path.
  std::mutex write_mu_;  // taken before mu_, never after it
  std::condition_variable writer_cv_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tobrinel::devserver
