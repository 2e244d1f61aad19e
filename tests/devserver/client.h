// A small HTTP and WebSocket client on Boost.Beast, so that the devserver's tests talk to it over
// real sockets the way an agent does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tobrinel::devserver::testing {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const;
  // The body as JSON (discarded value when it is not JSON).
  Json json() const;
};

// One HTTP/1.1 connection, kept alive between requests and opened again when the server closed
// it. Not thread-safe: one request at a time.
class HttpClient {
 public:
  // `base` is "http://HOST:PORT".
  explicit HttpClient(std::string base);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResult> Do(const std::string& method, const std::string& target,
                        const std::string& body = "", const Headers& headers = {});
  // With "Authorization: Bearer <bearer>" when bearer is not empty; JSON bodies.
  Result<HttpResult> Get(const std::string& target, const std::string& bearer = "");
  Result<HttpResult> Send(const std::string& method, const std::string& target, const Json& body,
                          const std::string& bearer = "");
  // Waits (in real time, at most `limit`) until the server has closed the kept-alive connection.
  bool WaitClosedByServer(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Connected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs one request on a fresh connection on another thread: for answers that wait on the fake
// clock, which the test must advance meanwhile.
std::future<Result<HttpResult>> DoAsync(std::string base, std::string method, std::string target,
                                        std::string body = "", Headers headers = {});

// A WebSocket client connection with a reader of its own.
class WsClient {
 public:
  // Dials base + target with the bearer token and any further headers (a browser's Origin).
  // When the server declines the upgrade, the error is returned and `refusal` (if given) holds
  // the HTTP answer.
  static Result<std::unique_ptr<WsClient>> Dial(const std::string& base, const std::string& target,
                                                const std::string& bearer,
                                                HttpResult* refusal = nullptr,
                                                const Headers& headers = {});
  ~WsClient();

  // Queues one text frame.
  void Send(const std::string& text);
  // The next text frame, or nullopt when the connection closed or `limit` (real time) passed.
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the connection is closed; true when it was.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The close code the server sent (0 when it dropped the connection without one).
  int CloseCode();
  void Close();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tobrinel::devserver::testing
