// Keyboard text for the Type and Shortcut tools, worked out without the OS: text becomes a list
// of keystrokes, a key-combination text becomes virtual-key codes (the numbers are the Windows
// virtual-key codes, fixed by the system).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "windows-mcp/desktop.h"

namespace tobrinel::wmcp {

// The strokes that type `utf8`: every character as UTF-16 code units (a surrogate pair for one
// beyond the basic plane), line feeds ("\n", "\r\n" or a lone "\r") as Enter and tabs as Tab.
// Fails for text that is not valid UTF-8.
Result<std::vector<Keystroke>> TypeStrokes(std::string_view utf8);

// The virtual keys of a combination such as "ctrl+shift+s", "alt+f4" or "win+r": names separated
// by "+", letters, digits, F1 to F24 and named keys, in any letter case, spaces around names
// ignored. Fails with `unknown key "x" in shortcut "..."` for a name it does not know.
Result<std::vector<std::uint16_t>> ParseShortcut(std::string_view text);

// `s` with ASCII capitals made small (key names, executable names, window classes).
std::string AsciiLower(std::string_view s);

// Keys that Windows sends with the extended-key flag (arrows, the navigation block, Win, ...).
bool IsExtendedKey(std::uint16_t vk);

}  // namespace tobrinel::wmcp
