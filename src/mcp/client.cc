#include "mcp/client.h"

#include <algorithm>
#include <set>

#include "base/select.h"

namespace tobrinel::mcp {

const Error& ErrConnectionClosed() {
  static const Error e("mcp: connection closed");
  return e;
}

namespace {

Error Closed(const std::string& why) {
  return Error::WrapText(ErrConnectionClosed().Text() + ": " + why, ErrConnectionClosed());
}

Error RpcFailure(const std::string& method, const RpcError& e) {
  auto d = std::make_shared<RpcErrorDetail>();
  d->code = e.code;
  d->message = e.message;
  return Error::Typed(
      "mcp: " + method + ": " + e.message + " (code " + std::to_string(e.code) + ")", std::move(d));
}

}  // namespace

// Lines that Post may leave waiting for the writer before it drops further ones.
constexpr std::size_t kMaxPosted = 64;

Client::Client(std::unique_ptr<ByteReader> in, std::unique_ptr<ByteWriter> out, ClientOptions opts)
    : opts_(std::move(opts)), in_(std::move(in)), out_(std::move(out)) {
  writer_ = std::thread([this] { WriteLoop(); });
  reader_ = std::thread([this] { ReadLoop(); });
}

Client::~Client() {
  (void)Close();
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
}

Error Client::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return ended_;
}

Error Client::Close() {
  std::lock_guard<std::mutex> l(write_mu_);
  if (!out_closed_) {
    out_closed_ = true;
    FailQueuedLocked(Closed("closed by the client"));
    // A write in progress keeps the stream; the writer closes it when that write returns.
    if (!writing_) {
      out_shut_ = true;
      close_err_ = out_->Close();
    }
    write_cv_.notify_all();
  }
  return close_err_;
}

void Client::FailQueuedLocked(const Error& why) {
  for (auto& q : queue_) {
    q->err = why;
    q->written.Fire();
  }
  queue_.clear();
}

void Client::WriteLoop() {
  std::unique_lock<std::mutex> l(write_mu_);
  for (;;) {
    write_cv_.wait(l, [&] { return !queue_.empty() || out_closed_; });
    if (out_closed_) {
      FailQueuedLocked(Closed("closed by the client"));
      if (!out_shut_) {
        out_shut_ = true;
        close_err_ = out_->Close();
      }
      return;
    }
    std::shared_ptr<Outgoing> item = queue_.front();
    queue_.pop_front();
    writing_ = true;
    l.unlock();
    Error err = out_->Write(item->bytes);
    // The server has gone: to callers this is the same end as the close of its output, which
    // often arrives a moment later.
    if (Is(err, ErrClosedPipe())) err = Closed(err.Text());
    l.lock();
    writing_ = false;
    item->err = err;
    item->written.Fire();
    if (err && !write_err_) write_err_ = err;
    if (write_err_) FailQueuedLocked(write_err_);
  }
}

Error Client::Send(const Context& ctx, const Message& m) {
  auto item = std::make_shared<Outgoing>();
  item->bytes = EncodeMessage(m);
  item->bytes.push_back('\n');
  {
    std::lock_guard<std::mutex> l(write_mu_);
    if (out_closed_) return Closed("closed by the client");
    if (write_err_) return write_err_;
    queue_.push_back(item);
    write_cv_.notify_all();
  }
  if (Select(ctx, {On(item->written)}) >= 0) return item->err;
  std::lock_guard<std::mutex> l(write_mu_);
  if (item->written.Fired()) return item->err;
  // A line that was never begun is taken back. One that is being written stays with the writer:
  // cut short, it would leave half a message on the stream.
  auto it = std::find(queue_.begin(), queue_.end(), item);
  if (it != queue_.end()) queue_.erase(it);
  return ctx.Err();
}

void Client::Post(const Message& m) {
  auto item = std::make_shared<Outgoing>();
  item->bytes = EncodeMessage(m);
  item->bytes.push_back('\n');
  std::lock_guard<std::mutex> l(write_mu_);
  if (out_closed_ || write_err_ || queue_.size() >= kMaxPosted) return;
  queue_.push_back(std::move(item));
  write_cv_.notify_all();
}

Error Client::Notify(const std::string& method, Json params) {
  return Send(Context(), Message::Notification(method, std::move(params)));
}

void Client::ReadLoop() {
  LineReader lines(*in_, opts_.max_line);
  for (;;) {
    auto line = lines.ReadLine();
    if (!line) {
      EndConnection(Closed(line.error().Text()));
      return;
    }
    if (!*line) {
      EndConnection(ErrConnectionClosed());
      return;
    }
    if ((*line)->empty()) continue;
    HandleLine(**line);
    if (done_.Fired()) return;
  }
}

void Client::HandleLine(const std::string& line) {
  auto msg = ParseMessage(line);
  if (!msg) {
    EndConnection(Closed(msg.error().Text()));
    return;
  }
  switch (msg->kind) {
    case Message::Kind::Notification:
      return;  // logging, progress, list changes: nothing this client acts on
    case Message::Kind::Request: {
      Message answer = msg->method == "ping"
                           ? Message::Response(msg->id, Json::object())
                           : Message::ErrorResponse(msg->id, kMethodNotFound,
                                                    "Method not found: " + msg->method);
      Post(answer);  // a write failure shows up as the end of the input soon enough
      return;
    }
    case Message::Kind::Result:
    case Message::Kind::Error:
      break;
  }
  // Our ids are whole numbers counted up from 1; anything else was never asked for.
  Json raw = msg->id.ToJson();
  std::int64_t id = raw.is_number_integer() ? raw.get<std::int64_t>() : 0;
  std::shared_ptr<Pending> p;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (id <= 0 || id >= next_id_) {
      // Unlocked below: EndConnection takes mu_.
    } else if (auto it = pending_.find(id); it != pending_.end()) {
      p = it->second;
      pending_.erase(it);
    } else {
      return;  // the answer to a call that was given up
    }
  }
  if (!p) {
    EndConnection(Closed("answer to unknown request id " + msg->id.ToString()));
    return;
  }
  if (msg->kind == Message::Kind::Result) {
    p->result = std::move(msg->result);
  } else {
    p->result = Fail(RpcFailure("request " + std::to_string(id), msg->error));
  }
  p->done.Fire();
}

