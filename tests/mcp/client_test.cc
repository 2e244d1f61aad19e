/*
 * Exercises an MCP client over in-memory streams: once against the real server, otherwise against
 * a peer the test plays by hand. In the hand-played tests a blocking client call runs on an Async
 * thread, while the test thread takes the request with Next, which waits until the client has
 * written a line, and queues the reply as script text. A reply has to carry the id of the request
 * it answers, because an unknown id ends the connection. Where the write side is under test, a
 * writer that blocks or fails takes the place of the pipe.
 */
#include "mcp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "mcp/server.h"
#include "testing/testing.h"

namespace tobrinel::mcp {
namespace {

// What the fake server writes: text, or a run of filler bytes made up as they are read, so that a
// test can send a line of 100 MB without holding it. Close ends the stream.
class ScriptReader final : public ByteReader {
 public:
  // The text must not be empty: Read would return 0 for such a segment, and 0 stands for the end
  // of the stream. The same holds for a filler count of 0.
  void Add(std::string text) { Push(Segment{std::move(text), 0}); }
  void AddFiller(std::size_t n) { Push(Segment{"", n}); }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Serves at most one segment a call and leaves the rest in front: 10 filler bytes read with n =
  // 4 come out as 4, 4 and 2. Segments queued before Close are still handed out, as the end is
  // reported only once the queue is empty.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !segments_.empty() || closed_; });
    if (segments_.empty()) return 0;
    Segment& s = segments_.front();
    std::size_t k;
    if (s.filler > 0) {
      k = std::min(n, s.filler);
      std::fill_n(buf, k, 'x');
      s.filler -= k;
    } else {
      k = std::min(n, s.text.size());
      s.text.copy(buf, k);
      s.text.erase(0, k);
    }
    if (s.filler == 0 && s.text.empty()) segments_.pop_front();
    return k;
  }

 private:
  // One of the two is in use: Add sets filler to 0, AddFiller leaves text empty.
  struct Segment {
    std::string text;
    std::size_t filler;
  };
  void Push(Segment s) {
    std::lock_guard<std::mutex> l(mu_);
    segments_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Segment> segments_;
  bool closed_ = false;
};

ClientOptions Options() {
  ClientOptions o;
  o.info = {"tobrinel-agent", "b2"};
  return o;
}

// A client wired to a fake server that the test plays by hand.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    auto reader = std::make_unique<ScriptReader>();
    // Taken before the reader moves into the client, so that the test can go on feeding a stream
    // it no longer owns.
    script_ = reader.get();
    requests_ = std::make_unique<LineReader>(*from_client_r_);
    client_ = std::make_unique<Client>(std::move(reader), from_client_.TakeWriter(), Options());
  }
  // The script is closed first, which lets a Read waiting for more text return 0. After the reset
  // script_ must not be used.
  ~ScriptedPeer() {
    script_->Close();
    client_.reset();
  }
  Client& client() { return *client_; }
  ScriptReader& script() { return *script_; }
  // The next message the client wrote.
  Message Next() {
    auto line = requests_->ReadLine();
    EXPECT_TRUE(line && *line);
    // EXPECT_TRUE does not leave the function, so a failed read or the end of the stream is caught
    // here, before the double dereference.
    if (!line || !*line) return Message();
    auto m = ParseMessage(**line);
    EXPECT_TRUE(m) << **line;
    return m ? *m : Message();
  }
  void Answer(const Message& m) { script_->Add(EncodeMessage(m) + "\n"); }

 private:
  Pipe from_client_;
  // Relies on from_client_ being declared above, and is in place before the constructor body
  // passes it to requests_ by reference.
  std::unique_ptr<ByteReader> from_client_r_ = from_client_.TakeReader();
  std::unique_ptr<LineReader> requests_;
  ScriptReader* script_;
  std::unique_ptr<Client> client_;
};

