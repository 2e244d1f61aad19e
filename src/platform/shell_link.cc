#include "platform/shell_link.h"

#include <array>
#include <cstdint>

namespace tobrinel::platform::lnk {
namespace {

constexpr std::size_t kHeaderSize = 76;
// {00021401-0000-0000-C000-000000000046} as stored: the first three groups little-endian.
constexpr std::array<unsigned char, 16> kLinkClsid = {
    0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

enum : std::uint32_t {
  kHasLinkTargetIdList = 0x1,
  kHasLinkInfo = 0x2,
  kHasName = 0x4,
  kHasRelativePath = 0x8,
  kHasWorkingDir = 0x10,
  kHasArguments = 0x20,
  kHasIconLocation = 0x40,
  kIsUnicode = 0x80,
};

enum : std::uint32_t {
  kVolumeIdAndLocalBasePath = 0x1,
  kCommonNetworkRelativeLinkAndPathSuffix = 0x2,
};

constexpr std::uint32_t kValidDevice = 0x1;
constexpr std::uint32_t kEnvironmentBlockSignature = 0xA0000001;
constexpr std::uint32_t kEnvironmentBlockSize = 788;

// A bounded view of bytes: every read outside it answers "absent" instead of touching memory.
class Bytes {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  std::size_t size() const { return d_.size(); }
  bool Has(std::size_t off, std::size_t len) const {
    return off <= d_.size() && len <= d_.size() - off;
  }
  std::uint16_t U16(std::size_t off) const {
    return static_cast<std::uint16_t>(Byte(off) | Byte(off + 1) << 8);
  }
  std::uint32_t U32(std::size_t off) const {
    return static_cast<std::uint32_t>(Byte(off)) | static_cast<std::uint32_t>(Byte(off + 1)) << 8 |
           static_cast<std::uint32_t>(Byte(off + 2)) << 16 |
           static_cast<std::uint32_t>(Byte(off + 3)) << 24;
  }
  // REQUIRES: Has(off, len).
  Bytes Sub(std::size_t off, std::size_t len) const { return Bytes(d_.substr(off, len)); }
  std::string_view View(std::size_t off, std::size_t len) const { return d_.substr(off, len); }
  unsigned char Byte(std::size_t off) const {
    return off < d_.size() ? static_cast<unsigned char>(d_[off]) : 0;
  }

 private:
  std::string_view d_;
};

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `units` UTF-16LE code units at `off` (the caller checked they fit), as UTF-8; a lone surrogate
// becomes U+FFFD. With stop_at_zero the text ends at the first zero unit.
std::string Utf16(const Bytes& b, std::size_t off, std::size_t units, bool stop_at_zero) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = b.U16(off + 2 * i);
    if (u == 0 && stop_at_zero) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      std::uint32_t lo = b.U16(off + 2 * (i + 1));
      if (lo >= 0xDC00 && lo < 0xE000) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

std::string Latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

// The bytes from `off` to the first zero inside `s`; without a zero there is no string ("").
std::string AnsiUntilZero(const Bytes& s, std::size_t off) {
  for (std::size_t i = off; i < s.size(); ++i) {
    if (s.Byte(i) == 0) return Latin1(s.View(off, i - off));
  }
  return "";
}

// A zero-terminated ANSI string inside `s` at `off`; an offset of 0 or outside the structure, or
// a string without its zero inside it, is absent ("").
std::string AnsiZ(const Bytes& s, std::uint32_t off) {
  if (off == 0 || off >= s.size()) return "";
  return AnsiUntilZero(s, off);
}

// A zero-terminated UTF-16 string inside `s` at `off`, ending at its zero or at the end of the
// structure.
std::string Utf16Z(const Bytes& s, std::uint32_t off) {
  if (off == 0 || off >= s.size()) return "";
  return Utf16(s, off, (s.size() - off) / 2, true);
}

std::string TrimTrailingBackslashes(std::string s) {
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

bool IsDriveLetter(const std::string& s) {
  return s.size() == 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The target (and network path) that a LinkInfo structure describes, if any.
void TargetFromLinkInfo(const Bytes& li, Link& link) {
  const bool unicode = li.U32(4) >= 36 && li.size() >= 36;
  const std::uint32_t flags = li.U32(8);

  std::string suffix = AnsiZ(li, li.U32(24));
  if (unicode) {
    if (std::string u = Utf16Z(li, li.U32(32)); !u.empty()) suffix = std::move(u);
  }

  if (flags & kVolumeIdAndLocalBasePath) {
    std::string base = unicode ? Utf16Z(li, li.U32(28)) : "";
    if (base.empty()) base = AnsiZ(li, li.U32(16));
    if (!base.empty()) {
      link.target = base + suffix;
      return;
    }
  }
  if (!(flags & kCommonNetworkRelativeLinkAndPathSuffix)) return;

  const std::uint32_t at = li.U32(20);
  if (at == 0 || !li.Has(at, 20)) return;
  std::size_t size = li.size() - at;
  if (std::uint32_t declared = li.U32(at); declared >= 20 && declared <= size) size = declared;
  const Bytes cnr = li.Sub(at, size);

  const std::uint32_t cnr_flags = cnr.U32(4);
  const std::uint32_t net_off = cnr.U32(8);
  const bool valid_device = cnr_flags & kValidDevice;
  // The Unicode offsets at 20 and 24 exist only when the ANSI net name starts after them.
  const bool unicode_names = net_off > 20;

  std::string net = AnsiZ(cnr, net_off);
  if (unicode_names && cnr.Has(20, 4)) {
    if (std::string u = Utf16Z(cnr, cnr.U32(20)); !u.empty()) net = std::move(u);
  }
  std::string device = valid_device ? AnsiZ(cnr, cnr.U32(12)) : "";
  if (unicode_names && valid_device && cnr.Has(24, 4)) {
    if (std::string u = Utf16Z(cnr, cnr.U32(24)); !u.empty()) device = std::move(u);
  }

  if (net.size() <= 1 || net.compare(0, 2, "\\\\") != 0) return;
  if (!suffix.empty()) net = TrimTrailingBackslashes(net) + "\\" + suffix;
  link.network = net;
  if (IsDriveLetter(device)) {
    link.target = suffix.empty() ? device : TrimTrailingBackslashes(device) + "\\" + suffix;
  } else {
    link.target = net;
  }
}

// The target in the environment-variable block, if the extra data holds one.
void TargetFromExtraData(const Bytes& b, std::size_t pos, Link& link) {
  while (b.size() - pos >= 8) {
    const std::uint32_t size = b.U32(pos);
    if (size < 8 || size > b.size() - pos) return;
    if (b.U32(pos + 4) == kEnvironmentBlockSignature && size == kEnvironmentBlockSize) {
      const Bytes block = b.Sub(pos, size);
      std::string target = Utf16(block, 268, 260, true);
      if (target.empty()) target = AnsiUntilZero(block.Sub(8, 260), 0);
      if (!target.empty()) {
        link.target = std::move(target);
        link.env_target = true;
        return;
      }
    }
    pos += size;
  }
}

}  // namespace

const Error& ErrNotShellLink() {
  static const Error e("lnk: not a shell link");
  return e;
}

Result<Link> Parse(std::string_view data) {
  const Bytes b(data);
  if (b.size() < kHeaderSize || b.U32(0) != kHeaderSize) return Fail(ErrNotShellLink());
  for (std::size_t i = 0; i < kLinkClsid.size(); ++i) {
    if (b.Byte(4 + i) != kLinkClsid[i]) return Fail(ErrNotShellLink());
  }
  const std::uint32_t flags = b.U32(20);
  std::size_t pos = kHeaderSize;
  Link link;

  if (flags & kHasLinkTargetIdList) {
    if (!b.Has(pos, 2)) return Fail(ErrNotShellLink());
    const std::size_t size = b.U16(pos);
    if (!b.Has(pos + 2, size)) return Fail(ErrNotShellLink());
    pos += 2 + size;
  }

  if (flags & kHasLinkInfo) {
    if (!b.Has(pos, 4)) return Fail(ErrNotShellLink());
    const std::uint32_t size = b.U32(pos);
    if (size < 28 || !b.Has(pos, size)) return Fail(ErrNotShellLink());
    TargetFromLinkInfo(b.Sub(pos, size), link);
    pos += size;
  }

  const bool unicode = flags & kIsUnicode;
  const std::pair<std::uint32_t, std::string*> strings[] = {
      {kHasName, nullptr},
      {kHasRelativePath, &link.relative_path},
      {kHasWorkingDir, &link.working_dir},
      {kHasArguments, &link.arguments},
      {kHasIconLocation, nullptr},
  };
  for (const auto& [flag, out] : strings) {
    if (!(flags & flag)) continue;
    if (!b.Has(pos, 2)) return Fail(ErrNotShellLink());
    const std::size_t count = b.U16(pos);
    const std::size_t bytes = unicode ? 2 * count : count;
    if (!b.Has(pos + 2, bytes)) return Fail(ErrNotShellLink());
    // Some writers count the terminating zero as part of the string; the text ends there.
    if (out) {
      *out = unicode ? Utf16(b, pos + 2, count, true)
                     : Latin1(b.View(pos + 2, count).substr(0, b.View(pos + 2, count).find('\0')));
    }
    pos += 2 + bytes;
  }

  if (link.target.empty()) TargetFromExtraData(b, pos, link);
  return link;
}

}  // namespace tobrinel::platform::lnk
