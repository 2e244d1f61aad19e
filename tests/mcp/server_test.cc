/*
 * Tests an MCP server in two ways: by handing single parsed messages to Handle, and by running
 * Serve on its own thread behind two in-memory pipes. Both use the same options with two tools,
 * one that returns its arguments as JSON text and one that holds its call open until its context
 * ends. The direct tests check the content of one answer at a time. The piped tests check what
 * depends on reading a stream: calls that overlap, cancellation, overlong lines and the end of the
 * input. There the input must be closed before the thread is joined, and joined before Serve's
 * result is read.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/select.h"
#include "testing/testing.h"

namespace tobrinel::mcp {
namespace {

ServerOptions TestOptions() {
  ServerOptions o;
  o.info = {"test-server", "1.0.0+tobrinel.1"};
  // The list test compares the first entry with Echo and expects two entries, so both the order
  // and the number of tools matter here.
  o.tools = {Tool{"Echo", "echoes", Json{{"type", "object"}}}, Tool{"Block", "", {}}};
  o.call = [](const Context& ctx, const std::string& name, const Json& args) {
    // Holds the call open until its context is done, which gives the Serve tests a call that is
    // still running when the next line arrives.
    if (name == "Block") {
      (void)Wait(ctx, ctx.Done());
      return CallToolResult{{ContentItem::Text("unblocked")}, false};
    }
    // The presence of the key is enough, whatever its value. The exception's text comes back to
    // the client as "Error: boom".
    if (args.contains("throw")) throw std::runtime_error("boom");
    return CallToolResult{{ContentItem::Text(DumpJson(args))}, false};
  };
  return o;
}

// Suits lines that parse and call for an answer. A missing answer is recorded as a failure
// together with the line, and an empty Message is returned so that the caller's own checks still
// run.
Message Answer(Server& s, const std::string& line) {
  auto m = ParseMessage(line);
  EXPECT_TRUE(m) << m.error();
  auto a = s.Handle(Context(), *m);
  EXPECT_TRUE(a.has_value()) << line;
  return a ? *a : Message();
}

TEST(ServerTest, InitializeNegotiatesTheVersion) {
  Server s(TestOptions());
  struct Case {
    const char* asked;
    const char* got;
  };
  // A version the server knows is echoed, while an unknown one is answered with 2025-06-18 instead
  // of an error. One server takes each initialize in turn, so a repeated one must be accepted.
  for (auto c : {Case{"2025-06-18", "2025-06-18"}, Case{"2024-11-05", "2024-11-05"},
                 Case{"1999-01-01", "2025-06-18"}}) {
    Message a =
        Answer(s, std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") +
                      R"({"protocolVersion":")" + c.asked +
                      R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
    ASSERT_EQ(a.kind, Message::Kind::Result);
    EXPECT_EQ(a.result["protocolVersion"], c.got);
    EXPECT_EQ(a.result["serverInfo"],
              (Json{{"name", "test-server"}, {"version", "1.0.0+tobrinel.1"}}));
    EXPECT_TRUE(a.result["capabilities"].contains("tools"));
  }
  Message bad = Answer(s, R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})");
  EXPECT_EQ(bad.error.code, kInvalidParams);
}

// A result longer than the client's line cap would end the whole connection there: it goes out as
// the failure of its call instead.
TEST(ServerTest, AResultTooLongForOneLineIsAnError) {
  ServerOptions o = TestOptions();
  // The 3000 characters plus their JSON wrapping stay below this cap; 5000 exceed it before any
  // wrapping is added.
  o.max_line = 4096;
  Server s(o);
  auto call = [&](std::size_t n) {
    return Answer(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Echo",)"
                     R"("arguments":{"a":")" +
                         std::string(n, 'x') + R"("}}})");
  };
  Message fits = call(3000);
  EXPECT_FALSE(fits.result.contains("isError"));
  // The extra one counts the line end, so the cap holds for the whole line and not just for the
  // message.
  EXPECT_LE(EncodeMessage(fits).size() + 1, o.max_line);
  Message big = call(5000);
  // The failure is a tool result marked isError, not a protocol error, so the kind stays Result.
  ASSERT_EQ(big.kind, Message::Kind::Result);
  EXPECT_EQ(big.result["isError"], true);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the text open.
  EXPECT_EQ(big.result["content"][0]["text"].get<std::string>().rfind("Error: the result (", 0),
            0u)
      << big.result;
  EXPECT_LE(EncodeMessage(big).size() + 1, o.max_line);
}

TEST(ServerTest, AnswersListCallPingAndErrors) {
  Server s(TestOptions());
  Message list = Answer(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(list.kind, Message::Kind::Result);
  ASSERT_EQ(list.result["tools"].size(), 2u);
  EXPECT_EQ(
      list.result["tools"][0],
      (Json{{"name", "Echo"}, {"description", "echoes"}, {"inputSchema", {{"type", "object"}}}}));
  EXPECT_FALSE(list.result.contains("nextCursor"));

  Message call = Answer(
      s,
      R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"Echo","arguments":{"a":1}}})");
  ASSERT_EQ(call.kind, Message::Kind::Result);
  EXPECT_EQ(call.id, Id(std::string("c")));
  // The whole result is compared, so an extra member, even isError set to false, would fail here.
  EXPECT_EQ(call.result, (Json{{"content", {{{"type", "text"}, {"text", R"({"a":1})"}}}}}));

  Message thrown = Answer(
      s,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Echo","arguments":{"throw":1}}})");
  EXPECT_EQ(thrown.result["isError"], true);
  EXPECT_EQ(thrown.result["content"][0]["text"], "Error: boom");

  EXPECT_EQ(Answer(s, R"({"jsonrpc":"2.0","id":4,"method":"ping"})").result, Json::object());

  struct Case {
    const char* line;
    int code;
  };
  // The message check below picks the unknown tool by its index 1, so keep that entry in second
  // place.
  const Case errors[] = {
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"Nope"}})",
       kInvalidParams},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}})", kInvalidParams},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"Echo","arguments":[1]}})",
       kInvalidParams},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"cursor":"x"}})", kInvalidParams},
  };
  for (const auto& c : errors) {
    Message a = Answer(s, c.line);
    EXPECT_EQ(a.kind, Message::Kind::Error) << c.line;
    EXPECT_EQ(a.error.code, c.code) << c.line;
  }
  EXPECT_EQ(Answer(s, errors[1].line).error.message, "Unknown tool: Nope");

  auto note = ParseMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_FALSE(s.Handle(Context(), *note).has_value());
}

// A connection to Serve over two in-memory pipes.
class Connection {
 public:
  // Each side holds the opposite ends of the two pipes. The thread starts last because its body
  // uses the server and the pipe ends set up before it.
  explicit Connection(ServerOptions o) : server_(std::move(o)) {
    to_server_r_ = to_server_.TakeReader();
    from_server_w_ = from_server_.TakeWriter();
    in_ = to_server_.TakeWriter();
    out_ = from_server_.TakeReader();
    lines_ = std::make_unique<LineReader>(*out_);
    thread_ = std::thread([this] {
      // Written on the server thread and read after the join in Finish, so it needs no lock.
      served_ = server_.Serve(Context(), *to_server_r_, *from_server_w_);
      // Lets Rest come to the end of the lines instead of waiting for more.
      from_server_.CloseWrite();
    });
  }
  // A failed ASSERT leaves a test early; without this join the still joinable std::thread would
  // end the whole process when destroyed.
  ~Connection() { (void)Finish(); }
  void Send(const std::string& line) { ASSERT_FALSE(WriteLine(*in_, line)); }
  // Waits for one line. A read error and the end of the stream both record a failure and give an
  // empty Message.
  Message Receive() {
    auto line = lines_->ReadLine();
    EXPECT_TRUE(line && *line);
    if (!line || !*line) return Message();
    auto m = ParseMessage(**line);
    EXPECT_TRUE(m) << **line;
    return m ? *m : Message();
  }
  // Closes the input first, since Serve returns when it ends and the join would otherwise wait for
  // good. A second call, such as the destructor's, finds nothing to join and just returns the
  // stored result.
  Error Finish() {
    if (thread_.joinable()) {
      to_server_.CloseWrite();
      thread_.join();
    }
    return served_;
  }
  // Whatever the server still writes after Finish, as lines.
  std::vector<std::string> Rest() {
    std::vector<std::string> out;
    for (;;) {
      auto line = lines_->ReadLine();
      if (!line || !*line) return out;
      out.push_back(**line);
    }
  }

 private:
  Server server_;
  // Members are destroyed in reverse order: the line reader goes before the pipe ends, and those
  // before the pipes they came from.
  Pipe to_server_, from_server_;
  std::unique_ptr<ByteReader> to_server_r_, out_;
  std::unique_ptr<ByteWriter> from_server_w_, in_;
  std::unique_ptr<LineReader> lines_;
  std::thread thread_;
  Error served_;
};

TEST(ServeTest, PingAndCancellationWhileACallRuns) {
  Connection c(TestOptions());
  c.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Block"}})");
  c.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  Message pong = c.Receive();
  // The ping was sent second but is answered first, so a running call does not hold up the reading
  // of further lines.
  EXPECT_EQ(pong.id, Id(2));
  // Cancelled calls get no answer; the next call is served.
  c.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  c.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Echo"}})");
  Message echo = c.Receive();
  EXPECT_EQ(echo.id, Id(3));
  // The call named no arguments; the tool sees an empty object.
  EXPECT_EQ(echo.result["content"][0]["text"], "{}");
  EXPECT_FALSE(c.Finish());
  EXPECT_TRUE(c.Rest().empty());
}

TEST(ServeTest, AnswersGarbageAndEndsRunningCallsWithTheInput) {
  ServerOptions o = TestOptions();
  // The 200 characters sent below exceed this, while the call of Block, at 72 characters, fits.
  o.max_line = 100;
  Connection c(o);
  c.Send("{oops");
  Message parse = c.Receive();
  EXPECT_EQ(parse.kind, Message::Kind::Error);
  EXPECT_EQ(parse.error.code, kParseError);
  // No id can be read from a line that is not JSON, so the answer carries a null one.
  EXPECT_TRUE(parse.id.IsNull());
  c.Send(std::string(200, 'x'));
  EXPECT_EQ(c.Receive().error.message, "message too long");
  c.Send(R"({"jsonrpc":"2.0","id":"r","method":5})");
  Message invalid = c.Receive();
  EXPECT_EQ(invalid.error.code, kInvalidRequest);
  // This line is valid JSON with a method of the wrong type, so its id can still be read and
  // returned.
  EXPECT_EQ(invalid.id, Id(std::string("r")));
  // Answers from the client are ignored.
  c.Send(R"({"jsonrpc":"2.0","id":9,"result":{}})");
  c.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Block"}})");
  c.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Echo"}})");
  // Block still holds id 1 when the second call arrives. An answer to the stray result with id 9
  // would have been read here first.
  EXPECT_EQ(c.Receive().error.message, "duplicate request id");
  // The input ends while Block runs: Serve cancels it and returns.
  EXPECT_FALSE(c.Finish());
}

}  // namespace
}  // namespace tobrinel::mcp
