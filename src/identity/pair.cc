/*
 * Runs one pairing on the caller's thread, from key generation to finished credentials. The public
 * key goes out with the start request, while the private key stays in local memory until a claimed
 * poll answer supplies the device id and token that complete the Identity. The server's expiry is
 * first moved onto the local clock, and the deadline derived from it bounds the poll loop.
 */
#include "identity/pair.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "api/client.h"
#include "api/transport.h"
#include "base/select.h"
#include "base/timefmt.h"

namespace tobrinel::identity {

namespace {

std::string Base64(const unsigned char* data, std::size_t n) {
  // The length libsodium reports includes the NUL: a 32-byte public key needs 45 bytes here and
  // leaves 44 characters.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pub{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> priv{};  // seed, then the public key
  // Clears the raw key on every return from Pair; the Base64 copy in the returned Identity is
  // separate.
  ~KeyPair() { sodium_memzero(priv.data(), priv.size()); }
};

Error NewKeyPair(KeyPair* kp) {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return Error("identity: generate key: libsodium cannot be initialised");
  if (crypto_sign_keypair(kp->pub.data(), kp->priv.data()) != 0) {
    return Error("identity: generate key: key generation failed");
  }
  return Error();
}

// A server's poll interval far beyond any sane value must not overflow the clock arithmetic.
constexpr std::int64_t kMaxPollSeconds = 24 * 3600;

}  // namespace

Time LocalExpiry(Time expires_at, std::string_view date_header, Time now) {
  if (date_header.empty() || api::IsZero(expires_at)) return expires_at;
  auto server_now = ParseHTTPDate(date_header);
  if (!server_now) return expires_at;
  // Compared in whole seconds first, so that times far apart cannot overflow the difference.
  auto secs = (std::chrono::floor<std::chrono::seconds>(expires_at.time_since_epoch()) -
               std::chrono::floor<std::chrono::seconds>(server_now->time_since_epoch()))
                  .count();
  // Only a coarse filter, since flooring drops fractions: 29.5 s and 86400.5 s both pass here and
  // are refused by the exact test on d.
  if (secs < 29 || secs > 86400) return expires_at;
  Duration d = expires_at - *server_now;
  if (d < std::chrono::seconds(30) || d > std::chrono::seconds(86400)) return expires_at;
  // With a Date of 12:00:00, an expiry of 12:10:00 and a local clock at 09:03:00, this gives
  // 09:13:00.
  return now + d;
}

Result<Identity> Pair(const Context& ctx, const PairOptions& opts) {
  if (!opts.clock || !opts.http) return Fail(Error("identity: pair: no clock or HTTP client"));
  Clock& clock = *opts.clock;
  KeyPair kp;
  if (Error e = NewKeyPair(&kp)) return Fail(e);
  auto client = api::NewAPIClient(opts.server_url, opts.http, "");
  if (!client) return Fail(Error::Wrap("identity: start pairing", client.error()));

  api::PairingRequest req;
  req.agent_version = opts.agent_version;
  for (const auto& c : opts.capabilities) req.capabilities.emplace_back(c);
  req.hostname = opts.hostname;
  if (!opts.os_user.empty()) req.os_user = opts.os_user;
  req.platform = opts.platform;
  req.public_key = Base64(kp.pub.data(), kp.pub.size());

  auto started = client->StartPairingWithResponse(ctx, req);
  if (!started) return Fail(Error::Wrap("identity: start pairing", started.error()));
  if (Error e = api::CheckStatus(*started, {201})) return Fail(e);
  auto body = api::RequireJSON("StartPairing", 201, started->JSON201);
  if (!body) return Fail(body.error());

  std::string date = started->HTTPResponse ? started->HTTPResponse->headers.Get("Date") : "";
  Time expiry = LocalExpiry(body->expires_at, date, clock.Now());
  if (opts.on_code) opts.on_code(PairingCode{body->code, body->claim_url, expiry});

  // Zero or a negative interval becomes 1 s, which keeps the loop from polling without a pause.
  auto interval = std::chrono::seconds(
      std::clamp<std::int64_t>(body->poll_interval_seconds, 1, kMaxPollSeconds));
  // A server that sent no expiry leaves nothing to wait for: the code counts as expired at once.
  Time deadline = api::IsZero(expiry) ? clock.Now() : expiry + interval;
  // The extra interval leaves room for a last poll after expiry: 12:10:00 with a 5 s interval ends
  // at 12:10:05.
  auto [pctx, cancel] = WithDeadline(ctx, clock, deadline);
  ScopedCancel guard(cancel);
  api::Editors auth{api::Bearer(body->poll_secret)};

  while (!pctx.Canceled()) {
    auto polled = client->GetPairingWithResponse(pctx, body->pairing_id, auth);
    if (!polled) {
      // Not logged when the deadline or the caller cut the request short; otherwise the loop
      // sleeps and tries again.
      if (!pctx.Canceled()) opts.log.Warn("pairing poll failed", {{"err", polled.error()}});
    } else {
      if (Error e = api::CheckStatus(*polled, {200})) return Fail(e);
      auto st = api::RequireJSON("GetPairing", 200, polled->JSON200);
      if (!st) return Fail(st.error());
      // Any status not matched below counts as still pending and leads to another poll.
      const std::string& status = st->status.value;
      if (status == "claimed") {
        if (!st->device_id || st->device_id->empty() || !st->token || st->token->empty()) {
          return Fail(Error("identity: claimed pairing without credentials"));
        }
        return Identity{opts.server_url, *st->device_id, *st->token,
                        Base64(kp.priv.data(), kp.priv.size())};
      }
      if (status == "expired") return Fail(ErrPairingExpired());
      if (status == "completed") {
        return Fail(Error("identity: pairing completed without delivering a token; retry"));
      }
    }
    (void)Sleep(pctx, clock, interval);
  }
  // Either the deadline or the caller's context ended the loop; if both did, expiry wins.
  if (clock.Now() >= deadline) return Fail(ErrPairingExpired());
  return Fail(ctx.Err() ? ctx.Err() : pctx.Err());
}

}  // namespace tobrinel::identity
