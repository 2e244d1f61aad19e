#include "upload/upload.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "api/transport.h"
#include "base/files.h"
#include "base/select.h"
#include "base/sys.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "net/url.h"

namespace tobrinel::upload {

namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS uploads (
  item_id INTEGER PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  upload_id TEXT NOT NULL,
  key TEXT NOT NULL,
  part_size INTEGER NOT NULL,
  part_count INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS upload_parts (
  item_id INTEGER NOT NULL REFERENCES uploads(item_id) ON DELETE CASCADE,
  part_number INTEGER NOT NULL,
  etag TEXT NOT NULL,
  PRIMARY KEY (item_id, part_number)
);
)sql";

// A URL that would expire while its part is on the way is replaced before the PUT.
constexpr Duration kUrlMargin = 30s;
// Storage answers are small XML documents; nothing more than this is read of one.
constexpr std::size_t kMaxStorageBody = 4096;
// What is kept of a text of the server's in an item's error.
constexpr std::size_t kMaxServerText = 512;

// How far a delivery got (the plan, the parts stored, the mark that a create went out) is written
// for a kill, not for a crash of the machine: such a record lost with the machine is made again
// by the next delivery (the server answers a create with the same key with the same upload, a
// part is sent again), just as when a kill comes between a step and its record. Flushing each
// record to the disk would cost several flushes per file, and a folder of small files would go
// out at the pace of the disk.
constexpr auto kLazy = db::Durability::kProcess;

// The absolute form of a path, cleaned of "." and ".." elements and of a trailing separator.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = ToPath(path);
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return FromPath(abs);
}

// The most parts an upload may have: what object stores take, and a bound on what a plan from the
// server can make the agent hold in memory (one entry per part).
constexpr std::int64_t kMaxParts = 10000;

// Why a plan of `part_count` parts of `part_size` bytes does not fit a file of `size` bytes; no
// error when it fits. The parts must cover the file exactly: every part but the last is full and
// the last holds at least one byte (an empty file is one empty part).
Error CheckPlan(std::int64_t part_size, std::int64_t part_count, std::int64_t size) {
  if (part_size <= 0 || part_count <= 0 || size < 0) {
    return Error("part size " + std::to_string(part_size) + " and part count " +
                 std::to_string(part_count) + " do not make an upload");
  }
  if (part_count > kMaxParts) {
    return Error(std::to_string(part_count) + " parts (at most " + std::to_string(kMaxParts) + ")");
  }
  const std::int64_t want = size == 0 ? 1 : (size - 1) / part_size + 1;
  if (part_count != want) {
    return Error(std::to_string(part_count) + " parts of " + std::to_string(part_size) +
                 " bytes for " + std::to_string(size) + " bytes");
  }
  return Error();
}

Error Mismatch(const char* key, const char* type) {
  return Error(std::string("json: payload") + (*key ? "." : "") + key + " is not " + type);
}

}  // namespace

// ---- payload ----

Result<std::string> EncodePayload(const Payload& p) try {
  OJson o = OJson::object();
  o["path"] = p.path;
  o["filename"] = p.filename;
  if (!p.content_type.empty()) o["content_type"] = p.content_type;
  o["purpose"] = p.purpose;
  o["size"] = p.size;
  o["sha256"] = p.sha256;
  o["mod_time"] = p.mod_time;
  if (p.sync) {
    auto sync = api::ToJSON(*p.sync);
    if (!sync) return Fail(sync.error());
    o["sync"] = OJson::parse(*sync);
  }
  return o.dump();
} catch (const nlohmann::json::exception& e) {
  return Fail(Error(std::string("upload: payload: ") + e.what()));
}

