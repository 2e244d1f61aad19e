#include "sha256.h"

namespace tobrinel::devserver {

std::string ToHex(const std::uint8_t* data, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  auto d = h.Final();
  return ToHex(d.data(), d.size());
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  std::string k(key);
  if (k.size() > kBlock) {
    Sha256 h;
    h.Update(k);
    auto d = h.Final();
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
  auto id = inner.Final();
  Sha256 outer;
  outer.Update(opad);
  outer.Update(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  auto od = outer.Final();
  return ToHex(od.data(), od.size());
}

}  // namespace tobrinel::devserver
