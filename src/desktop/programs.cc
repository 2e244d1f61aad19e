/*
 * Narrows a program catalogue to the entries worth offering and converts remembered programs to
 * and from JSON text. Filtering groups entries by executable, ranks each group, drops repeated ids
 * and sorts what is left by name. Names and paths are compared after Lower, so letter case affects
 * neither matching nor ids. No state is shared apart from constant tables and one compiled
 * pattern, so calls need no particular order.
 */
#include "desktop/programs.h"

#include <re2/re2.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <set>

#include "base/json.h"
#include "crypto/sha256.h"

namespace tobrinel::desktop {
namespace {

// Entries in these tables must be lower case, because In compares them exactly with a lower-cased
// name.
constexpr std::array<std::string_view, 6> kConsoles{"windowsterminal.exe", "openconsole.exe",
                                                    "conhost.exe",         "cmd.exe",
                                                    "powershell.exe",      "pwsh.exe"};
constexpr std::array<std::string_view, 6> kBuiltins{"notepad.exe", "mspaint.exe", "wordpad.exe",
                                                    "charmap.exe", "mstsc.exe",
                                                    "snippingtool.exe"};
constexpr std::array<std::string_view, 6> kHosts{"applicationframehost.exe", "rundll32.exe",
                                                 "explorer.exe",             "dllhost.exe",
                                                 "mmc.exe",                  "javaw.exe"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view lower) {
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// The size check comes first because the subtraction would wrap around when s is shorter than
// tail.
bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The pattern must cover the whole name: "unins000.exe" and "setup.exe" match, "mysetup.exe" and
// "updater.exe" do not.
bool IsUninstaller(const std::string& lower_exe) {
  static const RE2 kPattern(
      R"((?i)^(unins.*|.*uninstall.*|setup|install.*|.*installer.*|msiexec|update)\.exe$)");
  return RE2::FullMatch(lower_exe, kPattern);
}

// The extension of the last path element, lower-cased, with its dot; "" when there is none.
std::string Extension(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  // The dot is searched for only after the last separator, so a folder such as "C:\app.d\tool"
  // yields no extension.
  const std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return Lower(base.substr(dot));
}

Result<std::string> Unbase64(std::string_view text) {
  // Four characters decode to at most three bytes; the extra 3 covers the remainder lost in the
  // division. "TQ==" gets 6 bytes of room and uses 1.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // With no characters to ignore and no end pointer, libsodium fails on whitespace, missing
  // padding or trailing text instead of decoding a part.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Fail(Error("invalid base64"));
  }
  out.resize(len);
  return out;
}

}  // namespace

// Bytes outside A to Z pass through unchanged, so UTF-8 text stays intact and the length is kept.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsHostProcess(std::string_view exe) { return In(kHosts, Lower(exe)); }
bool IsConsoleProcess(std::string_view exe) { return In(kConsoles, Lower(exe)); }

std::string Base64(std::string_view bytes) {
  // The encoded length includes the terminating NUL that libsodium writes, so even empty input
  // gives a buffer of one byte.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string PNGDataURL(std::string_view png) { return "data:image/png;base64," + Base64(png); }

nlohmann::ordered_json ToJson(const ProgramChoice& c) {
  nlohmann::ordered_json j;
  if (!c.id.empty()) j["id"] = c.id;
  j["name"] = c.name;
  j["exe"] = c.exe;
  if (!c.icon.empty()) j["icon"] = c.icon;
  j["selected"] = c.selected;
  return j;
}

// The prefixes keep a running path and a built-in name from hashing the same source. Remembered
// entries store these ids, so changing a prefix or the lower-casing would orphan them. Empty when
// hashing fails.
std::string ProgramID(const platform::Program& p) {
  std::string source;
  if (!p.shortcut.empty()) {
    source = Lower(p.shortcut);
  } else if (p.running && !p.path.empty()) {
    source = "path:" + Lower(p.path);
  } else {
    source = "builtin:" + Lower(p.exe);
  }
  auto hex = crypto::Sha256Hex(source);
  return hex ? hex->substr(0, 16) : std::string();
}

std::vector<platform::Program> FilterPrograms(const std::vector<platform::Program>& programs) {
  // The groups hold pointers into the caller's vector, which must stay unchanged until the copies
  // are made below.
  std::map<std::string, std::vector<const platform::Program*>> groups;
  for (const auto& p : programs) {
    const std::string exe = Lower(p.exe);
    const std::string name = Lower(p.name);
    if (p.name.empty() || !EndsWith(exe, ".exe")) continue;
    if (p.system && !In(kBuiltins, exe)) continue;
    if (p.console || In(kHosts, exe) || IsUninstaller(exe)) continue;
    // Catches shortcuts whose title gives them away although the executable's name does not.
    if (name.find("deinstall") != std::string::npos || name.find("uninstall") != std::string::npos)
      continue;
    groups[exe].push_back(&p);
  }
  std::vector<platform::Program> out;
  std::set<std::string> kept;
  for (auto& [exe, group] : groups) {
    // Entries without arguments come first, then shorter names, then alphabetical order. The front
    // entry therefore tells whether the whole group passes arguments.
    std::stable_sort(group.begin(), group.end(), [](const auto* a, const auto* b) {
      if (a->args != b->args) return !a->args;
      if (a->name.size() != b->name.size()) return a->name.size() < b->name.size();
      return a->name < b->name;
    });
    std::vector<const platform::Program*> take;
    // One entry without arguments stands for the whole group. If all pass arguments, five entries
    // are all kept, while six leave the executable out entirely.
    if (!group.front()->args) {
      take.push_back(group.front());
    } else if (group.size() <= 5) {
      // Several shortcuts that start the same executable with different arguments are different
      // programs to the user (a profile, a document); many of them are noise.
      take = group;
    }
    for (const auto* p : take) {
      // Of entries with the same id, only the first is kept.
      if (kept.insert(ProgramID(*p)).second) out.push_back(*p);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const std::string la = Lower(a.name), lb = Lower(b.name);
    if (la != lb) return la < lb;
    return a.exe < b.exe;
  });
  return out;
}

// "C:\x" and "C:/x" pass; "C:x" does not, as it depends on the drive's current folder.
bool AbsPath(std::string_view path) {
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
  if (path.size() < 3) return false;
  const char d = path[0];
  const bool letter = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
  return letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

bool UnderDir(std::string_view path, std::string_view root) {
  auto norm = [](std::string_view s) {
    std::string out = Lower(s);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
  };
  // Trailing separators go so that the boundary check below works for "C:\Apps" and "C:\Apps\"
  // alike. A root left empty is refused, or each path starting with a backslash would count as
  // inside.
  std::string r = norm(root);
  while (!r.empty() && r.back() == '\\') r.pop_back();
  if (r.empty()) return false;
  const std::string p = norm(path);
  // The character after the prefix must be a separator: under "C:\Apps", "C:\Apps\x.exe" is inside
  // and "C:\AppsOld\x.exe" is not. The root itself does not count as inside.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '\\';
}

// Text that is not a JSON array fails the whole read; a bad entry costs only itself.
Result<std::vector<RememberedProgram>> ParseRemembered(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return Fail(Error("desktop: programs.json: not a JSON array"));
    std::vector<RememberedProgram> out;
    for (const auto& e : j) {
      if (!e.is_object()) continue;
      // A missing or null key leaves the field empty and counts as success; only a value of
      // another type returns false, which drops the entry.
      auto str = [&e](const char* key, std::string* into) {
        auto it = e.find(key);
        if (it == e.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        *into = it->get<std::string>();
        return true;
      };
      RememberedProgram p;
      std::string icon;
      if (!str("id", &p.id) || !str("name", &p.name) || !str("exe", &p.exe) ||
          !str("path", &p.path) || !str("root", &p.root) || !str("icon", &icon)) {
        continue;
      }
      if (p.id.empty() || !AbsPath(p.path) || Extension(p.path) != ".exe") continue;
      if (!icon.empty()) {
        // A broken icon costs the picture, not the program.
        if (auto bytes = Unbase64(icon)) p.icon = std::move(*bytes);
      }
      out.push_back(std::move(p));
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(Error("desktop: programs.json: " + JsonErrorText(e)));
  }
}

// An omitted root or icon reads back as empty in ParseRemembered. Icons are raw bytes, which JSON
// text cannot carry, hence the Base64.
std::string EncodeRemembered(const std::vector<RememberedProgram>& list) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& p : list) {
    nlohmann::ordered_json e;
    e["id"] = p.id;
    e["name"] = p.name;
    e["exe"] = p.exe;
    e["path"] = p.path;
    if (!p.root.empty()) e["root"] = p.root;
    if (!p.icon.empty()) e["icon"] = Base64(p.icon);
    j.push_back(std::move(e));
  }
  // Invalid UTF-8 in a name or path is written as the replacement character; the default handler
  // would throw here.
  return j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tobrinel::desktop
