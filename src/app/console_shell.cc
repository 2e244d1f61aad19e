#include "app/console_shell.h"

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
  return "verbinde …";
}

std::string Str(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t Int(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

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
    const std::string text = key == nullptr ? (e.is_string() ? e.get<std::string>() : "")
                                            : Str(e, key);
    if (text.empty()) continue;
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out.empty() ? "keine" : out;
}

}  // namespace

std::string ConsoleShell::stateLines(const nlohmann::ordered_json& s) {
  std::string text;
  const auto& eng = Obj(s, "engine");
  const auto& pairing = Obj(eng, "pairing");
  const std::string claim = Str(pairing, "claim_url");
  if (!claim.empty() && claim != claim_url_) {
    text += "\nKopplungscode: " + Str(pairing, "code") + "\n";
    text += "Bestätige den Code in der Tobrinel-App oder öffne " + claim + "\n";
    if (auto qr = image::EncodeQR(claim)) text += image::RenderHalfBlocks(*qr);
    if (auto expires = ParseRFC3339(Str(pairing, "expires_at")))
      text += "Der Code gilt bis " + LocalClock(*expires) + " Uhr.\n";
  }
  claim_url_ = claim;

  const std::string state = Str(eng, "state");
  if (state != state_) {
    state_ = state;
    text += "Status: " + StateText(state);
    const std::string name = Str(eng, "device_name");
    if (state == engine::kOnline && !name.empty()) text += " als „" + name + "“";
    text += "\n";
  }
  const std::pair<std::int64_t, std::int64_t> counts{Int(eng, "pending"), Int(eng, "failed")};
  if (!counts_ || *counts_ != counts) {
    counts_ = counts;
    text += "Warteschlange: " + std::to_string(counts.first) + " ausstehend, " +
            std::to_string(counts.second) + " fehlgeschlagen\n";
  }
  const std::string sync = Str(Obj(eng, "sync"), "state");
  if (sync != sync_state_) {
    sync_state_ = sync;
    if (sync == "scanning") text += "Ordner-Sync: durchsuche Ordner …\n";
    if (sync == "idle") text += "Ordner-Sync: aktuell\n";
    if (sync == "error") text += "Ordner-Sync: letzter Durchlauf fehlgeschlagen\n";
  }
  const std::string err = Str(Obj(eng, "error"), "message");
  if (err != error_) {
    error_ = err;
    if (!err.empty()) text += "Problem: " + err + "\n";
  }

  if (auto it = s.find("setup"); it != s.end() && it->is_object()) {
    const std::string setup = "Auswahl: Programme: " + Joined((*it)["programs"], "name") +
                              " – Ordner: " + Joined((*it)["folders"], nullptr);
    if (setup != setup_ && Str(*it, "error") != "load_failed") {
      setup_ = setup;
      text += setup + "\n";
    }
  }
  const auto& run = Obj(s, "run");
  run_title_ = Str(run, "title");
  if (run_title_.empty()) run_title_ = Str(run, "run_id");
  return text;
}

void ConsoleShell::Emit(const std::string& event, const nlohmann::ordered_json& data) {
  if (event != "state") return;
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

void ConsoleShell::SetTray(const desktop::TrayIcon&, const std::string& tooltip) {
  std::lock_guard lock(mu_);
  out_ << tooltip << "\n" << std::flush;
}

void ConsoleShell::Line(const std::string& text) {
  std::lock_guard lock(mu_);
  out_ << text << "\n" << std::flush;
}

}  // namespace tobrinel::app
