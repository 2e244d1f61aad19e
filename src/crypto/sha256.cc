#include "crypto/sha256.h"

#include <fstream>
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
  std::ifstream f(ToPath(path), std::ios::binary);
  if (!f) {
    // The stream does not say why; the file's attributes tell a missing file from the rest.
    if (auto st = sys::StatFile(path); !st) return Fail(st.error());
    return Fail(Error("open " + path + ": cannot open file"));
  }
  auto buf = std::make_unique<char[]>(kReadBuffer);
  Sha256 h;
  FileDigest out;
  for (;;) {
    if (ctx.Canceled()) return Fail(ctx.Err());
    f.read(buf.get(), static_cast<std::streamsize>(kReadBuffer));
    auto got = f.gcount();
    if (got > 0) {
      h.Update(buf.get(), static_cast<std::size_t>(got));
      out.size += static_cast<std::uint64_t>(got);
    }
    if (f.eof()) break;
    if (!f) return Fail(Error("read " + path + ": read failed"));
  }
  auto hex = h.FinalHex();
  if (!hex) return Fail(hex.error());
  out.hex = std::move(*hex);
  return out;
}

}  // namespace tobrinel::crypto
