// The local UI server: the web UI in the user's own browser, for the Linux agent, for a Windows
// PC without the web view runtime, and for the browser tests. It listens on 127.0.0.1 only, on a
// free port, serves the embedded files, takes method calls as POST /api/<Method> with a JSON array
// of arguments, and sends the "state" event over the WebSocket /events.
//
// It is a door into the user's desktop, so it is locked. Each start makes a secret of 256 random
// bits that only the address from URL() carries; opening that address exchanges it for an
// HttpOnly, SameSite=Strict session cookie and moves the browser on to the bare page. Every
// request must bring that cookie and a Host header naming the loopback address or "localhost"
// with this port (a page of another site that resolves its own name to 127.0.0.1 gets nothing).
// Calls and the WebSocket must also come from this origin: a page served from another loopback
// port shares the cookie's site, and only the Origin check keeps it out. Request bodies are
// capped, and no answer allows framing or reading from another origin.
//
// Threads: one I/O thread, and a few call workers, since a call may block (the program catalogue,
// the server). Stop (or the destructor) cancels running calls and joins every thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "ui/service.h"

namespace tobrinel::ui {

struct ServerOptions {
  std::shared_ptr<DesktopService> service;
  log::Logger log;
  unsigned short port = 0;               // 0: a free port
  std::size_t max_body = 64 * 1024;      // larger calls are refused with 413
  std::size_t workers = 4;               // calls that may run at the same time
  std::size_t max_queued_calls = 64;     // beyond this, calls are refused with 503
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(ServerOptions o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();
  unsigned short Port() const;
  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  // The address that opens the UI: it carries the secret, so it is shown to the user once and
  // never logged. `page` "#/overlay" opens the overlay view, anything else the main view.
  std::string URL(std::string_view page = "") const;

  // The session cookie's name.
  static constexpr const char* kCookie = "tobrinel_ui";

  struct Impl;  // the server's innards, for its connections

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tobrinel::ui