void Client::EndConnection(const Error& why) {
  std::map<std::int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (done_.Fired()) return;
    ended_ = why;
    pending.swap(pending_);
    done_.Fire();
  }
  for (auto& [id, p] : pending) {
    p->result = Fail(why);
    p->done.Fire();
  }
}

Result<Json> Client::Request(const Context& ctx, const std::string& method, Json params) {
  // A caller that has already given up gets its own reason back, whatever the server would have
  // answered: otherwise a quick answer could win against the cancel and the call would count as
  // done although the caller no longer wanted it.
  if (ctx.Canceled()) return Fail(ctx.Err());
  auto p = std::make_shared<Pending>();
  std::int64_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (done_.Fired()) return Fail(ended_);
    id = next_id_++;
    pending_.emplace(id, p);
  }
  if (Error e = Send(ctx, Message::Request(Id(id), method, std::move(params)))) {
    std::lock_guard<std::mutex> l(mu_);
    pending_.erase(id);
    return Fail(e);
  }
  if (Select(ctx, {On(p->done)}) < 0) {
    bool answered;
    {
      std::lock_guard<std::mutex> l(mu_);
      answered = pending_.erase(id) == 0;
    }
    if (!answered && method != "initialize") {
      Post(Message::Notification("notifications/cancelled",
                                 Json{{"requestId", id}, {"reason", ctx.Err().Text()}}));
    }
    return Fail(ctx.Err());
  }
  if (!p->result) {
    const auto* d = As<RpcErrorDetail>(p->result.error());
    if (d) return Fail(RpcFailure(method, RpcError{d->code, d->message, Json()}));
  }
  return std::move(p->result);
}

Result<InitializeResult> Client::Initialize(const Context& ctx) {
  Json params{{"protocolVersion", opts_.protocol_version},
              {"capabilities", Json::object()},
              {"clientInfo", ToJson(opts_.info)}};
  auto res = Request(ctx, "initialize", std::move(params));
  if (!res) return Fail(res.error());
  const Json& j = *res;
  auto version = j.is_object() ? j.find("protocolVersion") : j.end();
  if (!j.is_object() || version == j.end() || !version->is_string()) {
    return Fail(Error("mcp: initialize: malformed result"));
  }
  InitializeResult out;
  out.protocol_version = version->get<std::string>();
  if (!SupportedProtocolVersion(out.protocol_version)) {
    return Fail(
        Error("mcp: initialize: unsupported protocol version " + DumpJson(out.protocol_version)));
  }
  if (auto info = j.find("serverInfo"); info != j.end()) {
    if (auto impl = ImplementationFromJson(*info)) out.server_info = std::move(*impl);
  }
  if (auto caps = j.find("capabilities"); caps != j.end() && caps->is_object()) {
    out.capabilities = *caps;
  }
  if (auto ins = j.find("instructions"); ins != j.end() && ins->is_string()) {
    out.instructions = ins->get<std::string>();
  }
  if (Error e = Send(ctx, Message::Notification("notifications/initialized", Json()))) {
    return Fail(e);
  }
  return out;
}

Result<std::vector<Tool>> Client::ListTools(const Context& ctx) {
  std::vector<Tool> tools;
  std::set<std::string> cursors;
  Json params = Json::object();
  for (std::size_t page = 0;; ++page) {
    if (page >= opts_.max_tool_pages) return Fail(Error("mcp: tools/list: too many pages"));
    auto res = Request(ctx, "tools/list", params);
    if (!res) return Fail(res.error());
    auto list = res->is_object() ? res->find("tools") : res->end();
    if (!res->is_object() || list == res->end() || !list->is_array()) {
      return Fail(Error("mcp: tools/list: malformed result"));
    }
    for (const auto& t : *list) {
      auto tool = ToolFromJson(t);
      if (!tool) return Fail(tool.error());
      tools.push_back(std::move(*tool));
    }
    auto next = res->find("nextCursor");
    if (next == res->end() || next->is_null()) return tools;
    if (!next->is_string()) return Fail(Error("mcp: tools/list: malformed cursor"));
    std::string cursor = next->get<std::string>();
    // A server that hands out the same cursor twice would keep us paging for ever.
    if (!cursors.insert(cursor).second) return Fail(Error("mcp: tools/list: repeated cursor"));
    params = Json{{"cursor", cursor}};
  }
}

Result<CallToolResult> Client::CallTool(const Context& ctx, const std::string& name,
                                        const Json& args) {
  Json params{{"name", name}};
  params["arguments"] = args.is_null() ? Json::object() : args;
  auto res = Request(ctx, "tools/call", std::move(params));
  if (!res) return Fail(res.error());
  return CallToolResultFromJson(*res);
}

Error Client::Ping(const Context& ctx) {
  auto res = Request(ctx, "ping", Json::object());
  return res ? Error() : res.error();
}

}  // namespace tobrinel::mcp
