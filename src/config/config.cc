#include "config/config.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "api/transport.h"
#include "base/files.h"

namespace tobrinel::config {

namespace {

using Json = nlohmann::ordered_json;

// A configuration is a few kilobytes; a cache file far beyond that is not one we wrote.
constexpr std::uint64_t kMaxCacheBytes = 16ull << 20;

}  // namespace

std::string ToJSON(const Config& c) {
  // The server's schema writes the DeviceConfig keys in their order; the entity tag goes first.
  auto fields = api::ToJSON(static_cast<const api::DeviceConfig&>(c));
  Json out = Json::object();
  out["etag"] = c.etag;
  if (fields) {
    Json parsed = Json::parse(*fields);
    for (auto& [k, v] : parsed.items()) out[k] = std::move(v);
  }
  return out.dump(2);
}

Result<Config> FromJSON(std::string_view text) {
  auto dc = api::FromJSON<api::DeviceConfig>(text);
  if (!dc) return Fail(dc.error());
  Config c;
  static_cast<api::DeviceConfig&>(c) = std::move(*dc);
  // DeviceConfig's reader has already refused text that is not a JSON object.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (auto it = j.find("etag"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error("\"etag\" is not a string"));
    c.etag = it->get<std::string>();
  }
  return c;
}

Manager::Manager(api::ClientWithResponses api, std::string cache_path, Clock& clock)
    : api_(std::move(api)), cache_(std::move(cache_path)), clock_(clock) {}

Error Manager::LoadCache() {
  auto text = ReadFileCapped(cache_, kMaxCacheBytes);
  if (!text) {
    if (Is(text.error(), ErrNotExist())) return Error();
    return text.error();
  }
  auto c = FromJSON(*text);
  if (!c) return Error::Wrap("config: corrupt cache", c.error());
  std::unique_lock<std::shared_mutex> l(mu_);
  cur_ = std::move(*c);
  return Error();
}

Config Manager::Current() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return cur_;
}

Result<bool> Manager::Refresh(const Context& ctx) {
  api::GetConfigParams params;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (!cur_.etag.empty()) params.if_none_match = cur_.etag;
  }
  auto [rctx, cancel] = WithTimeout(ctx, clock_, kRefreshTimeout);
  ScopedCancel guard(cancel);
  auto resp = api_.GetConfigWithResponse(rctx, params);
  if (!resp) return Fail(Error::Wrap("config", resp.error()));
  if (Error e = api::CheckStatus(*resp, {200, 304})) return Fail(e);
  if (resp->StatusCode() == 304) return false;
  auto body = api::RequireJSON("GetConfig", 200, resp->JSON200);
  if (!body) return Fail(body.error());
  Config next;
  static_cast<api::DeviceConfig&>(next) = std::move(*body);
  if (resp->Headers200) next.etag = resp->Headers200->ETag;

  std::lock_guard<std::mutex> fl(file_mu_);
  if (Error e = Save(next)) return Fail(e);
  std::unique_lock<std::shared_mutex> l(mu_);
  cur_ = std::move(next);
  return true;
}

Error Manager::Clear() {
  std::lock_guard<std::mutex> fl(file_mu_);
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    cur_ = Config();
  }
  std::error_code ec;
  std::filesystem::remove(ToPath(cache_), ec);
  if (ec) return Error("config: remove " + cache_ + ": " + ec.message());
  return Error();
}

// The file must never be left empty or half-written: WriteFileAtomic writes "config.json.tmp",
// syncs it, renames it over the cache and syncs the directory.
Error Manager::Save(const Config& c) {
  std::filesystem::path dir = ToPath(cache_).parent_path();
  if (!dir.empty()) {
    if (Error e = MkdirAll(FromPath(dir), kDirMode)) return e;
  }
  return WriteFileAtomic(cache_, ToJSON(c));
}

}  // namespace tobrinel::config
