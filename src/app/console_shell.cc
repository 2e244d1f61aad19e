/*
 * Shows the agent's state as German lines in a terminal, in place of a window. Emit passes each
 * "state" event to stateLines, which compares the JSON with the values remembered from the
 * previous one and returns lines only for what changed. Those remembered values and the output
 * stream are shared by the methods that print, which take mu_ first. Requests that need a desktop,
 * such as picking a folder, are answered with ErrUnsupported.
 */
#include "app/console_shell.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/timefmt.h"
#include "engine/engine.h"
#include "image/qr.h"
#include "platform/platform.h"

namespace tobrinel::app {
namespace {

std::string LocalClock(Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
#if defined(_WIN32)
  // The two platforms' functions take the same arguments in opposite order.
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string StateText(const std::string& state) {
  if (state == engine::kPairing) return "Kopplung: warte auf Bestätigung in der Tobrinel-App";
  if (state == engine::kOnline) return "verbunden";
  if (state == engine::kPolling) return "verbunden (Abfragemodus)";
  if (state == engine::kOffline) return "offline – neuer Versuch läuft";
  // Also covers an empty state and one this build does not know.
  return "verbinde …";
}

// A missing key, a null and a value of another type all read as empty, so callers need no checks
// of their own.
std::string Str(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t Int(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  // Fractions are not converted: 2.5 reads as 0, like a missing key.
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Returns a reference into j or to the shared empty object, so the result must not outlive j.
// Lookups can be chained: without "engine", looking up "pairing" in the result still gives an
// empty object.
const nlohmann::ordered_json& Obj(const nlohmann::ordered_json& j, const char* key) {
  static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kEmpty;
}

// "Editor, Word" from the setup's programs, "C:\Daten" from its folders.
std::string Joined(const nlohmann::ordered_json& list, const char* key) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    // A null key means that the entries are themselves the texts; otherwise the text is that field
    // of each entry. Entries without a text are skipped and leave no stray comma.
    const std::string text = key == nullptr ? (e.is_string() ? e.get<std::string>() : "")
                                            : Str(e, key);
    if (text.empty()) continue;
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out.empty() ? "keine" : out;
}

std::string RefusedText(const std::string& reason) {
  if (reason == "not_chosen") return "auf diesem PC nicht ausgewählt (--sync-folder ORDNER)";
  if (reason == "data_dir") return "Datenordner von Tobrinel";
  if (reason == "relative") return "kein vollständiger Pfad";
  if (reason == "network") return "Netzwerkpfad";
  if (reason == "device") return "Gerätepfad";
  return "ungültiger Pfad";
}

}  // namespace

// Keeps printable text and drops control characters, newline and tab included, so a text can
// neither steer the terminal nor start a line of its own. "\x1b[2J" comes out as the harmless
// letters "[2J".
std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (b >= 0x20 && b != 0x7f) out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The length of a well-formed sequence, and its code point.
    std::size_t len = 0;
    char32_t cp = 0;
    // Bytes that cannot start a sequence leave len at 0 and fail below. 0xc0 and 0xc1 are among
    // them, as they could only begin overlong two-byte forms; that is why the later overlong test
    // looks at lengths 3 and 4 alone.
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      cp = b & 0x07;
    }
    // The length test comes first, so a sequence cut off at the end of the text is never read past
    // it.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) ok = false;
      // Each continuation byte adds six bits: for C3 A4, cp starts as 3 and becomes 3 * 64 + 0x24
      // = 0xe4, "ä".
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
               (cp >= 0xd800 && cp <= 0xdfff))) {
      ok = false;
    }
    if (!ok) {
      // Writes U+FFFD and moves on by one byte only, so that a good character right after a broken
      // one survives: E2 followed by "A" gives the replacement and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9f) {  // C1 controls: CSI, OSC and their kind
      i += len;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Reads and updates the remembered values, so the caller must hold mu_, as Emit does. An empty
// result means that nothing worth a line has changed.
std::string ConsoleShell::stateLines(const nlohmann::ordered_json& s) {
  std::string text;
  const auto& eng = Obj(s, "engine");
  const auto& pairing = Obj(eng, "pairing");
  // Every text of the server's passes TerminalText before it reaches the terminal.
  const std::string claim = TerminalText(Str(pairing, "claim_url"));
  if (!claim.empty() && claim != claim_url_) {
    text += "\nKopplungscode: " + TerminalText(Str(pairing, "code")) + "\n";
    text += "Bestätige den Code in der Tobrinel-App oder öffne " + claim + "\n";
    // If the address cannot be encoded, the printed link has to do.
    if (auto qr = image::EncodeQR(claim)) text += image::RenderHalfBlocks(*qr);
    if (auto expires = ParseRFC3339(Str(pairing, "expires_at")))
      text += "Der Code gilt bis " + LocalClock(*expires) + " Uhr.\n";
  }
  // Stored even when empty, so that an address which goes away and comes back is announced again.
  claim_url_ = claim;

  // The server in use: the one pairing asks first, then the one the stored identity names.
  const std::string server = TerminalText(Str(eng, "server_url"));
  if (server != server_) {
    server_ = server;
    if (!server.empty()) text += "Server: " + server + "\n";
  }
  const std::string state = Str(eng, "state");
  // The raw states are compared, not their texts. The device name is looked at only inside this
  // branch, so a new name alone prints nothing.
  if (state != state_) {
    state_ = state;
    text += "Status: " + StateText(state);
    const std::string name = TerminalText(Str(eng, "device_name"));
    if (state == engine::kOnline && !name.empty()) text += " als „" + name + "“";
    text += "\n";
  }
  const std::pair<std::int64_t, std::int64_t> counts{Int(eng, "pending"), Int(eng, "failed")};
  // While counts_ is unset the line is printed whatever the numbers are, even for 0 and 0.
  if (!counts_ || *counts_ != counts) {
    counts_ = counts;
    text += "Warteschlange: " + std::to_string(counts.first) + " ausstehend, " +
            std::to_string(counts.second) + " fehlgeschlagen\n";
  }
  const auto& sync = Obj(eng, "sync");
  const std::string sync_state = Str(sync, "state");
  // A state without a text here is still remembered, so returning from it to "idle" prints the
  // idle line again.
  if (sync_state != sync_state_) {
    sync_state_ = sync_state;
    if (sync_state == "scanning") text += "Ordner-Sync: durchsuche Ordner …\n";
    if (sync_state == "idle") text += "Ordner-Sync: aktuell\n";
    if (sync_state == "error") text += "Ordner-Sync: letzter Durchlauf fehlgeschlagen\n";
  }
  // Each scope the sync refuses is named once, with the reason.
  nlohmann::ordered_json refused = nlohmann::ordered_json::array();
  if (auto it = sync.find("refused"); it != sync.end() && it->is_array()) refused = *it;
  if (refused != refused_) {
    for (const auto& r : refused) {
      if (!r.is_object()) continue;
      // Whole entries are compared, so a known path with a new reason is named again, as is one
      // that left the list and returned.
      if (std::find(refused_.begin(), refused_.end(), r) != refused_.end()) continue;
      text += "Ordner-Sync: „" + TerminalText(Str(r, "path")) + "“ wird nicht synchronisiert – " +
              RefusedText(Str(r, "reason")) + "\n";
    }
    refused_ = std::move(refused);
  }
  const auto& error = Obj(eng, "error");
  const std::string code = Str(error, "code");
  const std::string msg = TerminalText(Str(error, "message"));
  // Without an error this is ":", which prints nothing but replaces the old value, so the same
  // error is reported anew if it comes back.
  const std::string err = code + ":" + msg;
  if (err != error_) {
    error_ = err;
    if (code == "pairing_failed") {
      text += "Kopplung gerade nicht möglich, neuer Versuch läuft: " + msg + "\n";
    } else if (code == "device_unpaired") {
      text += "Die Kopplung wurde aufgehoben (" + msg + "). Ein neuer Kopplungscode folgt.\n";
    } else if (!msg.empty()) {
      text += "Problem: " + msg + "\n";
    }
  }

  if (auto it = s.find("setup"); it != s.end() && it->is_object()) {
    const auto none = nlohmann::ordered_json::array();
    const std::string setup =
        "Auswahl: Programme: " + TerminalText(Joined(it->value("programs", none), "name")) +
        " – Ordner: " + TerminalText(Joined(it->value("folders", none), nullptr));
    // A failed load is neither shown nor remembered. The next good one is compared with the last
    // selection printed and stays silent if they match.
    if (setup != setup_ && Str(*it, "error") != "load_failed") {
      setup_ = setup;
      text += setup + "\n";
    }
  }
  const auto& run = Obj(s, "run");
  // Only kept here, for SetOverlayVisible to print; the run's id stands in for a missing title.
  run_title_ = TerminalText(Str(run, "title"));
  if (run_title_.empty()) run_title_ = TerminalText(Str(run, "run_id"));
  return text;
}

void ConsoleShell::Emit(const std::string& event, const nlohmann::ordered_json& data) {
  if (event != "state") return;
  // Held over both the comparison and the output, so that lines appear in the order in which the
  // states were compared.
  std::lock_guard lock(mu_);
  const std::string text = stateLines(data);
  if (!text.empty()) out_ << text << std::flush;
}

Error ConsoleShell::OpenPath(const std::string&) { return platform::ErrUnsupported(); }

Result<std::string> ConsoleShell::PickFolder(const std::string&) {
  return Fail(platform::ErrUnsupported());
}

void ConsoleShell::SetOverlayVisible(bool visible) {
  if (!visible) return;
  std::lock_guard lock(mu_);
  out_ << "Automation läuft: " << (run_title_.empty() ? "…" : run_title_) << "\n" << std::flush;
}

void ConsoleShell::SetRecordingControls(const std::string&) {}

// A terminal has no icon, so only the tooltip is printed, at every call and without a check for
// repeats.
void ConsoleShell::SetTray(const desktop::TrayIcon&, const std::string& tooltip) {
  std::lock_guard lock(mu_);
  out_ << tooltip << "\n" << std::flush;
}

// Prints the text as given; it does not pass through TerminalText here.
void ConsoleShell::Line(const std::string& text) {
  std::lock_guard lock(mu_);
  out_ << text << "\n" << std::flush;
}

}  // namespace tobrinel::app
