// Keeping the service's state across restarts (--state FILE): one JSON document with everything
// but the bytes, and the bytes (parts, assembled uploads, installers) as content-addressed files
// in FILE.blobs/, each written once.
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/timefmt.h"
#include "crypto/sha256.h"
#include "records.h"
#include "service.h"
#include "sha256.h"
#include "util.h"

namespace tobrinel::devserver {

namespace {

// Moves the service between memory and disk. A change sets dirty_, WriterLoop wakes and calls
// Save, which turns the maps into one JSON document under mu_ and writes it after releasing the
// lock. Load goes the other way: it indexes the blob folder by checking each file against its
// name, then RestoreLocked rebuilds the records and the lookup maps derived from them. Blob bytes
// take their own path through StoreBlobLocked and AssembleBlobs, so the JSON refers to them only
// by SHA-256. SnapshotLocked and RestoreLocked must agree on every key name.
constexpr int kStateVersion = 1;
// Caps only the JSON document that Load reads, at 1,073,741,824 bytes; blob files do not count
// towards it.
constexpr std::uint64_t kMaxStateBytes = 1ull << 30;

// Selects the overloads of std::filesystem::remove that report through an error_code instead of
// throwing, for cleanup whose outcome changes nothing. Being thread_local, it can be written by
// several threads at once without a race.
std::error_code& ec_ignored() {
  thread_local std::error_code ec;
  return ec;
}

std::string T(Time t) { return FormatRFC3339(t); }
// An unset time is written as null, which ReadOptT turns back into nullopt because null is not a
// string.
Json OptT(const std::optional<Time>& t) { return t ? Json(T(*t)) : Json(nullptr); }

// Lenient, unlike the at() reads in RestoreLocked: a missing, non-string or unparsable time
// becomes the default Time instead of failing the load. contains must come first, since operator[]
// on a const Json requires the key to exist.
Time ReadT(const Json& j, const char* k) {
  if (!j.contains(k) || !j[k].is_string()) return Time{};
  auto t = ParseRFC3339(j[k].get<std::string>());
  return t ? *t : Time{};
}
// Differs from ReadT in keeping "no time" apart from a real one: whatever cannot be read comes
// back as nullopt.
std::optional<Time> ReadOptT(const Json& j, const char* k) {
  if (!j.contains(k) || !j[k].is_string()) return std::nullopt;
  auto t = ParseRFC3339(j[k].get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

bool Service::HasBlobLocked(const std::string& sha) const { return blobs_.count(sha) > 0; }

// Picks the source of the bytes by where StoreBlobLocked left them: a blob held in memory is
// copied into the body, any other is named as a file to stream. When the SHA-256 is unknown, `r`
// is left untouched.
bool Service::BlobAnswerLocked(const std::string& sha, Response& r) const {
  auto it = blobs_.find(sha);
  if (it == blobs_.end()) return false;
  if (it->second.data) {
    r.body = *it->second.data;
  } else {
    r.body_file = JoinPath(BlobDir(), sha);
  }
  return true;
}

std::string Service::PutBlob(std::string data) {
  // Hashing happens before the lock is taken, and before `data` is moved from, which would leave
  // nothing to hash.
  std::string sha = Sha256Hex(data);
  auto shared = std::make_shared<const std::string>(std::move(data));
  std::lock_guard<std::mutex> l(mu_);
  StoreBlobLocked(sha, std::move(shared));
  return sha;
}

void Service::StoreBlobLocked(const std::string& sha, std::shared_ptr<const std::string> data) {
  // Equal names mean equal bytes, so a repeated upload of the same content needs neither a second
  // file nor a new entry.
  if (blobs_.count(sha)) return;
  StoredBlob b;
  b.size = static_cast<std::int64_t>(data->size());
  std::string path = JoinPath(BlobDir(), sha);
  Error e = MkdirAll(BlobDir());
  // The write is attempted only if the folder could be made; either failure ends in the same
  // in-memory fallback below.
  if (!e) e = WriteFileAtomic(path, *data);
  if (e) {
    // Kept in memory instead, so the upload still completes; only a restart loses it.
    log_.Warn("storing bytes failed", {{"sha256", sha}, {"err", e}});
    b.data = std::move(data);
  }
  // Runs on both paths: with `data` null the entry says the bytes are on disk, with `data` set
  // that they are in memory. The size is filled in either way.
  blobs_.emplace(sha, std::move(b));
}

Result<std::pair<std::string, std::int64_t>> Service::AssembleBlobs(
    const std::vector<std::string>& parts, const std::map<std::string, StoredBlob>& stored) {
  // Streamed part by part through the hasher into a file of its own: however large the upload,
  // only one buffer of it is in memory.
  Error e = MkdirAll(BlobDir());
  if (e) return tl::unexpected(e);
  // The final name is the digest, unknown until the last byte is hashed, so the bytes first go to
  // a temporary name. It lies in the same folder, which keeps the later rename within one file
  // system, and its ".tmp" ending is what Load looks for when it clears leftovers.
  std::string tmp = JoinPath(BlobDir(), NewID("assembly") + ".tmp");
  std::ofstream out(ToPath(tmp), std::ios::binary | std::ios::trunc);
  if (!out) return tl::unexpected(Error("devserver: cannot create " + tmp));
  crypto::Sha256 hasher;
  std::int64_t size = 0;
  std::vector<char> buf(1 << 20);
  for (const auto& sha : parts) {
    auto it = stored.find(sha);
    if (it == stored.end()) continue;
    // A part whose file could not be written earlier has its bytes here and no file to open.
    if (it->second.data) {
      hasher.Update(*it->second.data);
      out.write(it->second.data->data(), static_cast<std::streamsize>(it->second.data->size()));
      size += static_cast<std::int64_t>(it->second.data->size());
      continue;
    }
    std::ifstream in(ToPath(JoinPath(BlobDir(), sha)), std::ios::binary);
    if (!in) {
      // Closed before removal because Windows does not normally delete a file that is still open.
      out.close();
      std::filesystem::remove(ToPath(tmp), ec_ignored());
      return tl::unexpected(Error("devserver: a stored part is gone: " + sha));
    }
    // The last read of a part is usually short: with the 1 MiB buffer, a part of 2.5 MiB comes as
    // 1 MiB, 1 MiB and 0.5 MiB, and the third read sets end-of-file. A part of exactly 2 MiB needs
    // a third read that returns 0 bytes, which the break handles.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      hasher.Update(buf.data(), n);
      out.write(buf.data(), static_cast<std::streamsize>(n));
      size += static_cast<std::int64_t>(n);
    }
  }
  // Closing flushes what is still buffered, and a failure there sets the stream's fail state.
  // Stream errors stick, so the single check of `out` below also covers every write in the loop.
  out.close();
  auto digest = hasher.FinalHex();
  if (!out || !digest) {
    std::filesystem::remove(ToPath(tmp), ec_ignored());
    return tl::unexpected(digest ? Error("devserver: writing " + tmp + " failed") : digest.error());
  }
  std::error_code ec;
  // Only now does the file get its content-addressed name, so a file under a digest name is never
  // a half-written assembly.
  std::filesystem::rename(ToPath(tmp), ToPath(JoinPath(BlobDir(), *digest)), ec);
  if (ec) {
    std::filesystem::remove(ToPath(tmp), ec_ignored());
    return tl::unexpected(Error("devserver: storing the assembled upload: " + ec.message()));
  }
  std::lock_guard<std::mutex> l(mu_);
  // mu_ is taken only for this entry, after all file work. emplace keeps an entry that already
  // exists, as for a single-part upload, whose assembled bytes have the same SHA-256 as its part.
  blobs_.emplace(*digest, StoredBlob{size, nullptr});
  return std::make_pair(*digest, size);
}

// Covers what must outlive the process. Open channels, waiting polls, injected faults and the
// recent pairing starts are left out, and so are tokens_, by_key and upload_by_key_, which
// RestoreLocked derives again from the records.
Json Service::SnapshotLocked() const {
  Json s;
  s["version"] = kStateVersion;
  s["signing_key"] = signing_key_;
  s["next_seq"] = next_seq_;
  // RestoreLocked reads these with at(), except claim_config, so a further setting read that way
  // would make every state file without it fail to load.
  s["settings"] = Json{{"pairing_ttl_seconds", settings_.pairing_ttl_seconds},
                       {"poll_interval_seconds", settings_.poll_interval_seconds},
                       {"presign_ttl_seconds", settings_.presign_ttl_seconds},
                       {"part_size", settings_.part_size},
                       {"max_poll_wait_seconds", settings_.max_poll_wait_seconds},
                       {"pairing_starts_per_minute", settings_.pairing_starts_per_minute},
                       {"auto_claim", settings_.auto_claim},
                       {"claim_config", settings_.claim_config}};
  // Saved along with the signing key: falling back to 0 after a restart would lose track of which
  // part URLs were expired early.
  s["presign_epoch"] = presign_epoch_;
  Json pairings = Json::array();
  for (const auto& [id, p] : pairings_) {
    pairings.push_back(Json{{"id", p->id},
                            {"code", p->code},
                            {"poll_secret", p->poll_secret},
                            {"request", p->request},
                            {"created_at", T(p->created_at)},
                            {"expires_at", T(p->expires_at)},
                            {"status", p->status},
                            {"device_id", p->device_id},
                            {"claimed_at", OptT(p->claimed_at)}});
  }
  s["pairings"] = pairings;
  Json devices = Json::array();
  for (const auto& [id, d] : devices_) {
    Json messages = Json::array();
    for (const auto& m : d->messages) {
      messages.push_back(Json{{"seq", m.seq},
                              {"type", m.type},
                              {"key", m.key},
                              {"message", m.message},
                              {"via", m.via},
                              {"received_at", T(m.received_at)},
                              {"last_received_at", T(m.last_received_at)},
                              {"duplicates", m.duplicates}});
    }
    Json outgoing = Json::array();
    for (const auto& o : d->outgoing) {
      outgoing.push_back(Json{{"seq", o.seq},
                              {"text", o.text},
                              {"queued_at", T(o.queued_at)},
                              {"delivered", o.delivered},
                              {"delivered_at", T(o.delivered_at)},
                              {"via", o.via}});
    }
    devices.push_back(Json{{"id", d->id},
                           {"token", d->token},
                           {"name", d->name},
                           {"pairing_id", d->pairing_id},
                           {"pairing_request", d->pairing_request},
                           {"state", d->state},
                           {"created_at", T(d->created_at)},
                           {"config", d->config},
                           {"etag", d->etag},
                           {"setup", d->setup},
                           {"messages", messages},
                           {"hellos", Json(d->hellos)},
                           {"heartbeats", Json(d->heartbeats)},
                           {"heartbeat_count", d->heartbeat_count},
                           {"outgoing", outgoing},
                           {"last_seen", OptT(d->last_seen)}});
  }
  s["devices"] = devices;
  Json uploads = Json::array();
  for (const auto& [id, u] : uploads_) {
    Json parts = Json::array();
    for (const auto& [n, p] : u->parts) {
      parts.push_back(Json{{"part_number", n},
                           {"etag", p.etag},
                           {"sha256", p.sha256},
                           {"size", p.size},
                           {"uploaded_at", T(p.uploaded_at)}});
    }
    uploads.push_back(Json{{"id", u->id},
                           {"device_id", u->device_id},
                           {"key", u->key},
                           {"idempotency_key", u->idempotency_key},
                           {"request", u->request},
                           {"size", u->size},
                           {"part_size", u->part_size},
                           {"part_count", u->part_count},
                           {"status", u->status},
                           {"parts", parts},
                           {"completed_parts", Json(u->completed_parts)},
                           {"sha256", u->sha256},
                           {"created_at", T(u->created_at)},
                           {"completed_at", OptT(u->completed_at)},
                           {"create_requests", u->create_requests},
                           {"complete_rejections", u->complete_rejections}});
  }
  s["uploads"] = uploads;
  s["feeds"] = Json(feeds_);
  s["downloads"] = Json(downloads_);
  return s;
}

// REQUIRES: mu_ held. Adds to the maps without clearing them, so it is meant for a service that
// holds no records yet. A missing key or a wrong type throws inside the try and comes back as an
// Error.
Error Service::RestoreLocked(const Json& s) {
  try {
    // A document that is valid JSON but no object, such as [], makes value() throw and is reported
    // as malformed; an object without a version reads as 0 and is refused here.
    if (s.value("version", 0) != kStateVersion) {
      return Error("devserver: state file has an unknown version");
    }
    signing_key_ = s.at("signing_key").get<std::string>();
    next_seq_ = s.at("next_seq").get<std::int64_t>();
    const Json& st = s.at("settings");
    settings_.pairing_ttl_seconds = st.at("pairing_ttl_seconds");
    settings_.poll_interval_seconds = st.at("poll_interval_seconds");
    settings_.presign_ttl_seconds = st.at("presign_ttl_seconds");
    settings_.part_size = st.at("part_size");
    settings_.max_poll_wait_seconds = st.at("max_poll_wait_seconds");
    settings_.pairing_starts_per_minute = st.at("pairing_starts_per_minute");
    // A flag given on the command line wins over the remembered one.
    settings_.auto_claim = settings_.auto_claim || st.at("auto_claim").get<bool>();
    // An empty object counts as "not given", so the saved value fills it; a non-empty one from the
    // options stays. The contains check lets files without this key load.
    if (settings_.claim_config.empty() && st.contains("claim_config")) {
      settings_.claim_config = st.at("claim_config");
    }
    presign_epoch_ = s.at("presign_epoch").get<std::int64_t>();
    for (const auto& j : s.at("pairings")) {
      auto p = std::make_unique<Pairing>();
      p->id = j.at("id");
      p->code = j.at("code");
      p->poll_secret = j.at("poll_secret");
      p->request = j.at("request");
      p->created_at = ReadT(j, "created_at");
      p->expires_at = ReadT(j, "expires_at");
      p->status = j.at("status");
      p->device_id = j.at("device_id");
      p->claimed_at = ReadOptT(j, "claimed_at");
      // std::move is only a cast here, so p->id is still readable as the key; the pointer changes
      // hands in the assignment itself.
      pairings_[p->id] = std::move(p);
    }
    for (const auto& j : s.at("devices")) {
      auto d = std::make_unique<Device>();
      d->id = j.at("id");
      d->token = j.at("token");
      d->name = j.at("name");
      d->pairing_id = j.at("pairing_id");
      d->pairing_request = j.at("pairing_request");
      d->state = j.at("state");
      d->created_at = ReadT(j, "created_at");
      d->config = j.at("config");
      d->etag = j.at("etag");
      d->setup = j.at("setup");
      for (const auto& m : j.at("messages")) {
        Delivered x;
        x.seq = m.at("seq");
        x.type = m.at("type");
        x.key = m.at("key");
        x.message = m.at("message");
        x.via = m.at("via");
        x.received_at = ReadT(m, "received_at");
        x.last_received_at = ReadT(m, "last_received_at");
        x.duplicates = m.at("duplicates");
        // Must come before the push_back: the current size is the index this message is about to
        // get. With two messages loaded, the third is recorded under index 2. Messages without a
        // key are not indexed, and if a key occurs twice the later one wins.
        if (!x.key.empty()) d->by_key[x.key] = d->messages.size();
        d->messages.push_back(std::move(x));
      }
      for (const auto& h : j.at("hellos")) d->hellos.push_back(h);
      for (const auto& h : j.at("heartbeats")) d->heartbeats.push_back(h);
      d->heartbeat_count = j.at("heartbeat_count");
      for (const auto& o : j.at("outgoing")) {
        Outgoing x;
        x.seq = o.at("seq");
        x.text = o.at("text");
        x.queued_at = ReadT(o, "queued_at");
        x.delivered = o.at("delivered");
        x.delivered_at = ReadT(o, "delivered_at");
        x.via = o.at("via");
        d->outgoing.push_back(std::move(x));
      }
      d->last_seen = ReadOptT(j, "last_seen");
      // tokens_ is not in the file; each device's own token rebuilds it.
      tokens_[d->token] = d->id;
      devices_[d->id] = std::move(d);
    }
    for (const auto& j : s.at("uploads")) {
      auto u = std::make_unique<Upload>();
      u->id = j.at("id");
      u->device_id = j.at("device_id");
      u->key = j.at("key");
      u->idempotency_key = j.at("idempotency_key");
      u->request = j.at("request");
      u->size = j.at("size");
      u->part_size = j.at("part_size");
      u->part_count = j.at("part_count");
      u->status = j.at("status");
      for (const auto& p : j.at("parts")) {
        u->parts[p.at("part_number").get<int>()] =
            Part{p.at("etag"), p.at("sha256"), p.at("size"), ReadT(p, "uploaded_at")};
      }
      for (const auto& p : j.at("completed_parts")) u->completed_parts.push_back(p);
      u->sha256 = j.at("sha256");
      u->created_at = ReadT(j, "created_at");
      u->completed_at = ReadOptT(j, "completed_at");
      u->create_requests = j.at("create_requests");
      u->complete_rejections = j.at("complete_rejections");
      // Uploads arrive in the order of their ids, which need not be the order of creation, so the
      // status decides. The first upload seen for a device and key takes the slot, and one in
      // progress replaces it. If A is complete and B in progress, B ends up in the slot whichever
      // is read first.
      auto& newest = upload_by_key_[{u->device_id, u->idempotency_key}];
      if (newest.empty() || u->status == "in_progress") newest = u->id;
      uploads_[u->id] = std::move(u);
    }
    for (const auto& [k, v] : s.at("feeds").items()) feeds_[k] = v;
    for (const auto& [k, v] : s.at("downloads").items()) downloads_[k] = v.get<std::string>();
  } catch (const Json::exception& e) {
    return Error(std::string("devserver: state file is malformed: ") + e.what());
  }
  return Error();
}

Error Service::Load() {
  if (opts_.state_file.empty()) return Error();
  auto text = ReadFileCapped(opts_.state_file, kMaxStateBytes);
  if (!text) {
    // No file yet is the normal first start, not a failure: the service begins empty and a later
    // Save creates it.
    if (Is(text.error(), ErrNotExist())) return Error();
    return Wrap("devserver: reading the state file", text.error());
  }
  // The third argument turns exceptions off, so bad input yields a discarded value, tested on the
  // next line.
  Json s = Json::parse(*text, nullptr, false);
  if (s.is_discarded()) return Error("devserver: state file is not JSON");
  // The bytes stay on disk; memory holds only their names and sizes. Each file is checked
  // against its name once, streamed through the hasher: one whose bytes do not match was damaged,
  // and leaving it out shows as a missing part.
  std::map<std::string, StoredBlob> blobs;
  std::error_code ec;
  // With `ec` given, a folder that does not exist yields an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(ToPath(BlobDir()), ec)) {
    std::string name = FromPath(entry.path().filename());
    if (!IsLowerOrUpperHex(name, 64)) {
      // An assembly that a kill interrupted.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
        std::filesystem::remove(entry.path(), ec_ignored());
      }
      continue;
    }
    auto digest = crypto::HashFile(Context(), FromPath(entry.path()));
    if (digest && digest->hex == name) {
      blobs[name] = StoredBlob{static_cast<std::int64_t>(digest->size), nullptr};
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  // The blob index is installed only after the records were accepted. Scanning and hashing the
  // folder came before the lock, since they can take long with many gigabytes.
  if (Error e = RestoreLocked(s)) return e;
  blobs_ = std::move(blobs);
  log_.Info("state loaded", {{"file", opts_.state_file}, {"devices", devices_.size()}});
  return Error();
}

Error Service::Save() {
  if (opts_.state_file.empty()) return Error();
  // One writer at a time, each with a snapshot taken after the previous write: the file never
  // goes back to an older state.
  std::lock_guard<std::mutex> w(write_mu_);
  Json snap;
  {
    std::lock_guard<std::mutex> l(mu_);
    snap = SnapshotLocked();
    // Cleared in the same locked section as the snapshot: a change made before it is in the
    // snapshot, and one made during the write below sets the flag again and causes another save.
    dirty_ = false;
  }
  // Runs without mu_, so requests go on while the disk is busy; write_mu_ alone keeps other saves
  // out.
  return WriteFileAtomic(opts_.state_file, snap.dump(1));
}

void Service::WriterLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      // The predicate is tested before the first wait, so a change made before this thread got
      // here is not missed.
      writer_cv_.wait(l, [&] { return dirty_ || stopping_; });
      // Stopping alone does not end the loop while changes are unsaved: with both flags set it
      // saves first, then comes round again and leaves once dirty_ is false.
      if (!dirty_) return;
    }
    if (Error e = Save()) log_.Warn("writing the state file failed", {{"err", e}});
  }
}

}  // namespace tobrinel::devserver