// Runs fn on another thread; Get waits for its result.
template <class T>
class Async {
 public:
  explicit Async(std::function<T()> fn)
      : thread_([this, fn] {
          // Stored before the event fires, so the value is complete once Get has seen the event.
          value_ = fn();
          done_.Fire();
        }) {}
  // Waits for fn without a limit. An Async declared after its ScriptedPeer is destroyed first, so
  // its call must have been answered or ended by then: the peer closes its script only later.
  ~Async() { thread_.join(); }
  T& Get() {
    EXPECT_TRUE(testing::WaitFor([&] { return done_.Fired(); }));
    return value_;
  }

 private:
  T value_;
  Event done_;
  // Declared last: the thread starts during construction and uses value_ and done_, which must
  // exist by then.
  std::thread thread_;
};

TEST(ClientTest, TalksToOurServer) {
  ServerOptions so;
  so.info = {"windows-mcp", "0.1.0+tobrinel.3"};
  so.tools = {Tool{"Click", "clicks", Json{{"type", "object"}}}};
  // Echoes the name and the arguments, so the text checked below shows that both crossed the wire.
  so.call = [](const Context&, const std::string& name, const Json& args) {
    return CallToolResult{
        {ContentItem::Text(name + DumpJson(args)), ContentItem::Image("\x01\x02", "image/png")},
        false};
  };
  Server server(so);
  Pipe up, down;
  // up carries the client's messages, down the server's. The server's two ends live in this frame,
  // which the join at the end keeps alive until the thread is done.
  auto up_r = up.TakeReader();
  auto down_w = down.TakeWriter();
  std::thread serve([&] {
    EXPECT_FALSE(server.Serve(Context(), *up_r, *down_w));
    // Passes the end on to the client; without it the client's reader would see no end of output.
    down.CloseWrite();
  });
  {
    Client c(down.TakeReader(), up.TakeWriter(), Options());
    auto init = c.Initialize(Context());
    ASSERT_TRUE(init) << init.error();
    EXPECT_EQ(init->protocol_version, kLatestProtocolVersion);
    ASSERT_TRUE(init->server_info);
    EXPECT_EQ(init->server_info->version, "0.1.0+tobrinel.3");
    auto tools = c.ListTools(Context());
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0].name, "Click");
    auto r = c.CallTool(Context(), "Click", Json{{"loc", {1, 2}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content[0].text, R"(Click{"loc":[1,2]})");
    EXPECT_EQ(r->content[1].data, "\x01\x02");
    auto unknown = c.CallTool(Context(), "Nope", Json());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Text(), "mcp: tools/call: Unknown tool: Nope (code -32602)");
    EXPECT_EQ(As<RpcErrorDetail>(unknown.error())->code, kInvalidParams);
    // A ping that returns no error shows that the refused call left the connection working.
    EXPECT_FALSE(c.Ping(Context()));
    EXPECT_FALSE(c.Close());
    // The server sees the end of its input and closes its output.
    EXPECT_TRUE(testing::WaitFor([&] { return c.Done().Fired(); }));
    EXPECT_TRUE(Is(c.Err(), ErrConnectionClosed()));
  }
  serve.join();
}

