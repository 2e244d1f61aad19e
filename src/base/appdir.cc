#include "base/appdir.h"

#include "base/files.h"
#include "base/sys.h"

namespace tobrinel::appdir {

Dirs Desktop() {
  Dirs d;
  std::string base;
  if (auto v = sys::Getenv("LOCALAPPDATA"); v && !v->empty()) {
    base = *v;
  } else {
    auto cfg = sys::UserConfigDir();
    if (!cfg) {
      d.err = cfg.error();
      return d;
    }
    base = *cfg;
  }
  d.data = JoinPath(JoinPath(base, "Tobrinel"), "Desktop");
  d.logs = JoinPath(d.data, "logs");
  if (Error e = MkdirAll(d.data)) {
    d.err = e;
  } else if (Error e2 = MkdirAll(d.logs)) {
    d.err = e2;
  }
  return d;
}

}  // namespace tobrinel::appdir
