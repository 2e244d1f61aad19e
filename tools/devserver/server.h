// The devserver on the network: one listener for the device REST API, the WebSocket control
// channel, the presigned storage, the release feed and the admin API, all plain HTTP.
//
// Usable inside tests (listen on "127.0.0.1:0" with a FakeClock and read URL()) and by the
// `tobrinel-devserver` executable. Thread-safe; the destructor stops the server.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "service.h"

namespace tobrinel::devserver {

struct ServerOptions {
  // "HOST:PORT"; IPv6 hosts in brackets ("[::1]:8787"); port 0 picks a free one.
  std::string listen = "127.0.0.1:8787";
  // Without it, every address but a loopback one is refused: the service has no TLS and its admin
  // API can take over every device.
  bool allow_non_loopback = false;
  // The address agents and phones use, for claim URLs and presigned part URLs. Empty: the
  // address the server is bound to ("http://127.0.0.1:8787").
  std::string public_url;
  // All timing (pairing and URL expiry, long polls, delays, dropped connections) runs on this
  // clock. Null: the server's own real clock.
  Clock* clock = nullptr;
  log::Logger log;
  Settings settings;
  std::string state_file;
  // Required with allow_non_loopback: the bearer token of the admin API.
  std::string admin_token;
};

class Server {
 public:
  // Binds, loads the state file and starts serving on a thread of its own.
  static Result<std::unique_ptr<Server>> Start(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection, and writes the state file. Idempotent.
  void Stop();
  // "http://127.0.0.1:PORT" (or the public URL when one was given), without a final "/".
  std::string URL() const;
  // The port the server is bound to.
  int Port() const;
  Service& service();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tobrinel::devserver
