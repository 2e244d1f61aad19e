// The platform of this build, one implementation file per OS chosen by CMake
// (windows/system_windows.cc, linux/system_linux.cc). Only start-up (and tests) call these; every
// other module receives the services it needs.
//
//                Windows                              Linux
//   Proxy        the user's proxy settings            HTTPS_PROXY / HTTP_PROXY / NO_PROXY
//   Keyring      Credential Manager                   one private file in the data directory
//   Helper       the one given with WithHelper, else the stub (answers ErrUnsupported)
//   Hooks        the stub: start-up builds the real input hooks itself and gives them to the
//                recorder only
//   Desktop      the window services                  the stub
//   Session      the session watcher                  the stub
//   Programs     Start menu and desktop shortcuts,    the stub
//                Notepad and running windows
//   The other stand-alone services below: stubs until their OS backends exist.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tobrinel::platform {

struct SystemOptions {
  // The automation helper; null means the stub.
  std::shared_ptr<platform::Helper> helper;
  // Linux: the agent's data directory, where the keyring file lives. REQUIRED there: without it
  // every keyring operation fails. Windows keeps secrets in Credential Manager and ignores it.
  std::string data_dir;
};
using Option = std::function<void(SystemOptions&)>;

Option WithHelper(std::shared_ptr<platform::Helper> helper);
Option WithDataDir(std::string dir);

// Builds the bundle and applies the options in order. The services are created here, once.
std::shared_ptr<Platform> New(const std::vector<Option>& options = {});

// The services that start-up creates on its own and passes where they are needed.
std::shared_ptr<Capture> NewCapture();
std::shared_ptr<Inspector> NewInspector();
std::shared_ptr<Installer> NewInstaller();
// The input hooks for recordings, given to the recorder only; null where this build has none, and
// then the agent does not offer "record".
std::shared_ptr<Hooks> NewRecorderHooks();
std::shared_ptr<Programs> NewPrograms();
std::shared_ptr<Session> NewSession();
// The file version ("a.b.c.d") of a running program by its executable name, "" when unknown,
// cached per name for a minute (Windows). Null where the system has no such versions.
std::function<std::string(const std::string& process)> NewAppVersions();

}  // namespace tobrinel::platform
