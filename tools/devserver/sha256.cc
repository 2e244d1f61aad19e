#include "sha256.h"

#include <cstdio>
#include <cstdlib>

#include "crypto/sha256.h"

namespace tobrinel::devserver {

namespace {

using crypto::Sha256;

// The digest, or the end of the server: the platform's hash fails only when it cannot allocate,
// and a server without memory has no better answer than to stop.
crypto::Digest Final(Sha256& h) {
  auto d = h.Final();
  if (!d) {
    std::fprintf(stderr, "devserver: %s\n", d.error().Text().c_str());
    std::abort();
  }
  return *d;
}

}  // namespace

std::string ToHex(const std::uint8_t* data, std::size_t n) { return crypto::Hex(data, n); }

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return crypto::Hex(Final(h));
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  std::string k(key);
  if (k.size() > kBlock) {
    Sha256 h;
    h.Update(k);
    auto d = Final(h);
    k.assign(reinterpret_cast<const char*>(d.data()), d.size());
  }
  k.resize(kBlock, '\0');
  std::string ipad(kBlock, '\0'), opad(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Sha256 inner;
  inner.Update(ipad);
  inner.Update(data);
  auto id = Final(inner);
  Sha256 outer;
  outer.Update(opad);
  outer.Update(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  auto od = Final(outer);
  return ToHex(od.data(), od.size());
}

}  // namespace tobrinel::devserver
