// SHA-256 for the devserver: digests of stored parts and assembled uploads, entity tags, and the
// HMAC that signs presigned storage URLs, all on the agent's own hasher (src/crypto).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tobrinel::devserver {

// Lowercase hex of the SHA-256 digest of `data`.
std::string Sha256Hex(std::string_view data);
// Lowercase hex of HMAC-SHA-256(key, data) (RFC 2104).
std::string HmacSha256Hex(std::string_view key, std::string_view data);
std::string ToHex(const std::uint8_t* data, std::size_t n);

}  // namespace tobrinel::devserver
