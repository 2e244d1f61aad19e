/*
 * Checks and converts input for the rest of the server: encodings, names and JSON from devices.
 * The functions keep no changing state and report bad input through their result. A decoder or
 * parser returns nullopt, and a check that has to explain itself gives a message, where
 * CheckAgentMessage uses an empty string for acceptance.
 */
#include "util.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace tobrinel::devserver {

// Goes through the longer input to its end without stopping at a difference, so the time taken
// does not tell where the first wrong byte is. Missing bytes count as 0, which is why unequal
// lengths must set diff at the start: "a" and "a" followed by a zero byte would otherwise be
// equal.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::optional<std::string> Base64Decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Unpadded input is refused here. Empty input passes and decodes to an empty string, which is
  // not the same as nullopt.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        // Fill characters only at the very end, at most two.
        if (i + 4 != s.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
      } else {
        // A character after a fill character, as in "TQ=A", is an error.
        if (pad > 0) return std::nullopt;
        v[j] = value(c);
        if (v[j] < 0) return std::nullopt;
      }
    }
    // Four values of 6 bits make 24 bits, or three bytes. "TWE=" gives 19, 22, 4 and a fill of 0,
    // so n is 0x4D6100; with one fill character only the first two bytes, "Ma", are written.
    unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) |
                 unsigned(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

bool IsLowerOrUpperHex(std::string_view s, std::size_t len) {
  // The lambda takes unsigned char because std::isxdigit is undefined for negative values, which a
  // plain char may hold.
  return s.size() == len && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return std::isxdigit(c) != 0;
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<Json> ParseObject(std::string_view body) {
  // The false turns exceptions off: malformed text yields a discarded value, tested next. Valid
  // JSON that is not an object, such as a list, is refused too.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

bool IsSafeName(std::string_view s) {
  // The two dot names consist of allowed characters, so they need their own test; a slash is
  // already kept out by the character list below.
  if (s.empty() || s == "." || s == ".." || s.size() > 200) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
  });
}

std::string CheckAgentMessage(const Json& m) {
  static const std::set<std::string> kTypes = {
      "hello",           "heartbeat",        "run.step",   "run.result",   "run.state",
      "error",           "recording.state",  "recording.events", "sync.moved", "sync.deleted",
      "sync.skipped"};
  if (!m.is_object()) return "a message must be a JSON object";
  auto t = m.find("type");
  if (t == m.end() || !t->is_string()) return "a message needs a string \"type\"";
  if (kTypes.count(t->get<std::string>()) == 0) {
    return "message type \"" + t->get<std::string>() + "\" is not accepted from devices";
  }
  auto k = m.find("idempotency_key");
  // The key may be missing, but a null one is refused, because null is not a string.
  if (k != m.end() && !k->is_string()) return "\"idempotency_key\" must be a string";
  return std::string();
}

// The device setup in its stored form, or the problem with it.
std::optional<Json> NormalizeSetup(const Json& b, std::string* problem) {
  Json out;
  // Both lists are always present in the result; a missing or null one in the input becomes an
  // empty list.
  out["folders"] = Json::array();
  out["programs"] = Json::array();
  if (b.contains("folders") && !b["folders"].is_null()) {
    // The comma expression sets the message first and then returns nullopt. The caller must pass a
    // valid pointer, and it is written only on failure.
    if (!b["folders"].is_array()) return *problem = "\"folders\" must be a list", std::nullopt;
    for (const auto& f : b["folders"]) {
      if (!f.is_string()) return *problem = "\"folders\" must hold strings", std::nullopt;
      out["folders"].push_back(f);
    }
  }
  if (b.contains("programs") && !b["programs"].is_null()) {
    if (!b["programs"].is_array()) return *problem = "\"programs\" must be a list", std::nullopt;
    for (const auto& p : b["programs"]) {
      if (!p.is_object() || !p.contains("exe") || !p["exe"].is_string() || !p.contains("name") ||
          !p["name"].is_string()) {
        *problem = "every program needs \"exe\" and \"name\" strings";
        return std::nullopt;
      }
      // Each program is built anew from the known fields, so unknown ones are dropped and a null
      // "id" or "window_processes" is left out.
      Json q;
      q["exe"] = p["exe"];
      if (p.contains("id") && !p["id"].is_null()) {
        if (!p["id"].is_string()) return *problem = "program \"id\" must be a string", std::nullopt;
        q["id"] = p["id"];
      }
      q["name"] = p["name"];
      if (p.contains("window_processes") && !p["window_processes"].is_null()) {
        const Json& wp = p["window_processes"];
        // An empty list passes, as all_of holds for no elements, and is stored as an empty list.
        if (!wp.is_array() || !std::all_of(wp.begin(), wp.end(),
                                           [](const Json& x) { return x.is_string(); })) {
          *problem = "\"window_processes\" must be a list of strings";
          return std::nullopt;
        }
        q["window_processes"] = wp;
      }
      out["programs"].push_back(std::move(q));
    }
  }
  return out;
}

}  // namespace tobrinel::devserver
