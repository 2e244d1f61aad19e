// Multipart uploads: the device endpoints that create, presign, complete and abort them, and the
// storage that takes the parts through presigned URLs with the answers of an S3-style store.
#include <algorithm>

#include "base/timefmt.h"
#include "records.h"
#include "service.h"
#include "sha256.h"
#include "util.h"

namespace tobrinel::devserver {

namespace {

// Runs an upload from announcement to finished file over state guarded by mu_. CreateUpload
// records what the device announces, PresignParts hands out signed URLs, StoragePut takes the
// bytes sent to them, and CompleteUpload checks the listed parts, joins them and compares the
// SHA-256 of the result with the announced one. An upload accepts parts only while its status is
// "in_progress"; completion and abort both end that. The device calls authenticate the device,
// whereas StoragePut relies on the signature in the URL alone.
constexpr int kMaxParts = 10000;

// One answer for an unknown id, another device's upload and a status that rules the call out, so a
// device cannot tell these cases apart.
Response NoUpload() { return Response::Error(404, "not_found", "no such upload"); }

// Strips one pair of surrounding quotes, so an entity tag matches whether or not the device kept
// the quotes of the ETag header. A string holding a single quote character is left alone.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

bool IsTime(const Json& j) {
  return j.is_string() && ParseRFC3339(j.get<std::string>()).has_value();
}

// The reference to a synced file, or the problem with it.
std::string CheckSyncRef(const Json& s) {
  if (!s.is_object()) return "\"sync\" must be an object";
  if (!s.contains("mtime") || !IsTime(s["mtime"])) return "\"sync.mtime\" must be an RFC 3339 time";
  // Unlike "mtime", this field may be missing or null; only a value that is present has to parse.
  if (s.contains("observed_at") && !s["observed_at"].is_null() && !IsTime(s["observed_at"])) {
    return "\"sync.observed_at\" must be an RFC 3339 time";
  }
  if (!s.contains("rel_path") || !s["rel_path"].is_string() ||
      s["rel_path"].get<std::string>().empty()) {
    return "\"sync.rel_path\" is required";
  }
  if (!s.contains("scope_id") || !s["scope_id"].is_string() ||
      s["scope_id"].get<std::string>().empty()) {
    return "\"sync.scope_id\" is required";
  }
  // An empty string means the reference is acceptable; CreateUpload tests for exactly that.
  return std::string();
}

}  // namespace

// Validates the announcement field by field, then either returns the open upload of the same
// device and idempotency key with 200 or creates a new one with 201. The body is parsed before the
// lock is taken, but a bad body is reported only after authentication, so an unauthenticated
// caller gets the refusal instead.
Response Service::CreateUpload(const Request& req) {
  auto body = ParseObject(req.body);
  std::lock_guard<std::mutex> l(mu_);
  Response refusal;
  Device* d = Authenticate(req, &refusal);
  if (!d) return refusal;
  if (!body) return BadRequest("body must be a JSON object");
  const Json& b = *body;
  auto nonempty = [&](const char* k) {
    return b.contains(k) && b[k].is_string() && !b[k].get<std::string>().empty();
  };
  if (!nonempty("filename")) return BadRequest("\"filename\" is required");
  if (!nonempty("idempotency_key")) return BadRequest("\"idempotency_key\" is required");
  static const std::set<std::string> kPurposes = {"run", "sync", "recording"};
  if (!b.contains("purpose") || !b["purpose"].is_string() ||
      kPurposes.count(b["purpose"].get<std::string>()) == 0) {
    return BadRequest("\"purpose\" must be \"run\", \"sync\" or \"recording\"");
  }
  if (!b.contains("sha256") || !b["sha256"].is_string() ||
      !IsLowerOrUpperHex(b["sha256"].get<std::string>(), 64)) {
    return BadRequest("\"sha256\" must be 64 hex digits");
  }
  // Zero is allowed: an empty file is still uploaded, as one part of no bytes.
  if (!b.contains("size") || !b["size"].is_number_integer() || b["size"].get<std::int64_t>() < 0) {
    return BadRequest("\"size\" must be a whole number of bytes");
  }
  if (b.contains("content_type") && !b["content_type"].is_null() &&
      !b["content_type"].is_string()) {
    return BadRequest("\"content_type\" must be a string");
  }
  // A null "sync" counts as absent. A reference sent with another purpose is optional but still
  // has to be well formed.
  bool has_sync = b.contains("sync") && !b["sync"].is_null();
  if (has_sync) {
    std::string problem = CheckSyncRef(b["sync"]);
    if (!problem.empty()) return BadRequest(problem);
  } else if (b["purpose"] == "sync") {
    return BadRequest("a \"sync\" upload needs the \"sync\" reference");
  }
  std::string key = b["idempotency_key"].get<std::string>();
  // Lower case on both sides makes the later comparisons independent of how the device writes its
  // hex digits.
  std::string sha = Lower(b["sha256"].get<std::string>());
  std::int64_t size = b["size"].get<std::int64_t>();

  Upload* open = nullptr;
  // Keys are looked up per device, so two devices may use the same one. An upload already
  // completed or aborted does not count as open, and its key then starts a new upload.
  if (auto by_key = upload_by_key_.find({d->id, key}); by_key != upload_by_key_.end()) {
    auto it = uploads_.find(by_key->second);
    if (it != uploads_.end() && it->second->status == "in_progress") open = it->second.get();
  }
  if (Upload* u = open) {
    // A repeat of the same request gets the same upload; the same key for other content is a
    // fault of the device that retrying cannot mend.
    if (u->size != size || Lower(u->request["sha256"].get<std::string>()) != sha) {
      return Response::Error(400, "idempotency_key_reused",
                             "idempotency key already used for a different file");
    }
    ++u->create_requests;
    Changed();
    return Response::Json(200, Json{{"key", u->key},
                                    {"part_count", u->part_count},
                                    {"part_size", u->part_size},
                                    {"upload_id", u->id}});
  }

  auto u = std::make_unique<Upload>();
  u->id = NewID("up_");
  u->device_id = d->id;
  u->idempotency_key = key;
  // The request is kept as sent, which is why the hash is lowered again wherever it is read back
  // from here.
  u->request = b;
  u->size = size;
  // Very large files get larger parts, so that no upload needs more parts than the store takes.
  u->part_size = std::max<std::int64_t>(settings_.part_size, (size + kMaxParts - 1) / kMaxParts);
  // Rounds up, so a short last part is counted. The formula alone would give 0 for an empty file,
  // and then no part number could be presigned.
  u->part_count = size == 0 ? 1 : static_cast<int>((size + u->part_size - 1) / u->part_size);
  u->key = "devices/" + d->id + "/" + b["purpose"].get<std::string>() + "/" + u->id + "/" +
           b["filename"].get<std::string>();
  u->created_at = clock_.Now();
  Json out{{"key", u->key},
           {"part_count", u->part_count},
           {"part_size", u->part_size},
           {"upload_id", u->id}};
  log_.Info("upload created", {{"upload_id", u->id}, {"device_id", d->id}, {"size", size}});
  // Replaces the entry of an earlier, finished upload under this key; that upload stays reachable
  // by its id.
  upload_by_key_[{d->id, key}] = u->id;
  // The assignment empties u, so the answer and the log line had to be built before it.
  uploads_[u->id] = std::move(u);
  Changed();
  return Response::Json(201, out);
}

// Signs upload id, part number, expiry and epoch, joined by newlines. StoragePut rebuilds the same
// string in the same order, so a change here must be made there too. The signature covers the raw
// id, while the path carries the percent-encoded one. Reads presign_epoch_, so the caller must
// hold mu_, as PresignParts does.
std::string Service::PartURL(const Upload& u, int part, std::int64_t expires) const {
  std::string epoch = std::to_string(presign_epoch_);
  std::string exp = std::to_string(expires);
  std::string sig =
      HmacSha256Hex(signing_key_, u.id + "\n" + std::to_string(part) + "\n" + exp + "\n" + epoch);
  return base_url_ + "/storage/" + PercentEncode(u.id) + "/" + std::to_string(part) +
         "?X-Expires=" + exp + "&X-Epoch=" + epoch + "&X-Signature=" + sig;
}

// Signs one URL for each requested part number and records nothing on the upload, so a device may
// ask again for the same parts, for instance after the URLs have expired.
Response Service::PresignParts(const Request& req, const std::string& id) {
  auto body = ParseObject(req.body);
  std::lock_guard<std::mutex> l(mu_);
  Response refusal;
  Device* d = Authenticate(req, &refusal);
  if (!d) return refusal;
  auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second->device_id != d->id ||
      it->second->status != "in_progress") {
    return NoUpload();
  }
  Upload& u = *it->second;
  if (!body || !body->contains("part_numbers") || !(*body)["part_numbers"].is_array() ||
      (*body)["part_numbers"].empty()) {
    return BadRequest("body must be {\"part_numbers\": [...]} with at least one number");
  }
  // Computed once, so all URLs of one answer expire together. The signed value is in whole
  // seconds.
  Time expires = clock_.Now() + std::chrono::seconds(settings_.presign_ttl_seconds);
  auto expires_unix =
      std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  Json parts = Json::array();
  for (const auto& n : (*body)["part_numbers"]) {
    // A single bad number refuses the whole request. The check is made on 64 bits, so the
    // narrowing to int below cannot change the value.
    if (!n.is_number_integer() || n.get<std::int64_t>() < 1 ||
        n.get<std::int64_t>() > u.part_count) {
      return Response::Error(400, "invalid_part_number",
                             "part numbers run from 1 to " + std::to_string(u.part_count));
    }
    int part = n.get<int>();
    parts.push_back(Json{{"expires_at", FormatRFC3339(expires)},
                         {"part_number", part},
                         {"url", PartURL(u, part, expires_unix)}});
  }
  return Response::Json(200, Json{{"parts", parts}});
}

