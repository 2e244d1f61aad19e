// A reader of Windows shortcut files (.lnk, the Shell Link Binary File Format), portable so that
// its tests and fuzzer run on every target. It reads only what the program catalogue needs: where
// the shortcut points, its relative path, working folder and arguments.
//
// Any program on the PC can write a shortcut, so the bytes are outside input: every length and
// offset is checked against the buffer, and a truncated, oversized or hostile file is the error
// ErrNotShellLink(), never a read past the end. Nothing here throws.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tobrinel::platform::lnk {

// "lnk: not a shell link".
const Error& ErrNotShellLink();

// What a shortcut says about its target. Texts are UTF-8; strings stored in the shortcut's ANSI
// form are read as ISO 8859-1.
struct Link {
  std::string target;   // the target path; "" when the shortcut names none
  std::string network;  // the network path when the target lies on a share, else ""
  // The target came from the environment-variable block and still holds %VAR% references.
  bool env_target = false;
  std::string relative_path;
  std::string working_dir;
  std::string arguments;
  friend bool operator==(const Link&, const Link&) = default;
};

// Parses a whole shortcut file.
Result<Link> Parse(std::string_view data);

}  // namespace tobrinel::platform::lnk
