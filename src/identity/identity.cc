/*
 * Converts an Identity to a single JSON text and back, and moves that text in and out of the
 * keyring. A load passes through the keyring, the parser and the completeness check in turn, and
 * the error tells an identity that is absent or partial from one that cannot be read.
 */
#include "identity/identity.h"

#include <nlohmann/json.hpp>

namespace tobrinel::identity {

const Error& ErrNotPaired() {
  static const Error e("identity: device not paired");
  return e;
}

const Error& ErrPairingExpired() {
  static const Error e("identity: pairing code expired");
  return e;
}

std::string ToJSON(const Identity& id) {
  nlohmann::ordered_json j;
  j["server_url"] = id.server_url;
  j["device_id"] = id.device_id;
  j["token"] = id.token;
  j["private_key"] = id.private_key;
  return j.dump();
}

Result<Identity> FromJSON(std::string_view text) {
  // The false turns parse exceptions off, so malformed text comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(Error("invalid JSON"));
  if (!j.is_object()) return Fail(Error("not a JSON object"));
  Identity id;
  for (auto [key, field] :
       {std::pair{"server_url", &id.server_url}, std::pair{"device_id", &id.device_id},
        std::pair{"token", &id.token}, std::pair{"private_key", &id.private_key}}) {
    auto it = j.find(key);
    // A missing or null field stays empty here: {"token":"t"} parses without error, and Load then
    // reports it as ErrNotPaired.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Error(std::string("\"") + key + "\" is not a string"));
    *field = it->get<std::string>();
  }
  return id;
}

Result<Identity> Store::Load() {
  auto raw = kr_->Get(kKey);
  if (!raw) {
    if (Is(raw.error(), platform::ErrNotFound())) return Fail(ErrNotPaired());
    return Fail(Error::Wrap("identity: keyring", raw.error()));
  }
  auto id = FromJSON(*raw);
  if (!id) return Fail(Error::Wrap("identity: corrupt keyring entry", id.error()));
  if (!id->Complete()) return Fail(ErrNotPaired());
  return id;
}

Error Store::Save(const Identity& id) {
  return Wrap("identity: keyring", kr_->Set(kKey, ToJSON(id)));
}

Error Store::Clear() { return kr_->Delete(kKey); }

}  // namespace tobrinel::identity
