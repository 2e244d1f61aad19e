#include "crypto/sha256.h"

#include <memory>

#include "base/files.h"
#include "base/sys.h"

namespace tobrinel::crypto {

namespace {

// Large enough that the read calls cost nothing next to the hashing, small enough to keep the
// agent's memory flat while it hashes a big file.
constexpr std::size_t kReadBuffer = 1 << 20;

}  // namespace

std::string Hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Result<std::string> Sha256::FinalHex() {
  auto d = Final();
  if (!d) return Fail(d.error());
  return Hex(*d);
}

Result<std::string> Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinalHex();
}

Result<FileDigest> HashFile(const Context& ctx, const std::string& path) {
  // Shared for writing and deleting: hashing a file must not keep its owner from saving it.
  auto f = sys::OpenRead(path);
  if (!f) return Fail(f.error());
  auto buf = std::make_unique<char[]>(kReadBuffer);
  Sha256 h;
  FileDigest out;
  for (;;) {
    if (ctx.Canceled()) return Fail(ctx.Err());
    auto got = (*f)->Read(buf.get(), kReadBuffer);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    h.Update(buf.get(), *got);
    out.size += *got;
  }
  auto hex = h.FinalHex();
  if (!hex) return Fail(hex.error());
  out.hex = std::move(*hex);
  return out;
}

}  // namespace tobrinel::crypto
