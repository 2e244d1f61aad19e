// The client side of MCP over a line-framed byte stream: the agent's connection to its
// automation helper. Small and strict: the server is another program and may be broken or
// hostile, so whatever it writes ends as an error of one call or of the whole connection, never
// as a crash or unbounded memory.
//
// What ends the connection (every waiting call fails with an error that Is(err,
// ErrConnectionClosed()) recognises): the end of the server's output, a read error, a line over
// the cap, a line that is not a JSON-RPC message, and an answer to an id this client never used.
// An answer of the wrong shape fails only its call; an answer to a call that was given up (its
// Context ended) is dropped. Requests from the server are answered (ping) or refused with
// "method not found"; its notifications are ignored.
//
// Writing never holds up a caller beyond its Context: lines go out in order on a writer thread of
// the client's own, and a call waits for its line only as long as its Context lets it. A server
// that stops reading fills the pipe; a call whose line cannot be written in time gives up with its
// Context's error (a line not yet begun is taken back, one being written is finished by the
// writer, so that the stream never carries half a message). The writer thread stays in its write
// until the server reads or goes away; the owner of the server process decides when to end it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "mcp/jsonrpc.h"
#include "mcp/stream.h"
#include "mcp/types.h"

namespace tobrinel::mcp {

// "mcp: connection closed": the connection has ended (see above); the text names the reason.
const Error& ErrConnectionClosed();

// An error answer of the server, found with As<RpcErrorDetail>(err).
struct RpcErrorDetail : ErrorDetail {
  int code = 0;
  std::string message;
};

struct ClientOptions {
  Implementation info;  // "clientInfo"
  std::string protocol_version = std::string(kLatestProtocolVersion);
  std::size_t max_line = kMaxLineBytes;
  std::size_t max_tool_pages = 100;  // tools/list pages followed before giving up
};

struct InitializeResult {
  std::string protocol_version;
  std::optional<Implementation> server_info;  // none when the server sent none (or a malformed one)
  Json capabilities = Json::object();
  std::string instructions;
};

class Client {
 public:
  // Starts reading `in` on a thread of its own. `out` carries the requests.
  Client(std::unique_ptr<ByteReader> in, std::unique_ptr<ByteWriter> out, ClientOptions opts);
  // Closes the output and waits for the reading and writing threads. REQUIRES: the input ends by
  // itself (the server exits or is killed, or the test's pipe is closed), or has already ended,
  // and a write in progress can end (the server reads its input or is gone).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The handshake: initialize with our protocol version and info, a check that the server
  // answered with a version we speak, then the notifications/initialized notification.
  Result<InitializeResult> Initialize(const Context& ctx);
  // Every tool, following nextCursor.
  Result<std::vector<Tool>> ListTools(const Context& ctx);
  Result<CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args);
  Error Ping(const Context& ctx);

  // Sends one request and waits for its answer's result. When ctx ends first, the server is told
  // with notifications/cancelled (except for initialize, which may not be cancelled) and the
  // context's error is returned. Safe from several threads.
  Result<Json> Request(const Context& ctx, const std::string& method, Json params);
  Error Notify(const std::string& method, Json params);

  // Closes the output (the server reads its end); later requests fail. Idempotent: returns the
  // first close's error. Never waits for a write in progress: the writer thread closes the output
  // once that write has ended.
  Error Close();
  // Fires when the connection has ended; Err() then says why.
  const Event& Done() const { return done_; }
  Error Err() const;

 private:
  struct Pending {
    Event done;
    Result<Json> result;
  };
  // One line waiting for the writer thread.
  struct Outgoing {
    std::string bytes;  // the line with its "\n"
    Error err;          // set before `written` fires
    Event written;
  };
  void ReadLoop();
  void WriteLoop();
  void HandleLine(const std::string& line);
  void EndConnection(const Error& why);
  // Queues the line and waits until it is written or ctx ends (see the class comment).
  Error Send(const Context& ctx, const Message& m);
  // Queues the line without waiting for it: answers to the server and cancellations. Dropped
  // when the writer is far behind (the server is not reading anyway).
  void Post(const Message& m);
  // REQUIRES: write_mu_ held. Fails every queued line with `why`.
  void FailQueuedLocked(const Error& why);

  ClientOptions opts_;
  std::unique_ptr<ByteReader> in_;
  std::unique_ptr<ByteWriter> out_;

  std::mutex write_mu_;  // guards the fields below up to reader_, and out_ while no write runs
  std::condition_variable write_cv_;
  std::deque<std::shared_ptr<Outgoing>> queue_;
  bool writing_ = false;     // the writer thread is in out_->Write
  bool out_closed_ = false;  // Close was called
  bool out_shut_ = false;    // out_->Close() has run
  Error write_err_;          // why no further line can be written
  Error close_err_;

  mutable std::mutex mu_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  Error ended_;  // why the connection ended; set once
  Event done_;

  std::thread reader_;
  std::thread writer_;
};

}  // namespace tobrinel::mcp