TEST(ClientTest, HandshakeAndPaging) {
  ScriptedPeer p;
  Async<Result<InitializeResult>> init([&] { return p.client().Initialize(Context()); });
  Message req = p.Next();
  EXPECT_EQ(req.method, "initialize");
  EXPECT_EQ(req.params["protocolVersion"], kLatestProtocolVersion);
  EXPECT_EQ(req.params["clientInfo"], (Json{{"name", "tobrinel-agent"}, {"version", "b2"}}));
  // The client accepts an answer without serverInfo, and its result holds the version the server
  // chose, not the one offered.
  p.Answer(Message::Response(req.id, Json{{"protocolVersion", "2024-11-05"},
                                          {"capabilities", {{"tools", Json::object()}}}}));
  ASSERT_TRUE(init.Get()) << init.Get().error();
  EXPECT_EQ(init.Get()->protocol_version, "2024-11-05");
  EXPECT_FALSE(init.Get()->server_info);  // for the caller to judge
  // Has to be read here: it goes out after the answer and would otherwise be taken for the first
  // tools/list request.
  Message note = p.Next();
  EXPECT_EQ(note.kind, Message::Kind::Notification);
  EXPECT_EQ(note.method, "notifications/initialized");

  // Page 1 carries the cursor "c1", so the client asks again with it; page 2 has none, which ends
  // the listing and yields A and B as one list.
  Async<Result<std::vector<Tool>>> list([&] { return p.client().ListTools(Context()); });
  Message page1 = p.Next();
  EXPECT_FALSE(page1.params.contains("cursor"));
  p.Answer(Message::Response(
      page1.id,
      Json{{"tools", {{{"name", "A"}, {"inputSchema", Json::object()}}}}, {"nextCursor", "c1"}}));
  Message page2 = p.Next();
  EXPECT_EQ(page2.params["cursor"], "c1");
  p.Answer(Message::Response(page2.id,
                             Json{{"tools", {{{"name", "B"}, {"inputSchema", Json::object()}}}}}));
  ASSERT_TRUE(list.Get()) << list.Get().error();
  ASSERT_EQ(list.Get()->size(), 2u);
  EXPECT_EQ((*list.Get())[1].name, "B");

  // The client follows the first "same", meets it again in the second answer and gives up without
  // a third request. Otherwise such a server could keep it asking for ever.
  Async<Result<std::vector<Tool>>> loop([&] { return p.client().ListTools(Context()); });
  for (int i = 0; i < 2; ++i) {
    Message m = p.Next();
    p.Answer(Message::Response(m.id, Json{{"tools", Json::array()}, {"nextCursor", "same"}}));
  }
  ASSERT_FALSE(loop.Get());
  EXPECT_EQ(loop.Get().error().Text(), "mcp: tools/list: repeated cursor");
}

TEST(ClientTest, RefusesAProtocolVersionItDoesNotSpeak) {
  ScriptedPeer p;
  Async<Result<InitializeResult>> init([&] { return p.client().Initialize(Context()); });
  Message req = p.Next();
  p.Answer(Message::Response(req.id, Json{{"protocolVersion", "2099-01-01"}}));
  ASSERT_FALSE(init.Get());
  EXPECT_EQ(init.Get().error().Text(),
            "mcp: initialize: unsupported protocol version \"2099-01-01\"");
}

TEST(ClientTest, AnswersServerRequestsAndIgnoresNotifications) {
  ScriptedPeer p;
  p.script().Add(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})"
                 "\n");
  p.script().Add(R"({"jsonrpc":"2.0","id":"s1","method":"sampling/createMessage","params":{}})"
                 "\n");
  p.script().Add(R"({"jsonrpc":"2.0","id":"s2","method":"ping"})"
                 "\n");
  // The first message out already answers s1, which shows that the notification before it drew no
  // reply.
  Message refused = p.Next();
  EXPECT_EQ(refused.kind, Message::Kind::Error);
  EXPECT_EQ(refused.id, Id(std::string("s1")));
  EXPECT_EQ(refused.error.code, kMethodNotFound);
  Message pong = p.Next();
  EXPECT_EQ(pong.kind, Message::Kind::Result);
  EXPECT_EQ(pong.id, Id(std::string("s2")));
  EXPECT_FALSE(p.client().Done().Fired());
}

TEST(ClientTest, ACallEndedByItsContextIsCancelledAtTheServer) {
  ScriptedPeer p;
  auto [ctx, cancel] = WithCancel(Context());
  // The init-capture gives the lambda its own copy; C++17 does not let a lambda capture a
  // structured binding by name.
  Async<Result<CallToolResult>> call([&, ctx = ctx] {
    return p.client().CallTool(ctx, "Click", Json{{"loc", {1, 2}}});
  });
  // Reading the request first makes sure it was sent before the cancel. A call given up earlier
  // never reaches the server, so no cancelled notification would follow.
  Message req = p.Next();
  EXPECT_EQ(req.method, "tools/call");
  EXPECT_EQ(req.params["name"], "Click");
  cancel();
  ASSERT_FALSE(call.Get());
  EXPECT_TRUE(Is(call.Get().error(), ErrCanceled()));
  Message note = p.Next();
  EXPECT_EQ(note.method, "notifications/cancelled");
  EXPECT_EQ(note.params["requestId"], req.id.ToJson());
  // The late answer is dropped; the connection carries on.
  p.Answer(Message::Response(req.id, Json{{"content", Json::array()}}));
  // The ping succeeds only if the late answer was not taken for one with an unknown id, which
  // would have ended the connection.
  Async<Error> ping([&] { return p.client().Ping(Context()); });
  Message pr = p.Next();
  p.Answer(Message::Response(pr.id, Json::object()));
  EXPECT_FALSE(ping.Get());
}

