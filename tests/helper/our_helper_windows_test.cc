// Our own helper program, windows-mcp.exe, through the agent's helper manager: the handshake, the
// exact tool check and the version check pass, and its tools answer through the manager.
#include <gtest/gtest.h>

#include "../outbox/child_process.h"
#include "base/files.h"
#include "helper/helper.h"
#include "testing/testing.h"

namespace tobrinel::helper {
namespace {

TEST(OurHelperTest, PassesTheManagersChecksAndItsToolsAnswer) {
  tobrinel::testing::TempDir dir;
  HelperConfig cfg;
  // The build puts the program beside the agent; this test lives in tests/helper of the same tree.
  cfg.exe = HelperExeNextTo(
      JoinPath(tobrinel::testing::ExecutableDir(), "../../src/app/tobrinel-desktop.exe"));
  cfg.dir = JoinPath(dir.path(), "helper");
  Helper h(cfg, nullptr);
  ASSERT_FALSE(h.Start(Context())) << cfg.exe;
  EXPECT_NE(h.Version().find("+tobrinel."), std::string::npos) << h.Version();

  auto shot = h.Call(Context(), "Screenshot", {{"region", {0, 0, 40, 30}}});
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_FALSE(shot->is_error) << shot->Text();
  EXPECT_NE(shot->Text().find("Screenshot Size: (40,30)"), std::string::npos) << shot->Text();
  bool png = false;
  for (const auto& c : shot->content) {
    png = png || (c.type == "image" && c.data.rfind("\x89PNG", 0) == 0);
  }
  EXPECT_TRUE(png);

  auto snap = h.Call(Context(), "Snapshot", {{"use_vision", false}});
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_FALSE(snap->is_error) << snap->Text();

  // The program's own refusal comes back as an error result, not a dead helper.
  auto bad = h.Call(Context(), "Click", {{"loc", {-100000, -100000}}});
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_TRUE(bad->is_error);
  EXPECT_EQ(bad->Text().rfind("Error: ", 0), 0u) << bad->Text();
  EXPECT_FALSE(h.Close());
}

}  // namespace
}  // namespace tobrinel::helper