Result<Payload> DecodePayload(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error("invalid JSON"));
  if (!j.is_object()) return Fail(Mismatch("", "an object"));
  Payload p;
  // As for any stored record, a key that is absent or null leaves the field empty.
  auto str = [&](const char* key, std::string& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_string()) return Mismatch(key, "a string");
    out = it->get<std::string>();
    return Error();
  };
  auto num = [&](const char* key, std::int64_t& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_number_integer()) return Mismatch(key, "a whole number");
    out = it->get<std::int64_t>();
    return Error();
  };
  if (Error e = str("path", p.path)) return Fail(e);
  if (Error e = str("filename", p.filename)) return Fail(e);
  if (Error e = str("content_type", p.content_type)) return Fail(e);
  if (Error e = str("purpose", p.purpose)) return Fail(e);
  if (Error e = num("size", p.size)) return Fail(e);
  if (Error e = str("sha256", p.sha256)) return Fail(e);
  if (Error e = num("mod_time", p.mod_time)) return Fail(e);
  if (auto it = j.find("sync"); it != j.end() && !it->is_null()) {
    auto ref = api::FromJSON<api::SyncFileRef>(it->dump());
    if (!ref) return Fail(ref.error());
    p.sync = std::move(*ref);
  }
  return p;
}

// ---- preparing and enqueueing ----

Result<Prepared> Prepare(const Context& ctx, const Request& req) {
  const std::string path = AbsolutePath(req.path);
  auto st = sys::StatFile(path);
  if (!st) return Fail(st.error());
  if (!st->regular) return Fail(Error("upload: " + path + " is not a regular file"));

  std::string sha = req.sha256;
  // A hash made for another size or time may be that of other bytes: a rewrite of the same size
  // in between would otherwise go out under the old content's hash.
  if (sha.empty() || req.size != st->size ||
      (req.mod_time_ns != 0 && req.mod_time_ns != st->mod_time_ns)) {
    auto digest = crypto::HashFile(ctx, path);
    if (!digest) return Fail(digest.error());
    // A file that is still being written would be announced with a size and a hash that do not
    // belong together, and the server would refuse the assembled upload for good. Such a file
    // is refused here, so that its producer tries again once it has settled.
    auto after = sys::StatFile(path);
    if (!after) return Fail(after.error());
    if (static_cast<std::int64_t>(digest->size) != st->size || after->size != st->size ||
        after->mod_time_ns != st->mod_time_ns) {
      return Fail(Error("upload: " + path + " changed while it was hashed"));
    }
    sha = std::move(digest->hex);
  }

  Payload p;
  p.path = path;
  p.filename = FromPath(ToPath(path).filename());
  p.content_type = req.content_type;
  p.purpose = req.purpose;
  p.size = st->size;
  p.sha256 = sha;
  p.mod_time = st->mod_time_ns;
  p.sync = req.sync;

  Prepared out;
  out.key = !req.idempotency_key.empty() ? req.idempotency_key
                                         : "upload:" + req.purpose + ":" + sha + ":" + path;
  auto payload = EncodePayload(p);
  if (!payload) return Fail(payload.error());
  out.payload = std::move(*payload);
  return out;
}

Result<outbox::EnqueueResult> EnqueueTx(const Context& ctx, outbox::Outbox& ob, db::Tx& tx,
                                        const Prepared& item) {
  return ob.EnqueueTx(ctx, tx, kKind, item.key, item.payload);
}

// ---- errors ----

const Error& ErrSourceGone() {
  static const Error e("upload: source file is gone");
  return e;
}

const Error& ErrSourceChanged() {
  static const Error e("upload: source file changed since enqueue");
  return e;
}

const Error& ErrUploadLost() {
  static const Error e("upload: server no longer knows the upload; starting over");
  return e;
}

Error NewStorageError(int status, std::string code) {
  std::string text = "storage responded " + std::to_string(status) + " " + code;
  return Error::Typed(std::move(text), std::make_shared<StorageError>(status, std::move(code)));
}

std::string StorageCode(std::string_view body) {
  constexpr std::string_view kOpen = "<Code>";
  constexpr std::string_view kClose = "</Code>";
  std::size_t open = body.find(kOpen);
  std::size_t close = body.find(kClose);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string();
  std::size_t start = open + kOpen.size();
  if (close < start) return std::string();
  return std::string(body.substr(start, close - start));
}