// A caller that gave up before asking gets its reason at once; nothing reaches the server, so no
// quick answer can turn the abandoned call into a success.
TEST(ClientTest, ACallWithAnEndedContextIsNeverSent) {
  ScriptedPeer p;
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto r = p.client().CallTool(ctx, "Click", Json{{"loc", {1, 2}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error();
  Async<Error> ping([&] { return p.client().Ping(Context()); });
  // Messages arrive in the order written, so a ping coming first proves that the call wrote
  // nothing.
  Message pr = p.Next();
  EXPECT_EQ(pr.method, "ping");
  p.Answer(Message::Response(pr.id, Json::object()));
  EXPECT_FALSE(ping.Get());
}

// The pipe to a server that has stopped reading: a write blocks until the test lets it go (as the
// server's death would), and then fails.
class StuckWriter final : public ByteWriter {
 public:
  // Fires the event before blocking, so that the test can wait until a write is really stuck.
  // released_ stays set, so a write after Release fails at once.
  Error Write(std::string_view) override {
    entered.Fire();
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return released_; });
    return ErrClosedPipe();
  }
  Error Close() override {
    ++*closes;
    return Error();
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  Event entered;
  // Shared, so the test can read it after the client that owns the writer is gone.
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(ClientTest, AWriteTheServerNeverReadsHoldsUpNoCaller) {
  auto reader = std::make_unique<ScriptReader>();
  ScriptReader* script = reader.get();
  auto writer = std::make_unique<StuckWriter>();
  StuckWriter* stuck = writer.get();
  auto client = std::make_unique<Client>(std::move(reader), std::move(writer), Options());
  // Whatever happens, the "server" goes away at the end, so that the client can be destroyed.
  struct Release {
    StuckWriter* w;
    ScriptReader* r;
    ~Release() {
      if (w) w->Release();
      if (r) r->Close();
    }
  } release{stuck, script};

  auto [first_ctx, cancel_first] = WithCancel(Context());
  Async<Result<CallToolResult>> first([&, c = first_ctx] {
    return client->CallTool(c, "Type", Json{{"text", "abc"}});
  });
  // The second call may start only when the first is inside Write, or it could be the one that
  // gets stuck.
  ASSERT_TRUE(testing::WaitFor([&] { return stuck->entered.Fired(); }));
  // A second call waits behind the stuck line, for as long as its own context allows.
  auto [second_ctx, cancel_second] = WithCancel(Context());
  Async<Result<CallToolResult>> second(
      [&, c = second_ctx] { return client->CallTool(c, "Click", Json::object()); });
  cancel_second();
  ASSERT_FALSE(second.Get());
  EXPECT_TRUE(Is(second.Get().error(), ErrCanceled())) << second.Get().error();
  // Given up while its own line is still inside Write, so the caller cannot be tied to the write's
  // end.
  cancel_first();
  ASSERT_FALSE(first.Get());
  EXPECT_TRUE(Is(first.Get().error(), ErrCanceled())) << first.Get().error();
  // Close does not wait for the write either; the stream is closed once the write has ended.
  EXPECT_FALSE(client->Close());
  EXPECT_EQ(stuck->closes->load(), 0);
  // stuck points at an object the client owns, so the counter is held separately to be read after
  // the reset.
  auto closes = stuck->closes;
  stuck->Release();
  script->Close();
  // Disarms the guard, whose pointers dangle once the client is gone. The temporary on the right
  // runs the same destructor, which is why it checks for null.
  release = {nullptr, nullptr};
  client.reset();
  EXPECT_EQ(closes->load(), 1);
}

// A server that exited before reading a line: the write fails before its output has ended.
TEST(ClientTest, AWriteIntoAClosedPipeIsTheEndOfTheConnection) {
  class GoneWriter final : public ByteWriter {
   public:
    Error Write(std::string_view) override { return ErrClosedPipe(); }
    Error Close() override { return Error(); }
  };
  auto reader = std::make_unique<ScriptReader>();
  ScriptReader* script = reader.get();
  Client client(std::move(reader), std::make_unique<GoneWriter>(), Options());
  // The script is still open, so the failed write alone has to end the connection; its error is
  // kept as the cause in the text.
  auto r = client.CallTool(Context(), "Click", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrConnectionClosed())) << r.error();
  EXPECT_EQ(r.error().Text(), "mcp: connection closed: mcp: write to closed pipe");
  // Ends the pending read so that the client can be destroyed, and must come while the client,
  // which owns the reader, is alive.
  script->Close();
}

TEST(ClientTest, HostileOutputFailsTheCallOrTheConnection) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&, const Message& req)> reply;
    bool fatal;
    // Only the start of the error text, since the invalid JSON case goes on with details of the
    // parse.
    const char* want;
  };
  // The 100 MB line never gets its newline and the script stays open, so the client must give up
  // on the size alone instead of waiting for the line to end.
  const Case cases[] = {
      {"a line of 100 MB",
       [](ScriptedPeer& p, const Message&) { p.script().AddFiller(100u << 20); }, true,
       "mcp: connection closed: mcp: message line too long"},
      {"invalid JSON", [](ScriptedPeer& p, const Message&) { p.script().Add("{\"jsonrpc\n"); },
       true, "mcp: connection closed: mcp: invalid JSON: "},
      {"no JSON-RPC", [](ScriptedPeer& p, const Message&) { p.script().Add("[1]\n"); }, true,
       "mcp: connection closed: mcp: message is not an object"},
      {"unknown id",
       [](ScriptedPeer& p, const Message&) {
         p.Answer(Message::Response(Id(999), Json::object()));
       },
       true, "mcp: connection closed: answer to unknown request id 999"},
      {"text id",
       [](ScriptedPeer& p, const Message&) {
         // A text id stays text: the error shows it in quotes, where the number 999 above stands
         // bare.
         p.Answer(Message::Response(Id(std::string("1")), Json::object()));
       },
       true, "mcp: connection closed: answer to unknown request id \"1\""},
      {"end of output", [](ScriptedPeer& p, const Message&) { p.script().Close(); }, true,
       "mcp: connection closed"},
      {"wrong shape",
       [](ScriptedPeer& p, const Message& req) {
         // The id matches the request, so the fault stays with this call and is not reported as a
         // closed connection.
         p.Answer(Message::Response(req.id, Json{{"content", "nope"}}));
       },
       false, "mcp: tool result has no content list"},
      {"error answer",
       [](ScriptedPeer& p, const Message& req) {
         p.Answer(Message::ErrorResponse(req.id, kInternalError, "broken"));
       },
       false, "mcp: tools/call: broken (code -32603)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new peer, as a fatal reply leaves the connection unusable.
    ScriptedPeer p;
    Async<Result<CallToolResult>> call(
        [&] { return p.client().CallTool(Context(), "Click", Json::object()); });
    // Next waits for the request, so the reply arrives while the call is pending.
    c.reply(p, p.Next());
    ASSERT_FALSE(call.Get());
    EXPECT_EQ(call.Get().error().Text().rfind(c.want, 0), 0u) << call.Get().error();
    EXPECT_EQ(Is(call.Get().error(), ErrConnectionClosed()), c.fatal);
    if (c.fatal) {
      // Later calls fail at once.
      auto again = p.client().CallTool(Context(), "Click", Json::object());
      ASSERT_FALSE(again);
      EXPECT_TRUE(Is(again.error(), ErrConnectionClosed()));
    }
  }
}

}  // namespace
}  // namespace tobrinel::mcp
