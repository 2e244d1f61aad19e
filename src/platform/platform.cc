/*
 * Holds the shared error objects, each a function-local static so that its identity stays the same
 * across calls, and the joining of tool result text.
 */
#include "platform/platform.h"

namespace tobrinel::platform {

const Error& ErrUnsupported() {
  static const Error e("unsupported operation");
  return e;
}

const Error& ErrNotFound() {
  static const Error e("platform: not found");
  return e;
}

const Error& ErrRequiresElevation() {
  static const Error e("platform: program requires elevation");
  return e;
}

std::string ToolResult::Text() const {
  std::string out;
  bool first = true;
  for (const Content& c : content) {
    if (c.type != "text") continue;
    // A flag, not out.empty(), so "" then "a" gives "\na".
    if (!first) out += '\n';
    out += c.text;
    first = false;
  }
  return out;
}

}  // namespace tobrinel::platform
