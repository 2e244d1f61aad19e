#include "base/json.h"

#include <string_view>

namespace tobrinel {

std::string JsonErrorText(const std::exception& e) {
  std::string_view s(e.what());
  // "[json.exception.parse_error.101] " names the exception class, not the problem.
  if (s.rfind("[json.exception.", 0) == 0) {
    if (auto end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  if (auto quoted = s.find("; last read: '"); quoted != std::string_view::npos) {
    s = s.substr(0, quoted);
  }
  // "number overflow parsing '1e999'"
  if (auto quoted = s.find(" parsing '"); quoted != std::string_view::npos) s = s.substr(0, quoted);
  return std::string(s);
}

}  // namespace tobrinel
