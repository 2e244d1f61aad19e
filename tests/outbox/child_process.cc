#include "child_process.h"

namespace tobrinel::testing {

Result<std::optional<std::string>> ChildProcess::ReadLine() {
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // A last line without its end was cut off by the kill: it was never acknowledged.
    if (eof_) return std::optional<std::string>();
    char buf[4096];
    auto n = Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) eof_ = true;
    buffered_.append(buf, *n);
  }
}

}  // namespace tobrinel::testing
