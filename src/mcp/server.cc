/*
 * Answers MCP requests arriving as lines and runs tool calls for them. In Serve, the calling
 * thread reads and parses lines and answers quick requests itself, while a tools/call is checked
 * by PrepareCall and queued for one worker thread, which passes it to RunCall. The two threads
 * share the queue and the map of cancel functions under one mutex, and the output under another.
 * Handle answers a single message on its caller's thread, without queue or cancel map. When input
 * ends, outstanding calls are cancelled and the worker is joined before Serve returns.
 */
#include "mcp/server.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

namespace tobrinel::mcp {

Server::Server(ServerOptions opts) : opts_(std::move(opts)) {}

Message Server::Initialize(const Message& m) const {
  if (!m.params.is_object()) {
    return Message::ErrorResponse(m.id, kInvalidParams, "initialize needs params");
  }
  auto v = m.params.find("protocolVersion");
  if (v == m.params.end() || !v->is_string()) {
    return Message::ErrorResponse(m.id, kInvalidParams, "initialize needs a protocolVersion");
  }
  std::string version = v->get<std::string>();
  // A version this server doesn't support is no error: the answer offers the latest one instead,
  // and the client decides whether to go on.
  if (!SupportedProtocolVersion(version)) version = std::string(kLatestProtocolVersion);
  Json result{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", ToJson(opts_.info)}};
  if (!opts_.instructions.empty()) result["instructions"] = opts_.instructions;
  return Message::Response(m.id, std::move(result));
}

std::variant<Server::Call, Message> Server::PrepareCall(const Message& m) const {
  if (!m.params.is_object()) {
    return Message::ErrorResponse(m.id, kInvalidParams, "tools/call needs params");
  }
  auto name = m.params.find("name");
  if (name == m.params.end() || !name->is_string()) {
    return Message::ErrorResponse(m.id, kInvalidParams, "tools/call needs a tool name");
  }
  Call c{m.id, name->get<std::string>(), Json::object()};
  // Missing and null arguments both leave the empty object set above, so a handler can rely on
  // getting an object; [] or "x" is refused with kInvalidParams.
  if (auto args = m.params.find("arguments"); args != m.params.end() && !args->is_null()) {
    if (!args->is_object()) {
      return Message::ErrorResponse(m.id, kInvalidParams, "tool arguments must be an object");
    }
    c.arguments = *args;
  }
  bool known = false;
  for (const auto& t : opts_.tools) known = known || t.name == c.name;
  if (!known) return Message::ErrorResponse(m.id, kInvalidParams, "Unknown tool: " + c.name);
  return c;
}

Message Server::RunCall(const Context& ctx, const Call& c) {
  CallToolResult r;
  // Exceptions must stop here: one that left the worker thread's function would terminate the
  // whole process.
  try {
    r = opts_.call ? opts_.call(ctx, c.name, c.arguments) : CallToolResult{};
  } catch (const std::exception& e) {
    r = CallToolResult{{ContentItem::Text(std::string("Error: ") + e.what())}, true};
  } catch (...) {
    r = CallToolResult{{ContentItem::Text("Error: tool failed")}, true};
  }
  Message answer = Message::Response(c.id, ToJson(r));
  // A line over the client's cap would end the whole connection on its side (and a client that
  // restarts us would only ask again): such a result becomes a failure of this call alone.
  const std::size_t size = EncodeMessage(answer).size() + 1;
  if (size > opts_.max_line) {
    r = CallToolResult{{ContentItem::Text("Error: the result (" + std::to_string(size) +
                                          " bytes) is too large to send")},
                       true};
    answer = Message::Response(c.id, ToJson(r));
  }
  return answer;
}

std::optional<Message> Server::Handle(const Context& ctx, const Message& m) {
  if (m.kind != Message::Kind::Request) return std::nullopt;
  if (m.method == "initialize") return Initialize(m);
  if (m.method == "ping") return Message::Response(m.id, Json::object());
  if (m.method == "tools/list") {
    if (m.params.is_object() && m.params.contains("cursor")) {
      // Every tool fits on the first page, so no cursor of ours exists.
      return Message::ErrorResponse(m.id, kInvalidParams, "invalid cursor");
    }
    // Starting from an explicit array makes an empty tool list encode as [] and not as null.
    Json tools = Json::array();
    for (const auto& t : opts_.tools) tools.push_back(ToJson(t));
    return Message::Response(m.id, Json{{"tools", std::move(tools)}});
  }
  if (m.method == "tools/call") {
    // This path runs the tool before returning; Serve does not send tools/call through here,
    // because that would stop it from reading cancellations.
    auto prepared = PrepareCall(m);
    if (auto* err = std::get_if<Message>(&prepared)) return *err;
    return RunCall(ctx, std::get<Call>(prepared));
  }
  return Message::ErrorResponse(m.id, kMethodNotFound, "Method not found: " + m.method);
}

Error Server::Serve(const Context& ctx, ByteReader& in, ByteWriter& out) {
  std::mutex write_mu;
  Error write_err;
  // Both threads answer through this lambda, and a ByteWriter takes one writer at a time. The
  // first write error is kept and later messages are dropped, while Serve goes on reading until
  // its input ends.
  auto send = [&](const Message& m) {
    std::lock_guard<std::mutex> l(write_mu);
    if (write_err) return;
    write_err = WriteLine(out, EncodeMessage(m));
  };

  struct Pending {
    Call call;
    Context ctx;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Pending> queue;
  std::map<Id, CancelFunc> cancels;  // queued and running calls
  bool done = false;

  std::thread worker([&] {
    for (;;) {
      Pending p;
      {
        std::unique_lock<std::mutex> l(mu);
        // The predicate is checked under mu, so a notify sent before the wait begins is not lost.
        // After done is set the worker still drains the queue and leaves once it is empty.
        cv.wait(l, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        p = std::move(queue.front());
        queue.pop_front();
      }
      // A call cancelled while it was queued skips its handler.
      Message answer = p.ctx.Canceled()
                           ? Message::ErrorResponse(p.call.id, kInternalError, "cancelled")
                           : RunCall(p.ctx, p.call);
      // Read before the cancel function below runs, since that call would itself make the context
      // look cancelled.
      bool cancelled = p.ctx.Canceled();
      {
        std::lock_guard<std::mutex> l(mu);
        // The entry goes before the answer is sent, so a client may reuse the id as soon as it
        // sees the answer. Calling the cancel function here ends the finished call's context.
        if (auto it = cancels.find(p.call.id); it != cancels.end()) {
          it->second();
          cancels.erase(it);
        }
      }
      // A cancelled request gets no answer: the client has stopped waiting for it.
      if (!cancelled) send(answer);
    }
  });

  LineReader lines(in, opts_.max_line);
  Error result;
  for (;;) {
    auto line = lines.ReadLine();
    if (!line) {
      // ReadLine can go on with the following line after this error, so one over-long message
      // doesn't end the connection. Its id was not read, hence the null Id.
      if (Is(line.error(), ErrLineTooLong())) {
        send(Message::ErrorResponse(Id(), kParseError, "message too long"));
        continue;
      }
      result = line.error();
      break;
    }
    if (!*line) break;
    if ((*line)->empty()) continue;
    auto msg = ParseMessage(**line);
    if (!msg) {
      const auto* f = As<ParseFailure>(msg.error());
      // substr(5) drops the "mcp: " prefix that parse errors carry: "mcp: invalid JSON: x" is sent
      // as "invalid JSON: x".
      send(Message::ErrorResponse(f ? f->id : Id(), f ? f->code : kParseError,
                                  msg.error().Text().substr(5)));
      continue;
    }
    if (msg->kind == Message::Kind::Notification) {
      if (msg->method == "notifications/cancelled" && msg->params.is_object()) {
        Id target;
        auto rid = msg->params.find("requestId");
        if (rid != msg->params.end() && Id::FromJson(*rid, &target, false)) {
          std::lock_guard<std::mutex> l(mu);
          // This just signals the context; the entry stays until the worker removes it, so the id
          // still counts as in use. An id that is unknown or already finished is ignored.
          if (auto it = cancels.find(target); it != cancels.end()) it->second();
        }
      }
      continue;
    }
    if (msg->kind != Message::Kind::Request) continue;
    // These are answered on the reading thread, so a ping gets its reply while a tool is running.
    if (msg->method != "tools/call") {
      if (auto answer = Handle(ctx, *msg)) send(*answer);
      continue;
    }
    auto prepared = PrepareCall(*msg);
    if (auto* err = std::get_if<Message>(&prepared)) {
      send(*err);
      continue;
    }
    auto [call_ctx, cancel] = WithCancel(ctx);
    std::optional<Message> refusal;
    {
      std::lock_guard<std::mutex> l(mu);
      // The map covers queued and running calls, so an id is refused until its earlier call has
      // finished. A second entry under the same id could not be cancelled separately.
      if (cancels.count(msg->id) > 0) {
        // The queue doesn't count the running call: with a limit of 16, one call may run while 16
        // wait, and the next is refused.
        refusal = Message::ErrorResponse(msg->id, kInvalidRequest, "duplicate request id");
      } else if (queue.size() >= opts_.max_pending_calls) {
        refusal = Message::ErrorResponse(msg->id, kInternalError, "too many pending calls");
      } else {
        // Map entry and queue entry are added under one lock, so the worker can't finish a call
        // before its cancel function is registered.
        cancels.emplace(msg->id, cancel);
        queue.push_back(Pending{std::move(std::get<Call>(prepared)), call_ctx});
      }
    }
    if (refusal) {
      // A refused call never reaches the worker, so its context has to be ended here. Sending
      // happens after mu is released, so a slow write doesn't hold up the worker.
      cancel();
      send(*refusal);
      continue;
    }
    cv.notify_one();
  }

  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
    // Cancelling covers the running call and those still queued. The join below waits for the
    // running handler to return, so handlers need to watch their context for Serve to end
    // promptly.
    for (auto& [id, cancel] : cancels) cancel();
  }
  cv.notify_one();
  worker.join();
  // A read error takes precedence over a write error.
  if (result) return result;
  std::lock_guard<std::mutex> l(write_mu);
  return write_err;
}

}  // namespace tobrinel::mcp
