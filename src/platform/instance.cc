#include "platform/instance.h"

namespace tobrinel::instance {

const Error& ErrOtherSession() {
  static const Error e("instance: already running in another session of this user");
  return e;
}

const Error& ErrAlreadyRunning() {
  static const Error e("instance: already running");
  return e;
}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    Release();
    h_ = o.h_;
    session_ = o.session_;
    o.h_ = o.session_ = kNone;
  }
  return *this;
}

}  // namespace tobrinel::instance
