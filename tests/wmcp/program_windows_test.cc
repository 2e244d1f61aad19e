// windows-mcp.exe as the agent meets it: a child process with pipes for standard input and
// output and the agent's environment, spoken to by the agent's MCP client, its tools driving a
// real test window.
#include <gtest/gtest.h>
#include <windows.h>

#include "base/win.h"
#include "image/png_decode.h"
#include "mcp/client.h"
#include "mcp/stdio.h"
#include "test_window.h"
#include "testing/testing.h"

namespace tobrinel::wmcp {
namespace {

using nlohmann::json;
using testing::TestWindow;
using testing::Tuple;

// The program as the build places it: windows-mcp/ beside the agent in src/app.
std::wstring HelperExe() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  // Drops the file name and its backslash. From C:\b\tests\wmcp\t.exe this leaves C:\b\tests\wmcp,
  // and the two parent steps below then lead to C:\b\src\app. The test must therefore run from two
  // levels down in the build tree.
  dir.resize(dir.find_last_of(L'\\'));
  return dir + L"\\..\\..\\src\\app\\windows-mcp\\windows-mcp.exe";
}

// Runs the program for the length of one scope: the constructor starts it and connects the client
// to its pipes, and the destructor closes its input and checks that it exits with code 0.
class Helper {
 public:
  Helper() {
    // The TRUE makes all four pipe handles inheritable, which the child's two ends need.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write;
    EXPECT_TRUE(CreatePipe(&in_read, &in_write, &sa, 0));
    EXPECT_TRUE(CreatePipe(&out_read, &out_write, &sa, 0));
    // The parent's ends must stay out of the child. If the child held a copy of the write end of
    // its own input, closing ours would never give it end of file, and it would not stop.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    // The agent passes the tool list and the typing pause; the child inherits them.
    SetEnvironmentVariableW(L"WINDOWS_MCP_TOOLS",
                            L"Snapshot,Screenshot,Click,Type,Scroll,Shortcut,Move");
    // Has to come before CreateProcessW, which copies the environment at that moment. The
    // variables remain set in the test process afterwards.
    SetEnvironmentVariableW(L"WINDOWS_MCP_TYPE_INTERVAL_MS", L"2");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // Without these flags Windows ignores the three standard handles and the show state set below.
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The quotes keep a path with spaces in one piece. The string is a modifiable local because
    // CreateProcessW may write into the command line it is given.
    std::wstring cmd = L"\"" + HelperExe() + L"\" serve --transport stdio --config config.toml";
    PROCESS_INFORMATION pi{};
    started_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &si, &pi);
    EXPECT_TRUE(started_) << "start " << win::Narrow(HelperExe()) << ": " << GetLastError();
    // The child has its own copies by now. Keeping the write end of its output open here would
    // stop the reader from seeing end of file when the child exits.
    CloseHandle(in_read);
    CloseHandle(out_write);
    process_ = pi.hProcess;
    // If the start failed, the zeroed structure leaves both handles null, so there is no thread
    // handle to close and process_ stays null.
    if (pi.hThread) CloseHandle(pi.hThread);
    client = std::make_unique<mcp::Client>(
        mcp::NewFileReader(reinterpret_cast<mcp::NativeFile>(out_read)),
        mcp::NewFileWriter(reinterpret_cast<mcp::NativeFile>(in_write)),
        mcp::ClientOptions{{"tobrinel-agent", "b2"}});
  }
  ~Helper() {
    // Closing its input is how the agent asks the helper to end.
    (void)client->Close();
    if (started_) {
      // Allows 20 seconds for an orderly exit after the input closes.
      EXPECT_EQ(WaitForSingleObject(process_, 20000), WAIT_OBJECT_0);
      // Starts at 1 so that a failed query also fails the check. A process still running reports
      // 259, which fails it too.
      DWORD code = 1;
      GetExitCodeProcess(process_, &code);
      EXPECT_EQ(code, 0u);
      // Ends a child that outlasted the wait, so that it does not linger after the test. On one
      // that has already exited the call has no effect.
      TerminateProcess(process_, 1);
      CloseHandle(process_);
    }
    client.reset();
  }

  std::unique_ptr<mcp::Client> client;

 private:
  bool started_ = false;
  HANDLE process_ = nullptr;
};

json Loc(POINT p) { return json::array({p.x, p.y}); }

