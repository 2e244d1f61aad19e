// Pairing: how a device obtains its Identity.
//
// Pair generates an Ed25519 key pair, asks the server for a pairing code (StartPairing), hands the
// code, its claim address and its expiry on the local clock to the caller, and polls the pairing
// (GetPairing, authorised by the pairing's poll secret) every poll interval until the user has
// confirmed it in the app ("claimed": the identity is returned), it ran out ("expired") or the
// server ends it.
//
// The expiry shown to the user is corrected for a wrong PC clock: the server's "expires_at" is
// taken relative to its own "Date" header (see LocalExpiry).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "identity/identity.h"
#include "net/http.h"

namespace tobrinel::identity {

// What the user interface shows while pairing.
struct PairingCode {
  std::string code;       // what the user types
  std::string claim_url;  // what the QR code shows
  Time expires_at{};      // on the local clock
};

struct PairOptions {
  std::shared_ptr<net::HttpClient> http;  // REQUIRED
  // Called (on Pair's thread, before polling starts) once the server has issued the code.
  std::function<void(const PairingCode&)> on_code;
  log::Logger log;
  std::string server_url;  // REQUIRED: the base URL of the server
  std::string hostname;
  std::string os_user;   // without domain; omitted from the request when empty
  std::string platform;  // "windows" or "linux" (platform::OSName())
  std::string agent_version;
  std::vector<std::string> capabilities;
  Clock* clock = nullptr;  // REQUIRED: the local clock for the expiry and the poll waits
};

// Pairs once. Errors:
// - "identity: start pairing: ..." when the server cannot be reached;
// - the CheckStatus error of any answer but 201 to the start (429 when the server limits pairing
//   requests) and of any answer but 200 to a poll (a 404 or 401 ends pairing);
// - ErrPairingExpired when the server reports the code expired, or the local expiry plus one poll
//   interval passes (the caller asks for a new code);
// - "identity: claimed pairing without credentials", "identity: pairing completed without
//   delivering a token; retry";
// - the context's error when ctx ends.
// A poll that fails for want of a connection is logged ("pairing poll failed") and repeated.
Result<Identity> Pair(const Context& ctx, const PairOptions& opts);

// The local expiry of a code: when the server's "Date" header parses as an HTTP date (IMF-fixdate,
// RFC 850 or asctime) and "expires_at" lies between 30 s and 24 h after it (both included), `now`
// plus that difference; otherwise "expires_at" unchanged.
Time LocalExpiry(Time expires_at, std::string_view date_header, Time now);

}  // namespace tobrinel::identity
