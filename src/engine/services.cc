// What the engine offers the rest of the agent while it runs: sending messages and uploading
// through the outbox, the server's queries, and the configuration's answers.
#include <filesystem>
#include <system_error>

#include "api/transport.h"
#include "base/files.h"
#include "crypto/sha256.h"
#include "engine/engine.h"
#include "engine/internal.h"

namespace tobrinel::engine {

// ---- sending and uploading ----

Result<std::int64_t> Engine::Send(const Context& ctx, std::string_view key,
                                  const protocol::Message& m) {
  // An exception from Encode becomes an Error here, so nothing is queued for a message that cannot
  // be encoded.
  std::string text;
  try {
    text = protocol::Encode(m);
  } catch (const std::exception& e) {
    return Fail(Error(std::string("engine: encode message: ") + e.what()));
  }
  // Success means that the outbox holds the item, not that the server has received it; ItemState
  // takes the returned id.
  auto r = ob_->Enqueue(ctx, "message", key, text);
  if (!r) return Fail(r.error());
  return r->id;
}

Result<std::int64_t> Engine::Upload(const Context& ctx, const upload::Request& req) {
  return up_->Enqueue(ctx, req);
}

Error Engine::storeImage(const Context& ctx, std::string_view key, std::string_view bytes,
                         std::string_view purpose, std::string_view content_type,
                         std::string_view ext) {
  // The image goes to disk first because the upload request carries a path, not the bytes.
  const std::string dir = JoinPath(o_.data_dir, "images");
  if (Error e = MkdirAll(dir); e) return e;
  auto digest = crypto::Sha256Hex(key);
  if (!digest) return digest.error();
  // The name depends on the key and extension alone: 16 hex digits stand for the first 8 bytes of
  // the digest. A repeated call with the same key arrives at the same path, and the key's own
  // characters stay out of the file name.
  const std::string path = JoinPath(dir, digest->substr(0, 16) + std::string(ext));
  std::error_code ec;
  const bool exists = std::filesystem::exists(ToPath(path), ec);
  if (ec) return Error("engine: image " + path + ": " + ec.message());
  // A file already there is kept and the new bytes are ignored, so one key must stand for one
  // image. The call still goes on to Enqueue, so a caller can repeat a call that failed after the
  // write.
  if (!exists) {
    if (Error e = WriteFileAtomic(path, bytes); e) return e;
  }
  upload::Request req;
  req.path = path;
  req.purpose = std::string(purpose);
  req.content_type = std::string(content_type);
  req.idempotency_key = std::string(key);
  auto r = up_->Enqueue(ctx, req);
  return r ? Error() : r.error();
}

Error Engine::UploadImage(const Context& ctx, std::string_view key, std::string_view png) {
  return storeImage(ctx, key, png, "run", "image/png", ".png");
}

Error Engine::UploadRecordingImage(const Context& ctx, std::string_view key,
                                   std::string_view jpeg) {
  return storeImage(ctx, key, jpeg, "recording", "image/jpeg", ".jpg");
}

Result<outbox::State> Engine::ItemState(const Context& ctx, std::int64_t id) {
  auto r = ob_->Get(ctx, id);
  if (!r) return Fail(r.error());
  return r->second;
}

Result<upload::Progress> Engine::UploadProgress(const Context& ctx, std::int64_t id) {
  return up_->Progress(ctx, id);
}

// ---- server queries ----

Result<Time> Engine::ServerTime(const Context& ctx) {
  // The copied pointer keeps the client alive through the request even if the session ends
  // meanwhile. The local name does not get in the way of api::CheckStatus, as a name before :: is
  // looked up only among namespaces, types and templates.
  auto api = apiClient();
  if (!api) return Fail(ErrNotConnected());
  auto rsp = api->GetServerTimeWithResponse(ctx);
  if (!rsp) return Fail(rsp.error());
  if (Error e = api::CheckStatus(*rsp, {200}); e) return Fail(e);
  auto body = api::RequireJSON("server time", rsp->StatusCode(), rsp->JSON200);
  if (!body) return Fail(body.error());
  return body->server_time;
}

Result<api::DeviceSetup> Engine::Setup(const Context& ctx) {
  auto api = apiClient();
  if (!api) return Fail(ErrNotConnected());
  auto rsp = api->GetDeviceSetupWithResponse(ctx);
  if (!rsp) return Fail(rsp.error());
  if (Error e = api::CheckStatus(*rsp, {200}); e) return Fail(e);
  return api::RequireJSON("device setup", rsp->StatusCode(), rsp->JSON200);
}

Error Engine::PutSetup(const Context& ctx, const api::DeviceSetup& setup) {
  auto api = apiClient();
  if (!api) return ErrNotConnected();
  // Only folders and programs are copied; the other members of the body keep their defaults.
  api::DeviceSetup body;
  body.folders = setup.folders;
  body.programs = setup.programs;
  auto rsp = api->PutDeviceSetupWithResponse(ctx, body);
  if (!rsp) return rsp.error();
  return api::CheckStatus(*rsp, {200});
}

// ---- configuration queries ----

bool Engine::HasConfig() { return cfg() != nullptr; }

Engine::RecordGrant Engine::RecordConfig() {
  RecordGrant g;
  auto m = cfg();
  if (!m) return g;
  const auto c = m->Current();
  g.granted = Has(c.capabilities, "record");
  if (c.record) {
    // Consent needs a grant time: a consent object whose granted_at is zero gives false. It is
    // worked out apart from granted, so either can be true without the other.
    g.consent = c.record->consent && !api::IsZero(c.record->consent->granted_at);
    if (c.record->app_allowlist) g.allowlist = *c.record->app_allowlist;
  }
  return g;
}

bool Engine::ExecutionConsent() {
  auto m = cfg();
  if (!m) return false;
  const auto c = m->Current();
  return c.execute && c.execute->ConsentGranted();
}

std::vector<std::string> Engine::AppAllowlist() {
  auto m = cfg();
  if (!m) return {};
  const auto c = m->Current();
  // A missing execute section or list gives the same empty vector as a list without entries.
  if (!c.execute || !c.execute->app_allowlist) return {};
  return *c.execute->app_allowlist;
}

std::vector<api::AppRule> Engine::AppRules() {
  auto m = cfg();
  if (!m) return {};
  const auto c = m->Current();
  if (!c.execute || !c.execute->app_rules) return {};
  return *c.execute->app_rules;
}

std::optional<api::Onboarding> Engine::Onboarding() {
  auto m = cfg();
  if (!m) return std::nullopt;
  return m->Current().onboarding;
}

}  // namespace tobrinel::engine
