// The server side of MCP as our automation helper program needs it: initialize, ping,
// tools/list and tools/call over a line-framed byte stream.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/jsonrpc.h"
#include "mcp/stream.h"
#include "mcp/types.h"

namespace tobrinel::mcp {

// Runs one tool call. `name` is one of the listed tools; `arguments` is a JSON object (empty
// when the client sent none). ctx ends when the client cancels the call or goes away. A failure
// of the tool is a result with is_error set, not an exception; an exception that escapes anyway
// becomes such a result.
using ToolHandler = std::function<CallToolResult(const Context& ctx, const std::string& name,
                                                 const Json& arguments)>;

struct ServerOptions {
  Implementation info;       // "serverInfo" of the initialize answer
  std::string instructions;  // optional; sent when not empty
  std::vector<Tool> tools;   // listed in this order, in one page
  ToolHandler call;
  // The longest line read, and written: a result whose line would be longer is sent as an error.
  std::size_t max_line = kMaxLineBytes;
  std::size_t max_pending_calls = 16;  // further calls are refused with kInternalError
};

class Server {
 public:
  explicit Server(ServerOptions opts);

  // The answer to one message, handled on this thread (tools/call included); nullopt for
  // notifications and for answers, which this server never expects.
  std::optional<Message> Handle(const Context& ctx, const Message& m);

  // Serves one connection until its input ends (the client closed it) or cannot be read. Tool
  // calls run one at a time on a worker thread, so that ping and cancellation are answered while
  // a call runs. When the input ends, running calls are cancelled and awaited before Serve
  // returns. ctx cancels the running calls too, but Serve itself ends only with the input.
  // Returns no error at a clean end, else the read or write error.
  Error Serve(const Context& ctx, ByteReader& in, ByteWriter& out);

 private:
  struct Call {
    Id id;
    std::string name;
    Json arguments;
  };
  // Checks a tools/call request; an error answer when it is malformed or names no listed tool.
  std::variant<Call, Message> PrepareCall(const Message& m) const;
  Message RunCall(const Context& ctx, const Call& c);
  Message Initialize(const Message& m) const;

  ServerOptions opts_;
};

}  // namespace tobrinel::mcp