Tuning WithDefaults(Tuning t) {
  if (t.part_attempts <= 0) t.part_attempts = 5;
  if (t.retry_delay <= Duration::zero()) t.retry_delay = 1s;
  if (t.presign_batch <= 0) t.presign_batch = 10;
  if (t.part_timeout <= Duration::zero()) t.part_timeout = 10min;
  return t;
}

// ---- the uploader ----

Uploader::Uploader(outbox::Outbox& ob, std::shared_ptr<net::HttpClient> s3, log::Logger logger,
                   Tuning tuning, Clock& clock)
    : ob_(ob),
      db_(ob.DB()),
      s3_(std::move(s3)),
      log_(std::move(logger)),
      t_(WithDefaults(tuning)),
      clock_(clock) {}

Result<std::unique_ptr<Uploader>> Uploader::New(outbox::Outbox& ob,
                                                std::shared_ptr<net::HttpClient> s3,
                                                log::Logger logger, Tuning tuning, Clock& clock) {
  if (Error e = ob.DB().ExecScript(Context(), kSchema)) return Fail(Wrap("upload: schema", e));
  return std::unique_ptr<Uploader>(
      new Uploader(ob, std::move(s3), std::move(logger), tuning, clock));
}

Result<std::int64_t> Uploader::Enqueue(const Context& ctx, const Request& req) {
  auto item = Prepare(ctx, req);
  if (!item) return Fail(item.error());
  auto r = ob_.Enqueue(ctx, kKind, item->key, item->payload);
  if (!r) return Fail(r.error());
  return r->id;
}

Result<Progress> Uploader::Progress(const Context& ctx, std::int64_t item_id) {
  upload::Progress out;
  Error e = db_.QueryRow(ctx, "SELECT part_count FROM uploads WHERE item_id = ?", {item_id},
                         [&](const db::Row& r) {
                           out.parts = r.Int64(0);
                           return Error();
                         });
  if (Is(e, db::ErrNoRows())) return upload::Progress{};
  if (e) return Fail(e);
  e = db_.QueryRow(ctx, "SELECT COUNT(*) FROM upload_parts WHERE item_id = ?", {item_id},
                   [&](const db::Row& r) {
                     out.done = r.Int64(0);
                     return Error();
                   });
  if (e) return Fail(e);
  return out;
}

// ---- delivering one item ----

// An upload in progress as the handler keeps it.
struct Uploader::State {
  std::string upload_id;
  std::string key;
  std::int64_t part_size = 0;
  std::int64_t part_count = 0;
  std::map<std::int64_t, std::string> etags;  // parts already stored
};

// One delivery of one item: the steps share the item, its payload, the API client and the state.
class Uploader::Run {
 public:
  Run(Uploader& u, api::ClientWithResponses& api, const outbox::Item& item)
      : u_(u), api_(api), item_(item) {}

