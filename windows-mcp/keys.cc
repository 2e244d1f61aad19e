/*
 * Turns text into key data without calling the OS. Typed text is decoded from UTF-8 one character
 * at a time and becomes strokes for the desktop's typing. A key combination is split at "+", and
 * each name is tried as a letter or digit, then as an F-key, then in a fixed table. Either
 * conversion gives a complete list or an error, so bad input is found before a single key is sent.
 */
#include "windows-mcp/keys.h"

#include <array>
#include <string>
#include <utility>

#include "protocol/quote.h"

namespace tobrinel::wmcp {

namespace {

constexpr std::uint16_t kBack = 0x08, kTab = 0x09, kReturn = 0x0D;

// Names beyond single letters, digits and F-keys, with their virtual-key codes.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 60> kNamed = {{
    {"ctrl", 0x11},       {"control", 0x11},     {"shift", 0x10},      {"alt", 0x12},
    {"menu", 0x12},       {"win", 0x5B},         {"windows", 0x5B},    {"super", 0x5B},
    {"enter", kReturn},   {"return", kReturn},   {"tab", kTab},        {"esc", 0x1B},
    {"escape", 0x1B},     {"space", 0x20},       {"backspace", kBack}, {"back", kBack},
    {"delete", 0x2E},     {"del", 0x2E},         {"insert", 0x2D},     {"ins", 0x2D},
    {"home", 0x24},       {"end", 0x23},         {"pageup", 0x21},     {"pgup", 0x21},
    {"pagedown", 0x22},   {"pgdn", 0x22},        {"up", 0x26},         {"down", 0x28},
    {"left", 0x25},       {"right", 0x27},       {"capslock", 0x14},   {"numlock", 0x90},
    {"scrolllock", 0x91}, {"printscreen", 0x2C}, {"prtsc", 0x2C},      {"pause", 0x13},
    {"apps", 0x5D},       {"contextmenu", 0x5D}, {"plus", 0xBB},       {"=", 0xBB},
    {"minus", 0xBD},      {"-", 0xBD},           {"comma", 0xBC},      {",", 0xBC},
    {"period", 0xBE},     {".", 0xBE},           {";", 0xBA},          {"/", 0xBF},
    {"`", 0xC0},          {"[", 0xDB},           {"\\", 0xDC},         {"]", 0xDD},
    {"'", 0xDE},          {"volumemute", 0xAD},  {"volumedown", 0xAE}, {"volumeup", 0xAF},
    {"nexttrack", 0xB0},  {"prevtrack", 0xB1},   {"stop", 0xB2},       {"playpause", 0xB3},
}};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Expects a lowered name, which ParseShortcut provides; a capital would not match. vk is written
// only when the result is true.
bool KeyCode(const std::string& name, std::uint16_t* vk) {
  // These codes equal the ASCII codes of the capital letter or the digit: "s" gives 0x53, "5"
  // gives 0x35.
  if (name.size() == 1 &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'))) {
    *vk = static_cast<std::uint16_t>(name[0] >= 'a' ? name[0] - 'a' + 'A' : name[0]);
    return true;
  }
  // F-key codes run on from 0x70: "f4" gives 0x73 and "f12" gives 0x7B, while "f0", "f05" and
  // "f25" are refused. A lone "f" was already taken as a letter.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
      n = n * 10 + (name[i] - '0');
    }
    if (n < 1 || n > 24 || name[1] == '0') return false;
    *vk = static_cast<std::uint16_t>(0x70 + n - 1);
    return true;
  }
  for (const auto& [n, code] : kNamed) {
    if (n == name) {
      *vk = code;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::vector<Keystroke>> TypeStrokes(std::string_view s) {
  std::vector<Keystroke> out;
  // There are never more strokes than bytes: even a four-byte character makes only two.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    size_t len = 0;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, len = 4;
    } else {
      return Fail(Error("text is not valid UTF-8"));
    }
    // Checked before the loop reads the following bytes, so a character cut off at the end of the
    // text fails instead of being read past it.
    if (i + len > s.size()) return Fail(Error("text is not valid UTF-8"));
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return Fail(Error("text is not valid UTF-8"));
      cp = cp << 6 | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the length: the bytes C0 80 decode to 0 with len 2, which is below 0x80,
    // and are refused.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return Fail(Error("text is not valid UTF-8"));
    }
    i += len;
    if (cp == '\r' || cp == '\n') {
      // Takes the line feed along, so "\r\n" presses Enter once, not twice.
      if (cp == '\r' && i < s.size() && s[i] == '\n') ++i;
      out.push_back({false, kReturn, false});
    } else if (cp == '\t') {
      out.push_back({false, kTab, false});
    } else if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper part 0x3D and lower ten bits 0x200 give 0xD83D and
      // 0xDE00. The second stroke is marked as continuing, so Type does not pause between the
      // halves.
      cp -= 0x10000;
      out.push_back({true, static_cast<std::uint16_t>(0xD800 + (cp >> 10)), false});
      out.push_back({true, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)), true});
    } else {
      out.push_back({true, static_cast<std::uint16_t>(cp), false});
    }
  }
  return out;
}

Result<std::vector<std::uint16_t>> ParseShortcut(std::string_view text) {
  if (Trim(text).empty()) return Fail(Error("shortcut is empty"));
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t plus = text.find('+', start);
    parts.push_back(Trim(text.substr(start, plus == text.npos ? text.npos : plus - start)));
    if (plus == text.npos) break;
    start = plus + 1;
  }
  std::vector<std::uint16_t> keys;
  for (size_t i = 0; i < parts.size(); ++i) {
    // "ctrl++" and a lone "+" name the plus key itself: two empty names in a row.
    if (parts[i].empty() && i + 1 < parts.size() && parts[i + 1].empty()) {
      keys.push_back(0xBB);
      // Steps over the second empty name: "ctrl++" splits into "ctrl", "" and "", and yields 0x11
      // and 0xBB.
      ++i;
      continue;
    }
    std::uint16_t vk = 0;
    // A single empty name, as in "ctrl+" or "ctrl++s", matches no key and fails here.
    if (!KeyCode(AsciiLower(parts[i]), &vk)) {
      return Fail(Error("unknown key " + protocol::Quote(parts[i]) + " in shortcut " +
                        protocol::Quote(text)));
    }
    keys.push_back(vk);
  }
  return keys;
}

// Bytes outside A to Z, including those of multi-byte UTF-8 characters, pass unchanged whatever
// the locale.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsExtendedKey(std::uint16_t vk) {
  switch (vk) {
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:  // page up/down, end, home
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x28:  // arrows
    case 0x2C:
    case 0x2D:
    case 0x2E:  // print screen, insert, delete
    case 0x5B:
    case 0x5C:
    case 0x5D:  // Win keys, apps
    case 0x90:  // num lock
    // From here on, the volume and media keys that kNamed lists.
    case 0xAD:
    case 0xAE:
    case 0xAF:
    case 0xB0:
    case 0xB1:
    case 0xB2:
    case 0xB3:
      return true;
    default:
      return false;
  }
}

}  // namespace tobrinel::wmcp
