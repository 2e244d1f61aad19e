// The device's credentials and where they are kept.
//
// An Identity is what pairing yields (see pair.h): the server that issued it, the device id, the
// bearer token, and the device's Ed25519 private key. The Store keeps it as one JSON entry
// ("device") in the platform's keyring, never in an ordinary file: Credential Manager on Windows,
// the private keyring file on Linux.
//
// Secrets: token and private_key must never be logged or shown; Identity has no stream operator on
// purpose.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace tobrinel::identity {

// "identity: device not paired": no entry, or an incomplete one. The engine pairs anew.
const Error& ErrNotPaired();
// "identity: pairing code expired": the code ran out before the user confirmed it. The engine asks
// for a new code at once.
const Error& ErrPairingExpired();

struct Identity {
  std::string server_url;  // the base URL of the server that issued the credentials
  std::string device_id;
  std::string token;        // the device's bearer token
  std::string private_key;  // Ed25519, 64 bytes (seed then public key), standard Base64

  // Usable for a session: token, device id and server URL are all set.
  bool Complete() const { return !token.empty() && !device_id.empty() && !server_url.empty(); }
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The stored form: {"server_url","device_id","token","private_key"} in that order.
std::string ToJSON(const Identity& id);
// Fails on text that is not a JSON object or a value of the wrong type.
Result<Identity> FromJSON(std::string_view text);

// The keyring entry of the identity. It has no lock of its own: the engine calls it from one task
// at a time, and through a guard, because a keyring may hang (a locked Credential Manager, a
// stalled disk).
class Store {
 public:
  // The key of the entry.
  static constexpr char kKey[] = "device";

  explicit Store(std::shared_ptr<platform::Keyring> keyring) : kr_(std::move(keyring)) {}

  // The stored identity. ErrNotPaired when the entry is missing or incomplete; "identity:
  // corrupt keyring entry: ..." when it is not valid JSON (not "not paired": pairing anew would
  // throw away credentials that might still be good); "identity: keyring: ..." for other failures
  // of the keyring.
  Result<Identity> Load();
  // Failures read "identity: keyring: ...".
  Error Save(const Identity& id);
  // Deletes the entry; the keyring's error is returned unchanged.
  Error Clear();

 private:
  std::shared_ptr<platform::Keyring> kr_;
};

}  // namespace tobrinel::identity
