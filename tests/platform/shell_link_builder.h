// Builds shortcut files byte by byte, for the reader's tests and benchmark: a header, an optional
// ID list, a LinkInfo with a local or a network path, the counted strings and extra data blocks.
#pragma once

#include <cstdint>
#include <string>

namespace tobrinel::testing {

// Assembles a Windows shortcut file in memory, so that a test controls each byte the parser sees.
// The setters for the ID list, LinkInfo and the strings store their part and raise its bit in
// flags_; Build then writes the parts in the file's fixed order, whatever order the setters ran
// in. LocalPath and NetPath both end in Info, so a later call replaces the LinkInfo of an earlier
// one, while extra blocks add up in call order.
class LinkBuilder {
 public:
  // The ID list is filler without real items. Build puts its length in front as 16 bits, so a size
  // above 65535 would be written with a truncated count.
  LinkBuilder& IdList(std::size_t size) {
    flags_ |= 0x1;
    id_list_ = std::string(size, '\x14');
    return *this;
  }
  // A local path; the UTF-16 form adds the header fields for the Unicode offsets.
  LinkBuilder& LocalPath(const std::string& base, const std::string& suffix) {
    return Info(0x1, base, suffix, "", false, u"", u"");
  }
  LinkBuilder& LocalPath(const std::string& base, const std::string& suffix,
                         const std::u16string& wbase, const std::u16string& wsuffix) {
    return Info(0x1, base, suffix, "", true, wbase, wsuffix);
  }
  // A share ("\\server\share"), the drive it is mapped to ("" for none) and the path below it.
  LinkBuilder& NetPath(const std::string& net, const std::string& device,
                       const std::string& suffix) {
    std::string cnr;
    const std::uint32_t valid_device = device.empty() ? 0 : 1;
    // Counted from the start of this block: 20 bytes of fixed fields, then the net name and its
    // zero. For "\\server\share" (14 characters) and "Z:" the drive starts at 35 and the block is
    // 38 bytes long; without a drive it is 35 and this offset stays 0.
    const std::uint32_t device_at = device.empty() ? 0 : 20 + net.size() + 1;
    const std::size_t size = 20 + net.size() + 1 + (device.empty() ? 0 : device.size() + 1);
    U32(cnr, size);
    U32(cnr, valid_device);
    U32(cnr, 20);
    U32(cnr, device_at);
    U32(cnr, 0x20000);
    cnr += net + '\0';
    if (!device.empty()) cnr += device + '\0';
    return Info(0x2, "", suffix, cnr, false, u"", u"");
  }
  // Widens only the counted strings that Build writes. The UTF-16 paths inside LinkInfo depend on
  // the LocalPath overload instead.
  LinkBuilder& Unicode() {
    flags_ |= 0x80;
    return *this;
  }
  LinkBuilder& Name(const std::u16string& s) { return Str(0x4, name_, s); }
  LinkBuilder& RelativePath(const std::u16string& s) { return Str(0x8, relative_, s); }
  LinkBuilder& WorkingDir(const std::u16string& s) { return Str(0x10, work_dir_, s); }
  LinkBuilder& Arguments(const std::u16string& s) { return Str(0x20, arguments_, s); }
  LinkBuilder& IconLocation(const std::u16string& s) { return Str(0x40, icon_, s); }
  // The environment-variable block with its ANSI and UTF-16 targets.
  LinkBuilder& EnvBlock(const std::string& ansi, const std::u16string& wide) {
    std::string b;
    U32(b, 788);
    U32(b, 0xA0000001);
    std::string a = ansi;
    // Both targets have a fixed width, zero-padded or cut: 4 + 4 + 260 + 520 makes the 788 bytes
    // declared above.
    a.resize(260, '\0');
    b += a;
    std::string w;
    for (char16_t c : wide) U16(w, c);
    w.resize(520, '\0');
    b += w;
    extra_ += b;
    return *this;
  }
  // A block of `size` bytes (at least 8) with the given signature and zeros after it.
  LinkBuilder& Extra(std::uint32_t signature, std::uint32_t size) {
    std::string b;
    U32(b, size);
    U32(b, signature);
    b.resize(size, '\0');
    extra_ += b;
    return *this;
  }
  LinkBuilder& RawExtra(const std::string& bytes) {
    extra_ += bytes;
    return *this;
  }

