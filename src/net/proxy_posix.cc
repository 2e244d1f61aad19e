// On Linux the system's proxy settings are the usual environment variables.
#include "net/proxy.h"

namespace tobrinel::net {

std::shared_ptr<Proxy> SystemProxy() { return EnvProxy(); }

}  // namespace tobrinel::net