// Takes the bytes of one part. The checks run in a fixed order: signature first, then expiry and
// epoch, then the length header, then the state of the upload. The numbers in the URL are parsed
// only once the signature has matched, because std::stoll and std::stoi throw on text that is not
// a number.
Response Service::StoragePut(const Request& req, const std::string& id, const std::string& part) {
  auto expires = req.Query("X-Expires");
  auto epoch = req.Query("X-Epoch");
  auto sig = req.Query("X-Signature");
  if (!expires || !epoch || !sig) {
    return Response::StorageError(403, "AccessDenied",
                                  "Query-string authentication requires the Signature, Expires "
                                  "and Epoch parameters");
  }
  std::string want;
  std::int64_t current_epoch = 0;
  {
    // The epoch is copied in the same locked section that computes the expected signature, so the
    // comparisons below can run without the lock.
    std::lock_guard<std::mutex> l(mu_);
    want = HmacSha256Hex(signing_key_, id + "\n" + part + "\n" + *expires + "\n" + *epoch);
    current_epoch = presign_epoch_;
  }
  if (!ConstantTimeEqual(*sig, want)) {
    return Response::StorageError(
        403, "SignatureDoesNotMatch",
        "The request signature we calculated does not match the signature you provided.");
  }
  // The signature covers both numbers, so they are the ones this service wrote.
  long long exp = std::stoll(*expires);
  long long url_epoch = std::stoll(*epoch);
  auto now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // URLs of an earlier epoch were expired early by the admin.
  if (now_unix >= exp || url_epoch != current_epoch) {
    return Response::StorageError(403, "AccessDenied", "Request has expired");
  }
  if (req.Header("content-length").empty()) {
    return Response::StorageError(411, "MissingContentLength",
                                  "You must provide the Content-Length HTTP header.");
  }
  int n = std::stoi(part);  // signed, so it is a number this service wrote
  {
    // An early look that spares storing the body when the upload is already over. It does not
    // settle the matter, as the lock is released again before the body is stored.
    std::lock_guard<std::mutex> l(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second->status != "in_progress") {
      return Response::StorageError(404, "NoSuchUpload",
                                    "The specified upload does not exist. The upload ID may be "
                                    "invalid, or the upload may have been aborted or completed.");
    }
  }
  std::int64_t size = static_cast<std::int64_t>(req.body.size());
  std::string blob = PutBlob(req.body);
  // The entity tag is the first 32 characters of the name PutBlob returned, in quotes.
  // CompleteUpload expects the device to send it back.
  std::string etag = "\"" + blob.substr(0, 32) + "\"";
  std::lock_guard<std::mutex> l(mu_);
  auto it = uploads_.find(id);
  // Checked again because the upload may have been completed or aborted while the body was being
  // stored; a part must not be added to it then.
  if (it == uploads_.end() || it->second->status != "in_progress") {
    return Response::StorageError(404, "NoSuchUpload", "The specified upload does not exist.");
  }
  // Uploading a part number again replaces the part, as the store does.
  it->second->parts[n] = Part{etag, blob, size, clock_.Now()};
  Changed();
  Response r = Response::Empty(200);
  r.SetHeader("ETag", etag);
  return r;
}

