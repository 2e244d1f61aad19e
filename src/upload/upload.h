// The multipart uploader: moves local files to the service's object storage as items of the outbox
// kind "upload". The server hands out an upload (id, storage key, part size, part count) and
// presigned URLs for its parts; each part is streamed from its byte range of the file with a PUT
// straight to the storage, its ETag is stored, and the server is finally asked to complete the
// upload. The upload's identity and every finished part live in the tables "uploads" and
// "upload_parts" of the outbox database, so a retry or a restart continues with the first missing
// part.
//
// Producers call Enqueue (or Prepare plus EnqueueTx inside their own outbox transaction); the
// engine runs Handler(api) as the delivery function of the outbox's "upload" loop.
//
// Thread-safety: Prepare, Enqueue, EnqueueTx and Progress may be called from any thread. The
// handler is run by the workers of the "upload" loop, several items at a time (each item by one
// worker, its parts one after the other); every database step goes through the outbox's one
// connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/schemas.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "db/db.h"
#include "net/http.h"
#include "outbox/outbox.h"

namespace tobrinel::upload {

// The outbox kind of upload items.
inline constexpr std::string_view kKind = "upload";
// Items uploaded at a time by the "upload" loop. A small file costs about four round trips to
// the server and the storage; one at a time, a distant server makes a folder of small files
// take hours. A few at a time hide the round trips without crowding the uplink.
inline constexpr int kWorkers = 8;

// What a producer asks to upload.
struct Request {
  std::string path;             // any form; made absolute
  std::string purpose;          // "run", "recording" or "sync"
  std::string content_type;     // may be empty
  std::string idempotency_key;  // empty: derived from purpose, hash and path
  std::optional<api::SyncFileRef> sync;
  std::string sha256;     // lowercase hex of the file's content when the producer knows it
  std::int64_t size = 0;  // the size for which sha256 was computed
  // The modification time (Unix nanoseconds) for which sha256 was computed; 0 when the
  // producer did not note it.
  std::int64_t mod_time_ns = 0;
};

// The queued payload of an upload item, written as JSON with the keys in this order: "path",
// "filename", "content_type" (left out when empty), "purpose", "size", "sha256", "mod_time"
// (Unix nanoseconds), "sync" (left out when absent).
struct Payload {
  std::string path;  // absolute
  std::string filename;
  std::string content_type;
  std::string purpose;
  std::int64_t size = 0;
  std::string sha256;
  std::int64_t mod_time = 0;
  std::optional<api::SyncFileRef> sync;
};
// Fails only for text that is not valid UTF-8 (a file name from a foreign file system), which
// JSON cannot carry unchanged.
Result<std::string> EncodePayload(const Payload& p);
// Reads a payload; text that is not a JSON object of that shape is an error.
Result<Payload> DecodePayload(std::string_view text);

// An item built but not stored: its idempotency key and payload bytes.
struct Prepared {
  std::string key;
  std::string payload;
};

// Builds the item for `req`: the path made absolute, the file's current size and modification
// time, and its SHA-256 (taken from the request when req.size and, when given, req.mod_time_ns
// are the file's current ones, otherwise read from the file; cancelled with `ctx`). The key is
// req.idempotency_key, or else "upload:" + purpose + ":" + sha256 + ":" + absolute path. Errors of
// opening or reading the file are returned as they came (a missing file: Is(err, ErrNotExist())); a
// path that is not a regular file gives "upload: <path> is not a regular file".
Result<Prepared> Prepare(const Context& ctx, const Request& req);

// Stores a prepared item in the caller's outbox transaction (Outbox::WithTx), so a producer can
// commit its own rows and the upload together; the "upload" loop is woken after the commit.
Result<outbox::EnqueueResult> EnqueueTx(const Context& ctx, outbox::Outbox& ob, db::Tx& tx,
                                        const Prepared& item);

// The three fixed failures; the outbox keeps their texts as the item's last error.
// "upload: source file is gone"
const Error& ErrSourceGone();
// "upload: source file changed since enqueue"
const Error& ErrSourceChanged();
// "upload: server no longer knows the upload; starting over"
const Error& ErrUploadLost();

// A failure answer of the storage: its status and the <Code> of its body (may be empty). Text:
// "storage responded <status> <code>".
struct StorageError : ErrorDetail {
  StorageError(int s, std::string c) : status(s), code(std::move(c)) {}
  int status;
  std::string code;
};
Error NewStorageError(int status, std::string code);

// The text between the first "<Code>" and the first "</Code>" of a storage error body; empty when
// either is missing or the closing tag comes first.
std::string StorageCode(std::string_view body);

// Zero fields take the defaults.
struct Tuning {
  int part_attempts = 0;    // 5: attempts per part before the item is retried as a whole
  Duration retry_delay{};   // 1 s: attempt j of a part waits j * retry_delay after a failure
  int presign_batch = 0;    // 10: parts presigned per request
  Duration part_timeout{};  // 10 min: the limit for one part's whole exchange
};
Tuning WithDefaults(Tuning t);

// Parts done and part count of an item's upload; 0 of 0 before it was initiated.
struct Progress {
  std::int64_t done = 0;
  std::int64_t parts = 0;
};

class Uploader {
 public:
  // Creates the tables (when missing) in the outbox's database: "upload: schema: <cause>" on
  // failure. `s3` performs the storage PUTs (normally the client of the API calls too). Retry
  // waits and URL expiry are judged on `clock`. The outbox and the clock must outlive the Uploader.
  static Result<std::unique_ptr<Uploader>> New(outbox::Outbox& ob,
                                               std::shared_ptr<net::HttpClient> s3,
                                               log::Logger logger, Tuning tuning, Clock& clock);

  // The free Prepare, for callers that hold the uploader.
  Result<Prepared> Prepare(const Context& ctx, const Request& req) const {
    return upload::Prepare(ctx, req);
  }
  // Prepare, then Outbox::Enqueue with the kind "upload". The id is the existing item's when the
  // key was taken.
  Result<std::int64_t> Enqueue(const Context& ctx, const Request& req);

  // The delivery function of the "upload" loop, using `api` for the server's endpoints.
  outbox::Handler Handler(std::shared_ptr<api::ClientWithResponses> api);

  // Parts stored so far for an item; 0 of 0 without stored state.
  Result<upload::Progress> Progress(const Context& ctx, std::int64_t item_id);

  const Tuning& tuning() const { return t_; }

 private:
  Uploader(outbox::Outbox& ob, std::shared_ptr<net::HttpClient> s3, log::Logger logger,
           Tuning tuning, Clock& clock);

  struct State;
  struct Part;
  class Run;

  outbox::Outbox& ob_;
  db::DB& db_;
  std::shared_ptr<net::HttpClient> s3_;
  log::Logger log_;
  Tuning t_;
  Clock& clock_;
};

}  // namespace tobrinel::upload
