// Our client against a server written with the protocol's reference SDK (TypeScript, pinned by
// conformance/package-lock.json and installed by scripts/setup), over the stdio of a real child
// process.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/sys.h"
#include "helper/process.h"
#include "base/select.h"
#include "mcp/client.h"
#include "testing/testing.h"

namespace tobrinel::mcp {
namespace {

std::string FindOnPath(const std::string& name) {
  std::string path = sys::Getenv("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = JoinPath(path.substr(start, end - start), name);
    std::error_code ec;
    if (end > start && std::filesystem::is_regular_file(ToPath(candidate), ec)) return candidate;
    start = end + 1;
  }
  return "";
}

// The child's input, telling when a request for a tool has gone out whole: a call is cancelled
// at the server only once the server has it (one given up before that is never sent).
class WatchedWriter : public ByteWriter {
 public:
  explicit WatchedWriter(std::unique_ptr<ByteWriter> w) : w_(std::move(w)) {}
  Error Write(std::string_view data) override {
    Error e = w_->Write(data);
    if (!e && data.find("\"name\":\"Slow\"") != std::string_view::npos) slow_sent.Fire();
    return e;
  }
  Error Close() override { return w_->Close(); }
  Event slow_sent;

 private:
  std::unique_ptr<ByteWriter> w_;
};

TEST(ConformanceTest, ReferenceServerOverStdio) {
  const std::string dir = TOBRINEL_CONFORMANCE_DIR;
  std::error_code ec;
  if (!std::filesystem::is_directory(ToPath(JoinPath(dir, "node_modules")), ec)) {
    GTEST_SKIP() << "the reference SDK is not installed in " << dir
                 << "/node_modules (scripts/setup runs npm ci there)";
  }
  std::string node = FindOnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not on PATH";

  helper::Command cmd{node, {"server.mjs"}, dir, helper::CurrentEnvironment()};
  auto stderr_text = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  auto proc = helper::OsLauncher()->Start(cmd, [stderr_text, mu](std::string_view d) {
    std::lock_guard<std::mutex> l(*mu);
    stderr_text->append(d);
  });
  ASSERT_TRUE(proc) << proc.error();
  ClientOptions opts;
  opts.info = {"tobrinel-agent", "b2"};
  auto watched = std::make_unique<WatchedWriter>((*proc)->TakeStdin());
  WatchedWriter* input = watched.get();
  auto client = std::make_unique<Client>((*proc)->TakeStdout(), std::move(watched), opts);
  Context ctx;

  auto init = client->Initialize(ctx);
  ASSERT_TRUE(init) << init.error() << " " << *stderr_text;
  EXPECT_EQ(init->protocol_version, kLatestProtocolVersion);
  ASSERT_TRUE(init->server_info);
  EXPECT_EQ(init->server_info->name, "reference-server");
  EXPECT_EQ(init->server_info->version, "9.9.9");

  auto tools = client->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Echo", "Picture", "Fail", "Chatty", "Slow", "Cancelled"}));

  auto echo = client->CallTool(ctx, "Echo", Json{{"loc", {1, 2}}, {"text", "ä \"q\""}});
  ASSERT_TRUE(echo) << echo.error();
  ASSERT_EQ(echo->content.size(), 1u);
  EXPECT_EQ(Json::parse(echo->content[0].text), (Json{{"loc", {1, 2}}, {"text", "ä \"q\""}}));

  auto picture = client->CallTool(ctx, "Picture", Json::object());
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_EQ(picture->content.size(), 2u);
  EXPECT_EQ(picture->content[0].type, "image");
  EXPECT_EQ(picture->content[0].data, "\x89PNG");
  EXPECT_EQ(picture->content[0].mime_type, "image/png");
  EXPECT_EQ(picture->content[1].text, "Screenshot Size: (4,1)");

  auto fail = client->CallTool(ctx, "Fail", Json());
  ASSERT_TRUE(fail) << fail.error();
  EXPECT_TRUE(fail->is_error);

  // The server's notification is ignored, its ping answered and its roots request refused.
  auto chatty = client->CallTool(ctx, "Chatty", Json::object());
  ASSERT_TRUE(chatty) << chatty.error();
  EXPECT_EQ(chatty->content[0].text, "ping ok, roots refused -32601");

  auto unknown = client->CallTool(ctx, "Nope", Json::object());
  ASSERT_FALSE(unknown);
  ASSERT_NE(As<RpcErrorDetail>(unknown.error()), nullptr) << unknown.error();
  EXPECT_EQ(As<RpcErrorDetail>(unknown.error())->code, kInvalidParams);

  // A call given up by its context is cancelled at the server, and the connection carries on.
  auto [gone, cancel] = WithCancel(ctx);
  std::thread canceller([&, cancel = cancel] {
    (void)Wait(ctx, input->slow_sent);
    cancel();
  });
  auto slow = client->CallTool(gone, "Slow", Json::object());
  canceller.join();
  EXPECT_TRUE(Is(slow.error(), ErrCanceled()));
  auto seen = client->CallTool(ctx, "Cancelled", Json::object());
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->content[0].text, "yes");
  EXPECT_FALSE(client->Ping(ctx));

  // The server exits when its input ends.
  EXPECT_FALSE(client->Close());
  EXPECT_TRUE(testing::WaitFor([&] { return (*proc)->Exited().Fired(); }));
  // The reader sees the end of the output on its own thread, maybe just after the exit.
  EXPECT_TRUE(testing::WaitFor([&] { return Is(client->Err(), ErrConnectionClosed()); }))
      << client->Err();
}

}  // namespace
}  // namespace tobrinel::mcp
