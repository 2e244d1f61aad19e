/*
 * Turns the "run" part of the state into the two lines of text and two flags the overlay needs,
 * tolerating fields of the wrong type.
 */
#include "shell/run_card.h"

namespace tobrinel::shell {
namespace {

std::string Text(const nlohmann::ordered_json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// A floating-point value such as 3.0 is not an integer in JSON terms and gives 0 too.
long long Number(const nlohmann::ordered_json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace

RunCard CardOf(const nlohmann::ordered_json& run) {
  RunCard c;
  std::string title = Text(run, "title");
  if (title.empty()) title = "Automation";
  const std::string phase = Text(run, "phase");
  c.waiting = phase == "waiting";
  c.paused = phase == "paused";
  if (c.waiting) {
    c.line1 = Text(run, "waiting") == "checkpoint" ? "Kontrollpunkt: wartet auf dein Ja in der App"
                                                   : "Wartet auf deine Freigabe in der App";
    // While waiting, the reason takes the first line and the title moves to the second.
    c.line2 = title;
    return c;
  }
  c.line1 = std::string(c.paused ? "Pausiert" : "Tobrinel führt aus") + ": " + title;
  const long long steps = Number(run, "steps");
  if (steps > 0) {
    // A missing or zero step shows as the first: steps 5 without a step gives "Schritt 1 von 5".
    const long long step = Number(run, "step");
    c.line2 = "Schritt " + std::to_string(step > 0 ? step : 1) + " von " + std::to_string(steps);
  }
  return c;
}

}  // namespace tobrinel::shell
