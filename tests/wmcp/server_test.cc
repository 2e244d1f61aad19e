// The helper's MCP server in process: the agent's own MCP client over in-memory pipes, the tools
// on a fake desktop.
#include "windows-mcp/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_desktop.h"
#include "mcp/client.h"

namespace tobrinel::wmcp {
namespace {

using nlohmann::json;

// Requests go from the client through to_server_ to a thread running the server, and replies come
// back through to_client_. A test calls Start once, before it uses client_, because Start takes
// the ends of both pipes.
class ServerTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> tools = {}) {
    toolbox_ = std::make_unique<Toolbox>(desktop_, Toolbox::Options{std::move(tools), {}});
    server_ = std::make_unique<mcp::Server>(NewServerOptions(*toolbox_, log::Logger()));
    // The captures are evaluated on the test's thread, so the server's pipe ends are taken before
    // the new thread runs. They then belong to the lambda and live as long as it does.
    serving_ = std::thread([this, in = to_server_.TakeReader(), out = to_client_.TakeWriter()] {
      // Written on the server's thread and read in TearDown after the join, which is what makes a
      // plain member sufficient.
      served_ = server_->Serve(Context(), *in, *out);
      (void)out->Close();
    });
    client_ = std::make_unique<mcp::Client>(to_client_.TakeReader(), to_server_.TakeWriter(),
                                            mcp::ClientOptions{{"tobrinel-agent", "b2"}});
  }
  void TearDown() override {
    // Closing the client ends the server's input, which lets Serve return. Joining first would
    // wait forever, as the server would still be expecting requests.
    if (client_) (void)client_->Close();
    if (serving_.joinable()) serving_.join();
    client_.reset();
    // An empty error means that Serve treated the end of its input as a normal finish.
    EXPECT_FALSE(served_) << served_;
  }

  // Declared ahead of the toolbox and the server because each of those is built on the one before,
  // and members are destroyed in reverse order.
  testing::FakeDesktop desktop_;
  std::unique_ptr<Toolbox> toolbox_;
  std::unique_ptr<mcp::Server> server_;
  mcp::Pipe to_server_, to_client_;
  std::thread serving_;
  Error served_;
  std::unique_ptr<mcp::Client> client_;
};

TEST_F(ServerTest, AnswersInitializeListAndCalls) {
  Start();
  auto init = client_->Initialize(Context());
  ASSERT_TRUE(init) << init.error();
  ASSERT_TRUE(init->server_info);
  EXPECT_EQ(init->server_info->name, "windows-mcp");
  EXPECT_NE(init->server_info->version.find("+tobrinel."), std::string::npos);

  auto tools = client_->ListTools(Context());
  ASSERT_TRUE(tools) << tools.error();
  std::vector<std::string> names;
  for (const mcp::Tool& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Snapshot", "Screenshot", "Click", "Type", "Scroll",
                                             "Shortcut", "Move"}));
  // Index 2 is Click in the order checked just above.
  EXPECT_EQ((*tools)[2].input_schema["required"], json::array({"loc"}));

  auto click = client_->CallTool(Context(), "Click", {{"loc", {3, 4}}, {"clicks", 2}});
  ASSERT_TRUE(click) << click.error();
  EXPECT_FALSE(click->is_error);
  // No button was given, so left is the default. Comparing the whole list also shows that a click
  // asks nothing else of the desktop that the fake records.
  EXPECT_EQ(desktop_.calls, std::vector<std::string>{"click 3,4 left 2"});

  auto shot = client_->CallTool(Context(), "Screenshot", json::object());
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(shot->content.size(), 2u);
  EXPECT_EQ(shot->content[0].text, "Screenshot Size: (300,200)\nVisible Displays: (0,0,300,200)");
  EXPECT_EQ(shot->content[1].mime_type, "image/png");
  EXPECT_EQ(shot->content[1].data.substr(0, 4), "\x89PNG");  // the bytes survive base64

  auto bad = client_->CallTool(Context(), "Scroll", {{"loc", "here"}});
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_TRUE(bad->is_error);
  ASSERT_EQ(bad->content.size(), 1u);
  // A bad argument comes back as a successful call whose result is marked as an error, while the
  // unknown tool below fails at the protocol level.
  EXPECT_EQ(bad->content[0].text, "Error: loc must be an array of 2 numbers");

  auto unknown = client_->CallTool(Context(), "Wait", json::object());
  ASSERT_FALSE(unknown);
  // Yields null if the error carries no RPC detail, hence the check before code and message are
  // read.
  const auto* rpc = As<mcp::RpcErrorDetail>(unknown.error());
  ASSERT_NE(rpc, nullptr) << unknown.error();
  EXPECT_EQ(rpc->code, mcp::kInvalidParams);
  EXPECT_EQ(rpc->message, "Unknown tool: Wait");
}

TEST_F(ServerTest, OffersOnlyTheToolsItWasGiven) {
  // Given in the opposite order on purpose: the list comes back with Click first, so it follows
  // the toolbox's own order and not the caller's.
  Start({"Type", "Click"});
  ASSERT_TRUE(client_->Initialize(Context()));
  auto tools = client_->ListTools(Context());
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "Click");
  // Move exists but was not offered, so calling it by name must fail as well, and the empty call
  // list shows that it never reached the desktop.
  EXPECT_FALSE(client_->CallTool(Context(), "Move", {{"loc", {1, 2}}}));
  EXPECT_TRUE(desktop_.calls.empty());
}

TEST(SettingsTest, ReadsTheEnvironmentAndIgnoresWhatItCannotUse) {
  Settings s = ReadSettings(std::string("Snapshot,Screenshot,Click,Type,Scroll,Shortcut,Move"),
                            std::string("40"));
  EXPECT_EQ(s.tools.size(), 7u);
  EXPECT_EQ(s.type_interval, std::chrono::milliseconds(40));
  EXPECT_TRUE(s.warnings.empty());

  Settings none = ReadSettings(std::nullopt, std::nullopt);
  EXPECT_TRUE(none.tools.empty());  // all tools
  EXPECT_EQ(none.type_interval.count(), 0);

  // In turn: below the range, one past 10000, a trailing unit and a leading space. A value that
  // cannot be used gives 0 and is not clamped, so 10001 does not become 10000. An unknown tool is
  // dropped on its own, and Click beside it is kept.
  for (const char* bad : {"-1", "10001", "5ms", " 5"}) {
    Settings b = ReadSettings(std::string("Click,Fly"), std::string(bad));
    EXPECT_EQ(b.tools, std::vector<std::string>{"Click"});
    EXPECT_EQ(b.type_interval.count(), 0) << bad;
    EXPECT_EQ(b.warnings,
              (std::vector<std::string>{
                  "unknown tool in WINDOWS_MCP_TOOLS: Fly",
                  "WINDOWS_MCP_TYPE_INTERVAL_MS is not a whole number from 0 to 10000"}));
  }
}

}  // namespace
}  // namespace tobrinel::wmcp