TEST(ProgramWindowsTest, ServesEveryToolToTheAgentsClient) {
  // Declared before the helper and so destroyed after it: the window is still there while the
  // child shuts down. Its counters start at zero, which is why the checks below compare with
  // exactly 1.
  TestWindow window;
  Helper helper;
  mcp::Client& c = *helper.client;
  auto init = c.Initialize(Context());
  ASSERT_TRUE(init) << init.error();
  ASSERT_TRUE(init->server_info);
  EXPECT_EQ(init->server_info->name, "windows-mcp");
  EXPECT_NE(init->server_info->version.find("+tobrinel."), std::string::npos);

  auto tools = c.ListTools(Context());
  ASSERT_TRUE(tools) << tools.error();
  // Seven is the number of names put in WINDOWS_MCP_TOOLS.
  ASSERT_EQ(tools->size(), 7u);

  // Uses EXPECT because the ASSERT macros return void and this lambda returns a result. When the
  // call fails it hands back an empty result, so a caller must check content before indexing it.
  auto call = [&](const char* tool, const json& args) {
    auto r = c.CallTool(Context(), tool, args);
    EXPECT_TRUE(r) << tool << ": " << r.error();
    if (!r) return mcp::CallToolResult{};
    EXPECT_FALSE(r->is_error) << tool << ": " << (r->content.empty() ? "" : r->content[0].text);
    return *r;
  };

  call("Click", {{"loc", Loc(window.Centre(window.button))}});
  EXPECT_TRUE(tobrinel::testing::WaitFor([&] { return window.clicks == 1; }));

  call("Click", {{"loc", Loc(window.Centre(window.edit))}});
  // The click is handled on the window's own thread, so the focus must be seen to arrive before
  // anything is typed.
  ASSERT_TRUE(tobrinel::testing::WaitFor([&] { return window.Focus() == window.edit; }));
  call("Type", {{"text",
                 "Gr\xC3\xBC\xC3\x9F"
                 "e \xF0\x9F\x91\x8B"}});
  EXPECT_TRUE(tobrinel::testing::WaitFor([&] {
    return window.EditText() == L"Gr\u00FC\u00DFe \U0001F44B";
  })) << win::Narrow(window.EditText());

  call("Shortcut", {{"shortcut", "ctrl+shift+k"}});
  EXPECT_TRUE(tobrinel::testing::WaitFor([&] { return window.shortcuts == 1; }));

  const POINT list = window.Centre(window.list);
  call("Click", {{"loc", Loc(list)}});
  call("Scroll",
       {{"loc", Loc(list)}, {"type", "vertical"}, {"direction", "down"}, {"wheel_times", 2}});
  EXPECT_TRUE(tobrinel::testing::WaitFor(
      [&] { return SendMessageW(window.list, LB_GETTOPINDEX, 0, 0) > 0; }));

  call("Move", {{"loc", {5, 6}}});
  POINT at{};
  EXPECT_TRUE(
      tobrinel::testing::WaitFor([&] { return GetCursorPos(&at) && at.x == 5 && at.y == 6; }));

  POINT tl{testing::kPainted.left, testing::kPainted.top};
  ClientToScreen(window.main, &tl);
  // Four by three pixels from the top left corner of the painted area, well inside its left half,
  // which is 30 pixels wide, so one colour is expected.
  auto shot = call("Screenshot", {{"region", {tl.x, tl.y, tl.x + 4, tl.y + 3}}});
  ASSERT_EQ(shot.content.size(), 2u);
  EXPECT_EQ(shot.content[0].text.substr(0, shot.content[0].text.find('\n')),
            "Screenshot Size: (4,3)");
  auto img = image::testing::DecodePNG(shot.content[1].data);
  ASSERT_TRUE(img) << img.error();
  // Looks at the first pixel's red, green and blue. The alpha byte is left out.
  EXPECT_EQ((std::vector<int>{img->rgba[0], img->rgba[1], img->rgba[2]}),
            (std::vector<int>{255, 0, 0}));

  auto snap = call("Snapshot", {{"use_vision", false}});
  ASSERT_FALSE(snap.content.empty());
  const RECT wr = window.ScreenRect(window.main);
  EXPECT_NE(snap.content[0].text.find("\"wmcp test window\" class \"WmcpTestWindow\""),
            std::string::npos)
      << snap.content[0].text;
  EXPECT_NE(snap.content[0].text.find(Tuple({wr.left, wr.top, wr.right, wr.bottom})),
            std::string::npos);

  // Failures: bad arguments are error results; an unknown tool is refused by the protocol.
  auto bad = c.CallTool(Context(), "Click", {{"loc", {1}}});
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_TRUE(bad->is_error);
  EXPECT_EQ(bad->content.at(0).text, "Error: loc must be an array of 2 numbers");
  // Wait is not among the names in the environment list, so the call itself fails and yields no
  // result to inspect.
  auto unknown = c.CallTool(Context(), "Wait", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("Unknown tool: Wait"), std::string::npos)
      << unknown.error();
}

}  // namespace
}  // namespace tobrinel::wmcp