  std::string Build() const {
    std::string d;
    U32(d, 76);
    d += std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
    U32(d, flags_);
    // The size, class ID and flags take 4 + 16 + 4 = 24 bytes; the header fields after them stay
    // zero.
    d.resize(76, '\0');
    if (flags_ & 0x1) {
      U16(d, static_cast<std::uint16_t>(id_list_.size()));
      d += id_list_;
    }
    d += info_;
    const bool unicode = flags_ & 0x80;
    const std::pair<std::uint32_t, const std::u16string*> strings[] = {
        {0x4, &name_}, {0x8, &relative_}, {0x10, &work_dir_}, {0x20, &arguments_}, {0x40, &icon_}};
    for (const auto& [flag, s] : strings) {
      if (!(flags_ & flag)) continue;
      // The count is in UTF-16 units in both encodings, and no terminator follows the text.
      U16(d, static_cast<std::uint16_t>(s->size()));
      for (char16_t c : *s) {
        if (unicode) {
          U16(d, c);
        } else {
          // Keeps the low byte only, so U+00E9 becomes 0xE9; a unit above 0xFF would be mangled.
          d += static_cast<char>(c);
        }
      }
    }
    return d + extra_;
  }

 private:
  static void U16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
  }
  static void U32(std::string& out, std::uint32_t v) {
    U16(out, v & 0xFFFF);
    U16(out, v >> 16);
  }
  // An empty string raises the flag too, so Build writes a count of 0 instead of leaving the
  // string out.
  LinkBuilder& Str(std::uint32_t flag, std::u16string& field, const std::u16string& s) {
    flags_ |= flag;
    field = s;
    return *this;
  }
  LinkBuilder& Info(std::uint32_t info_flags, const std::string& base, const std::string& suffix,
                    const std::string& cnr, bool unicode, const std::u16string& wbase,
                    const std::u16string& wsuffix) {
    flags_ |= 0x2;
    const std::uint32_t header = unicode ? 36 : 28;
    std::string body;
    // Offsets count from the start of LinkInfo, so each must be taken just before its bytes are
    // appended. For "C:\a.exe" with an empty suffix the header is 28 bytes, the base path starts
    // at 28 + 17 = 45, the suffix at 54, and the whole structure is 55 bytes.
    auto at = [&] { return static_cast<std::uint32_t>(header + body.size()); };
    std::uint32_t volume_at = 0, base_at = 0, cnr_at = 0, suffix_at = 0, wbase_at = 0,
                  wsuffix_at = 0;
    if (info_flags & 0x1) {
      volume_at = at();
      body += std::string("\x11\0\0\0\x03\0\0\0\0\0\0\0\x10\0\0\0\0", 17);
      base_at = at();
      body += base + '\0';
    }
    if (info_flags & 0x2) {
      cnr_at = at();
      body += cnr;
    }
    suffix_at = at();
    body += suffix + '\0';
    if (unicode) {
      wbase_at = at();
      for (char16_t c : wbase) U16(body, c);
      U16(body, 0);
      wsuffix_at = at();
      for (char16_t c : wsuffix) U16(body, c);
      U16(body, 0);
    }
    std::string li;
    U32(li, header + body.size());
    U32(li, header);
    U32(li, info_flags);
    U32(li, volume_at);
    U32(li, base_at);
    U32(li, cnr_at);
    U32(li, suffix_at);
    if (unicode) {
      U32(li, wbase_at);
      U32(li, wsuffix_at);
    }
    info_ = li + body;
    return *this;
  }

  std::uint32_t flags_ = 0;
  std::string id_list_, info_, extra_;
  std::u16string name_, relative_, work_dir_, arguments_, icon_;
};

}  // namespace tobrinel::testing