// Checks the part list against what was stored, joins the parts with the lock released, then looks
// the upload up afresh before marking it completed. A refused list leaves the status at
// "in_progress", so the device can send a part again and retry.
Response Service::CompleteUpload(const Request& req, const std::string& id) {
  auto body = ParseObject(req.body);
  // A unique_lock, because the lock is let go and retaken around the assembly.
  std::unique_lock<std::mutex> l(mu_);
  Response refusal;
  Device* d = Authenticate(req, &refusal);
  if (!d) return refusal;
  auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second->device_id != d->id || it->second->status == "aborted") {
    return NoUpload();
  }
  Upload& u = *it->second;
  if (!body || !body->contains("parts") || !(*body)["parts"].is_array()) {
    return BadRequest("body must be {\"parts\": [...]}");
  }
  std::vector<Json> list;
  for (const auto& p : (*body)["parts"]) {
    if (!p.is_object() || !p.contains("part_number") || !p["part_number"].is_number_integer() ||
        !p.contains("etag") || !p["etag"].is_string()) {
      return BadRequest("every part needs \"etag\" and \"part_number\"");
    }
    // Only these two fields are kept, so extra fields in an entry play no role when a repeated
    // list is compared with the first.
    list.push_back(Json{{"etag", p["etag"]}, {"part_number", p["part_number"]}});
  }
  if (u.status == "completed") {
    // The device did not learn of the completion (a lost answer): the same list completes again.
    if (list == u.completed_parts) {
      return Response::Json(200, Json{{"key", u.key}, {"size", u.size}});
    }
    return Response::Error(400, "invalid_part", "the upload was completed with other parts");
  }
  // Refuses with a 400, counting the refusal on the upload. It refers to u and so belongs to the
  // part before the lock is released; the hash mismatch further down does the same steps on v.
  auto reject = [&](const char* code, const std::string& message) {
    ++u.complete_rejections;
    Changed();
    log_.Info("upload completion rejected", {{"upload_id", u.id}, {"code", code}});
    return Response::Error(400, code, message);
  };
  if (list.empty()) return reject("invalid_part", "the part list is empty");
  for (std::size_t i = 1; i < list.size(); ++i) {
    // Strictly ascending, so a repeated number such as 1, 2, 2 is refused as well.
    if (list[i]["part_number"].get<std::int64_t>() <=
        list[i - 1]["part_number"].get<std::int64_t>()) {
      return reject("invalid_part_order", "the part list must be in ascending order");
    }
  }
  std::vector<std::string> part_shas;
  std::map<std::string, StoredBlob> stored;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::int64_t n = list[i]["part_number"].get<std::int64_t>();
    // The range test comes before the cast, since a large 64-bit number could otherwise wrap to
    // the number of a real part.
    auto p = n >= 1 && n <= kMaxParts ? u.parts.find(static_cast<int>(n)) : u.parts.end();
    if (p == u.parts.end() ||
        Unquote(p->second.etag) != Unquote(list[i]["etag"].get<std::string>())) {
      return reject("invalid_part", "part " + std::to_string(n) +
                                        " was not uploaded or its entity tag does not match");
    }
    // The list must run 1, 2, 3 without gaps. For 1, 3 with part 3 uploaded, the second entry has
    // i = 1 and n = 3, and the answer names part 2 as missing.
    if (n != static_cast<std::int64_t>(i) + 1) {
      return reject("invalid_part", "part " + std::to_string(i + 1) + " is missing from the list");
    }
    // Every part but the last must be full, and the last holds the rest. For 25 bytes in parts of
    // 10, part_count is 3 and the sizes are 10, 10 and 25 - 20 = 5. An empty file expects 0 bytes
    // in its single part.
    std::int64_t want = i + 1 < static_cast<std::size_t>(u.part_count)
                            ? u.part_size
                            : u.size - u.part_size * (u.part_count - 1);
    if (p->second.size != want) {
      return reject("invalid_part", "part " + std::to_string(n) + " has " +
                                        std::to_string(p->second.size) + " bytes, expected " +
                                        std::to_string(want));
    }
    // part_shas keeps the order and any repeats, while stored holds one entry per distinct
    // content. Two identical parts therefore share a blob but are still joined twice.
    part_shas.push_back(p->second.sha256);
    auto b = blobs_.find(p->second.sha256);
    if (b != blobs_.end()) stored.insert(*b);
  }
  // Catches a list that stops early: 1, 2 for an upload of three parts passes every check in the
  // loop.
  if (list.size() != static_cast<std::size_t>(u.part_count)) {
    return reject("invalid_part", "the upload has " + std::to_string(u.part_count) + " parts");
  }
  // The parts are joined without the lock: a large upload takes a while to copy, and the other
  // devices' requests must not wait for it.
  std::string upload_id = u.id;
  std::string announced = Lower(u.request["sha256"].get<std::string>());
  l.unlock();
  auto assembled = AssembleBlobs(part_shas, stored);
  l.lock();
  // The iterator and u may be stale once the lock has been released, so the upload is found again
  // by its id and only v is used from here on.
  it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second->status == "aborted") return NoUpload();
  Upload& v = *it->second;
  if (v.status == "completed") {
    // A repeated completion ran beside this one and finished first.
    if (list == v.completed_parts)
      return Response::Json(200, Json{{"key", v.key}, {"size", v.size}});
    return Response::Error(400, "invalid_part", "the upload was completed with other parts");
  }
  if (!assembled) {
    log_.Warn("assembling an upload failed", {{"upload_id", v.id}, {"err", assembled.error()}});
    return Response::Error(500, "internal", "assembling the upload failed");
  }
  const std::string& sha = assembled->first;
  // The sizes were checked part by part, but only this comparison shows that the joined content is
  // the announced file.
  if (sha != announced) {
    ++v.complete_rejections;
    Changed();
    log_.Info("upload completion rejected", {{"upload_id", v.id}, {"code", "sha256_mismatch"}});
    return Response::Error(400, "sha256_mismatch",
                           "the assembled file has the SHA-256 " + sha +
                               ", the upload was announced with " +
                               v.request["sha256"].get<std::string>());
  }
  v.status = "completed";
  v.sha256 = sha;
  v.completed_at = clock_.Now();
  // Kept so that a repeat whose answer was lost can be recognised and given the same result.
  v.completed_parts = list;
  Changed();
  log_.Info("upload complete", {{"upload_id", v.id}, {"key", v.key}, {"size", v.size}});
  return Response::Json(200, Json{{"key", v.key}, {"size", v.size}});
}

// Aborting twice answers 204 both times, since only a completed upload is refused. The entry stays
// in the map with its new status, which is how a completion still joining parts learns of the
// abort when it takes the lock again.
Response Service::AbortUpload(const Request& req, const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  Response refusal;
  Device* d = Authenticate(req, &refusal);
  if (!d) return refusal;
  auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second->device_id != d->id || it->second->status == "completed") {
    return NoUpload();
  }
  it->second->status = "aborted";
  it->second->parts.clear();
  Changed();
  return Response::Empty(204);
}

}  // namespace tobrinel::devserver