  Error Deliver(const Context& ctx) {
    auto p = DecodePayload(item_.payload);
    if (!p) return outbox::Permanent(Wrap("upload: bad payload", p.error()));
    p_ = std::move(*p);

    auto st = sys::StatFile(p_.path);
    if (!st) {
      if (Is(st.error(), ErrNotExist())) return Abandon(ctx, outbox::Permanent(ErrSourceGone()));
      return Wrap("upload", st.error());
    }
    if (!st->regular) return Abandon(ctx, outbox::Permanent(ErrSourceChanged()));
    // Size and time stand for the content, so that a delivery does not read the file twice. A
    // new time alone is often a save of the same content: then the announced content is still
    // there and goes out. A new content ends the item; its producer finds the change itself
    // (the scanner sees a time that differs from its index) and queues it under a new key.
    if (st->size != p_.size || st->mod_time_ns != p_.mod_time) {
      auto same = StillAnnounced(ctx, *st);
      if (!same) return same.error();
      if (!*same) return Abandon(ctx, outbox::Permanent(ErrSourceChanged()));
      p_.mod_time = st->mod_time_ns;
      // Kept, so that a retry of this item does not hash the file again.
      if (auto enc = EncodePayload(p_)) {
        (void)u_.db_.Exec(Context(), "UPDATE items SET payload = ? WHERE id = ?",
                          {db::Blob{*enc}, item_.id}, kLazy);
      }
    }
    // A file that is there but cannot be read (locked, no permission) may be readable later.
    if (auto f = sys::OpenRead(p_.path); !f) return Wrap("upload", f.error());

    auto loaded = Load(ctx);
    if (!loaded) return loaded.error();
    if (*loaded) {
      // A plan stored by an earlier version, or from a server that answered nonsense, would make
      // every delivery (and so every start) fail the same way: it is dropped and asked anew.
      if (Error bad = CheckPlan(s_.part_size, s_.part_count, p_.size)) {
        u_.log_.Warn("dropping a stored upload plan that does not fit the file",
                     {{"item", item_.id}, {"upload_id", s_.upload_id}, {"err", bad}});
        Reset();
        s_ = State{};
        *loaded = false;
      }
    }
    if (!*loaded) {
      if (Error e = Initiate(ctx)) return e;
    }

    std::vector<std::int64_t> missing;
    for (std::int64_t n = 1; n <= s_.part_count; ++n) {
      if (!s_.etags.count(n)) missing.push_back(n);
    }
    if (!s_.etags.empty()) {
      u_.log_.Info("resuming upload", {{"item", item_.id},
                                       {"upload_id", s_.upload_id},
                                       {"done", static_cast<std::int64_t>(s_.etags.size())},
                                       {"parts", s_.part_count}});
    }
    const std::size_t batch = static_cast<std::size_t>(u_.t_.presign_batch);
    for (std::size_t i = 0; i < missing.size(); i += batch) {
      std::vector<std::int64_t> group(
          missing.begin() + static_cast<std::ptrdiff_t>(i),
          missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), i + batch)));
      if (Error e = UploadBatch(ctx, group)) {
        if (Is(e, ErrUploadLost())) Reset();
        return e;
      }
    }
    // The parts were read while the upload went on: a file that changed meanwhile may have sent
    // bytes of its new content under the announced hash. The server is asked to put the parts
    // together only while the file still holds the announced content.
    auto now = sys::StatFile(p_.path);
    if (!now) {
      if (Is(now.error(), ErrNotExist())) {
        return Abandon(ctx, outbox::Permanent(ErrSourceGone()));
      }
      return Wrap("upload", now.error());
    }
    if (now->size != p_.size || now->mod_time_ns != p_.mod_time) {
      auto same = StillAnnounced(ctx, *now);
      if (!same) return same.error();
      if (!*same) return Abandon(ctx, outbox::Permanent(ErrSourceChanged()));
    }
    Error done = Complete(ctx);
    return outbox::IsPermanent(done) ? Abandon(ctx, done) : done;
  }

 private:
  using Urls = std::map<std::int64_t, api::PresignedPart>;

  // The stored state of the item: false when there is none.
  Result<bool> Load(const Context& ctx) {
    bool found = false;
    Error e = u_.db_.QueryRow(
        ctx, "SELECT upload_id, key, part_size, part_count FROM uploads WHERE item_id = ?",
        {item_.id}, [&](const db::Row& r) {
          s_.upload_id = r.Text(0);
          s_.key = r.Text(1);
          s_.part_size = r.Int64(2);
          s_.part_count = r.Int64(3);
          found = true;
          return Error();
        });
    if (Is(e, db::ErrNoRows())) return false;
    if (e) return Fail(e);
    if (s_.upload_id.empty()) {
      // Only the mark that a create went out: no plan to resume.
      begun_ = true;
      s_ = State{};
      return false;
    }
    e = u_.db_.Query(ctx, "SELECT part_number, etag FROM upload_parts WHERE item_id = ?",
                     {item_.id}, [&](const db::Row& r) {
                       s_.etags[r.Int64(0)] = r.Text(1);
                       return Error();
                     });
    if (e) return Fail(e);
    return found;
  }

  // Whether the file, whose attributes are now `now`, still holds the announced content: read
  // through SHA-256 and unchanged while it was read. A file that is still being written does
  // not hold it. A read failure is returned (the item is retried).
  Result<bool> StillAnnounced(const Context& ctx, const sys::FileStat& now) {
    if (now.size != p_.size) return false;
    auto digest = crypto::HashFile(ctx, p_.path);
    if (!digest) {
      if (Is(digest.error(), ErrNotExist())) return false;
      return Fail(Wrap("upload", digest.error()));
    }
    auto after = sys::StatFile(p_.path);
    if (!after) {
      if (Is(after.error(), ErrNotExist())) return false;
      return Fail(Wrap("upload", after.error()));
    }
    if (after->size != now.size || after->mod_time_ns != now.mod_time_ns) return false;
    return digest->hex == p_.sha256;
  }

  // Stored state is dropped on a background context: it must go even while the loop is ending,
  // or the next delivery would resume an upload the server has forgotten.
  void Reset() {
    (void)u_.db_.Exec(Context(), "DELETE FROM uploads WHERE item_id = ?", {item_.id}, kLazy);
  }

  // The item fails for good (`why`): an upload begun for it must not stay open on the server,
  // holding its parts until the store's clean-up (a file changed or removed between two
  // deliveries, or a kill, leaves one behind). While the server cannot be asked, the item stays
  // pending and the abort is tried again; an answer that will not change ends the item.
  Error Abandon(const Context& ctx, const Error& why) {
    auto loaded = Load(ctx);
    if (!loaded) return loaded.error();
    if (!*loaded) {
      if (!begun_) return why;
      // A delivery ended (killed) after asking for the upload and before storing the answer: the
      // server keeps that upload open under the item's key, and asking again names it.
      if (Error e = Initiate(ctx)) {
        if (!outbox::IsPermanent(e)) return e;
        Reset();
        return why;
      }
    }
    auto r = api_.AbortUploadWithResponse(ctx, s_.upload_id);
    if (!r) return Wrap("upload: abort", r.error());
    const int status = r->StatusCode();
    if (status == 401 || status == 408 || status == 429 || status >= 500) {
      return api::CheckStatus(*r, {204});
    }
    // 404: the server forgot it or it was completed; either way nothing is left open by us.
    if (status != 204 && status != 404) {
      u_.log_.Warn(
          "upload abort refused",
          {{"item", item_.id}, {"upload_id", s_.upload_id}, {"err", api::CheckStatus(*r, {204})}});
    }
    Reset();
    return why;
  }

  Error Initiate(const Context& ctx) {
    api::UploadRequest body;
    if (!p_.content_type.empty()) body.content_type = p_.content_type;
    body.filename = p_.filename;
    body.idempotency_key = item_.idempotency_key;
    body.purpose = p_.purpose;
    body.sha256 = p_.sha256;
    body.size = p_.size;
    body.sync = p_.sync;
    // Marked before the request: should the agent be killed before the answer is stored, the next
    // delivery knows that an upload may be open on the server for this item, and can abort it
    // when the item ends for good. (A crash of the machine may take the mark with it; an upload
    // then left open is cleared by the store's own expiry of unfinished uploads.)
    auto marked = u_.db_.Exec(Context(),
                              "INSERT OR REPLACE INTO uploads (item_id, upload_id, key, part_size, "
                              "part_count) VALUES (?, '', '', 0, 0)",
                              {item_.id}, kLazy);
    if (!marked) return marked.error();
    auto r = api_.CreateUploadWithResponse(ctx, body);
    if (!r) return Wrap("upload: create", r.error());
    if (Error e = api::CheckStatus(*r, {200, 201})) {
      return r->StatusCode() == 400 ? outbox::Permanent(e) : e;
    }
    const std::optional<api::Upload>& up = r->JSON201 ? r->JSON201 : r->JSON200;
    if (!up) return Error("upload: invalid initiate response");
    if (Error bad = CheckPlan(up->part_size, up->part_count, p_.size)) {
      return Error::Wrap("upload: invalid initiate response", bad);
    }
    s_ = State{up->upload_id, up->key, up->part_size, up->part_count, {}};
    auto stored = u_.db_.Exec(Context(),
                              "INSERT OR REPLACE INTO uploads (item_id, upload_id, key, part_size, "
                              "part_count) VALUES (?, ?, ?, ?, ?)",
                              {item_.id, s_.upload_id, s_.key, s_.part_size, s_.part_count},
                              kLazy);
    if (!stored) return stored.error();
    return Error();
  }

  // Presigned URLs for the parts of `group` that are still missing.
  Result<Urls> Presign(const Context& ctx, const std::vector<std::int64_t>& group) {
    api::PresignRequest body;
    for (std::int64_t n : group) {
      if (!s_.etags.count(n)) body.part_numbers.push_back(n);
    }
    Urls out;
    if (body.part_numbers.empty()) return out;
    auto r = api_.PresignPartsWithResponse(ctx, s_.upload_id, body);
    if (!r) return Fail(Wrap("upload: presign", r.error()));
    if (r->StatusCode() == 404) return Fail(ErrUploadLost());
    if (Error e = api::CheckStatus(*r, {200})) return Fail(e);
    auto parts = api::RequireJSON("PresignParts", 200, r->JSON200);
    if (!parts) return Fail(parts.error());
    for (auto& part : parts->parts) out[part.part_number] = std::move(part);
    // The file's bytes go wherever these URLs point, so they must be as private as the service:
    // plain http only while the service itself is spoken to that way (a local test service).
    bool plain_ok = false;
    if (r->HTTPResponse) {
      auto server = net::ParseUrl(r->HTTPResponse->url);
      plain_ok = server && server->scheme == "http";
    }
    for (std::int64_t n : body.part_numbers) {
      auto it = out.find(n);
      if (it == out.end()) {
        return Fail(Error("upload: server returned no URL for part " + std::to_string(n)));
      }
      auto url = net::ParseHttpUrl(it->second.url);
      if (!url || (url->scheme != "https" && !plain_ok)) {
        return Fail(Error("upload: presigned URL for part " + std::to_string(n) + " (" +
                          Excerpt(net::RedactUrl(it->second.url), 200) + ") is not " +
                          (plain_ok ? "an http or https URL" : "an https URL")));
      }
    }
    return out;
  }

  // A URL that expires within the margin (or whose expiry the server left out) is not used.
  bool Expiring(const api::PresignedPart& p) {
    return api::IsZero(p.expires_at) || p.expires_at < u_.clock_.Now() + kUrlMargin;
  }

  Error UploadBatch(const Context& ctx, const std::vector<std::int64_t>& group) {
    auto urls = Presign(ctx, group);
    if (!urls) return urls.error();
    for (std::int64_t n : group) {
      if (s_.etags.count(n)) continue;
      Error last;
      bool stored = false;
      for (int j = 1; j <= u_.t_.part_attempts && !stored; ++j) {
        if (Expiring(urls->at(n))) {
          urls = Presign(ctx, group);
          if (!urls) return urls.error();
        }
        auto etag = PutPart(ctx, n, urls->at(n).url);
        if (etag) {
          auto r = u_.db_.Exec(
              Context(),
              "INSERT OR REPLACE INTO upload_parts (item_id, part_number, etag) VALUES (?, ?, ?)",
              {item_.id, n, *etag}, kLazy);
          if (!r) return r.error();
          s_.etags[n] = std::move(*etag);
          stored = true;
          break;
        }
        last = etag.error();
        const auto* se = As<StorageError>(last);
        if (se && se->status == 403) {
          // A rejected URL (expired early, or signed with an old key) is replaced at once: the
          // storage will not change its mind by waiting.
          u_.log_.Info("presigned URL rejected, re-requesting", {{"part", n}, {"code", se->code}});
          urls = Presign(ctx, group);
          if (!urls) return urls.error();
          continue;
        }
        if (se && se->status == 404) return ErrUploadLost();
        if (ctx.Canceled()) return ctx.Err();
        u_.log_.Warn("part upload failed", {{"part", n}, {"attempt", j}, {"err", last}});
        if (Error e = Sleep(ctx, u_.clock_, j * u_.t_.retry_delay)) return e;
      }
      if (!stored)
        return Error::WrapText("upload: part " + std::to_string(n) + ": " + last.Text(), last);
    }
    return Error();
  }

  // Sends part n from its byte range of the file, streamed: only a small buffer of it is in
  // memory at any time. Returns the storage's ETag.
  Result<std::string> PutPart(const Context& ctx, std::int64_t n, const std::string& url) {
    std::int64_t offset = (n - 1) * s_.part_size;
    std::int64_t length = std::max<std::int64_t>(0, std::min(s_.part_size, p_.size - offset));
    net::Request req;
    req.method = "PUT";
    req.url = url;
    req.body = length == 0 ? net::Body::Bytes(std::string())
                           : net::Body::File({p_.path, static_cast<std::uint64_t>(offset),
                                              static_cast<std::uint64_t>(length)});
    auto [pctx, cancel] = WithTimeout(ctx, u_.clock_, u_.t_.part_timeout);
    ScopedCancel guard(cancel);
    auto rsp = u_.s3_->Do(pctx, req);
    if (!rsp) return Fail(rsp.error());
    std::string body(kMaxStorageBody, '\0');
    std::size_t got = 0;
    while (got < body.size()) {
      auto k = rsp->Read(body.data() + got, body.size() - got);
      if (!k || *k == 0) break;
      got += *k;
    }
    body.resize(got);
    rsp->Close();
    if (rsp->status_code == 200) {
      std::string etag = rsp->headers.Get("ETag");
      if (etag.empty()) {
        return Fail(Error(
            "upload: storage returned no ETag (is the bucket's CORS/expose-headers config missing "
            "ETag?)"));
      }
      return etag;
    }
    return Fail(NewStorageError(rsp->status_code, StorageCode(body)));
  }

  Error Complete(const Context& ctx) {
    api::CompleteRequest body;
    for (std::int64_t n = 1; n <= s_.part_count; ++n) {
      body.parts.push_back(api::PartETag{s_.etags[n], n});
    }
    auto r = api_.CompleteUploadWithResponse(ctx, s_.upload_id, body);
    if (!r) return Wrap("upload: complete", r.error());
    switch (r->StatusCode()) {
      case 200: {
        std::string key = r->JSON200 ? r->JSON200->key : s_.key;
        std::int64_t size = r->JSON200 ? r->JSON200->size : p_.size;
        u_.log_.Info("upload complete", {{"item", item_.id}, {"key", key}, {"size", size}});
        return Error();
      }
      case 404:
        Reset();
        return ErrUploadLost();
      case 400: {
        api::Error answer = api::FromJSON<api::Error>(r->Body).value_or(api::Error{});
        if (answer.code == "sha256_mismatch") {
          // The parts were read while the file changed. Its new content is queued by its
          // producer; this upload is given up (and aborted by the caller).
          auto st = sys::StatFile(p_.path);
          if (!st || st->size != p_.size || st->mod_time_ns != p_.mod_time) {
            return outbox::Permanent(ErrSourceChanged());
          }
        }
        if (answer.code == "invalid_part" || answer.code == "invalid_part_order") {
          // The storage lost or refused some parts: every part goes again under the same upload.
          (void)u_.db_.Exec(Context(), "DELETE FROM upload_parts WHERE item_id = ?", {item_.id},
                            kLazy);
          return Error("upload: complete rejected parts (" +
                       Excerpt(answer.message, kMaxServerText) + "); re-uploading");
        }
        return outbox::Permanent(
            Error("upload: complete rejected: " + Excerpt(answer.code, kMaxServerText) + ": " +
                  Excerpt(answer.message, kMaxServerText)));
      }
      default:
        return api::CheckStatus(*r, {200});
    }
  }

  Uploader& u_;
  api::ClientWithResponses& api_;
  const outbox::Item& item_;
  Payload p_;
  State s_;
  bool begun_ = false;  // a create went out earlier, its answer never stored
};

outbox::Handler Uploader::Handler(std::shared_ptr<api::ClientWithResponses> api) {
  return [this, api = std::move(api)](const Context& ctx, const outbox::Item& item) {
    return Run(*this, *api, item).Deliver(ctx);
  };
}

}  // namespace tobrinel::upload
