// A bare HTTP and WebSocket client for the server's tests: it sends exactly the headers given (no
// Host unless given), as a browser of another site or a hostile program could. Asio stays in
// client.cc, out of the tests' shared precompiled header.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tobrinel::ui::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One request on a fresh connection to 127.0.0.1:port.
Reply Send(unsigned short port, const std::string& method, const std::string& target,
           const Headers& headers, const std::string& body = "");

class Socket {
 public:
  Socket();
  ~Socket();
  // The handshake for /events; true when the server accepted it.
  bool Open(unsigned short port, const std::string& host, const Headers& headers);
  // The next text, or "" when the connection ended.
  std::string Read();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tobrinel::ui::testing
