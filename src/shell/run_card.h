// The compact run card that the native overlay draws when there is no web view: the same texts
// as the web UI's card, made from the "run" part of the state.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tobrinel::shell {

struct RunCard {
  std::string line1;     // "Tobrinel führt aus: <title>", "Pausiert: <title>", or the waiting text
  std::string line2;     // "Schritt i von n", the title while waiting, or empty
  bool waiting = false;  // no Pause/Fortsetzen button while waiting for the user's approval
  bool paused = false;   // the button reads "Fortsetzen" instead of "Pause"
};

// `run` is the state's "run" object (phase, title, step, steps, waiting); anything missing or of
// the wrong type counts as absent.
RunCard CardOf(const nlohmann::ordered_json& run);

}  // namespace tobrinel::shell
