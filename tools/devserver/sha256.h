// SHA-256 for the devserver: digests of stored parts and assembled uploads, entity tags, and the
// HMAC that signs presigned storage URLs. One backend per OS, chosen by CMake.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tobrinel::devserver {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far. REQUIRES: called once.
  std::array<std::uint8_t, 32> Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lowercase hex of the SHA-256 digest of `data`.
std::string Sha256Hex(std::string_view data);
// Lowercase hex of HMAC-SHA-256(key, data) (RFC 2104).
std::string HmacSha256Hex(std::string_view key, std::string_view data);
std::string ToHex(const std::uint8_t* data, std::size_t n);

}  // namespace tobrinel::devserver
