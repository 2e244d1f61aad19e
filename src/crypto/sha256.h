// SHA-256, the one digest of the agent: uploads, the folder sync and the updater all hash through
// here. The backend is the platform's own (OpenSSL's EVP on Linux, CNG's BCrypt on Windows), which
// picks the CPU's SHA instructions where the CPU has them; one implementation file per OS, chosen
// by CMake.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tobrinel::crypto {

using Digest = std::array<std::uint8_t, 32>;

// A streaming hasher. Not thread-safe; move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  void Update(const void* data, std::size_t n) {
    Update(std::string_view(static_cast<const char*>(data), n));
  }
  // The digest of everything given so far; fails only when the platform could not set up the
  // hash. REQUIRES: called once; the hasher is spent afterwards.
  Result<Digest> Final();
  // Final() as 64 lowercase hex digits.
  Result<std::string> FinalHex();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Lowercase hex of bytes.
std::string Hex(const std::uint8_t* data, std::size_t n);
inline std::string Hex(const Digest& d) { return Hex(d.data(), d.size()); }

// The digest of `data` as 64 lowercase hex digits.
Result<std::string> Sha256Hex(std::string_view data);

struct FileDigest {
  std::string hex;         // 64 lowercase hex digits
  std::uint64_t size = 0;  // bytes read, i.e. the size of the file as it was hashed
};

// Reads the whole file through SHA-256 with a large buffer (memory stays flat whatever the file's
// size). Checks `ctx` between reads: a cancelled context ends the hashing with its error. A
// missing file is recognisable with Is(err, ErrNotExist()).
Result<FileDigest> HashFile(const Context& ctx, const std::string& path);

}  // namespace tobrinel::crypto
