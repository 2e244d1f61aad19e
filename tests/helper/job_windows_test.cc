// The helper program never outlives the agent: when the process that started it dies without
// any chance to clean up, the kill-on-close job object ends the helper. The test plays the agent
// with the test helper program in its "spawn-hanging-child" role (its child ignores the end of
// its input, so only the job can end it), kills that parent and looks for the child.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "../outbox/child_process.h"
#include "base/files.h"

namespace tobrinel::helper {
namespace {

TEST(HelperJobTest, TheHelperDiesWithItsParent) {
  std::string exe = JoinPath(tobrinel::testing::ExecutableDir(), TOBRINEL_TEST_HELPER);
  auto parent = tobrinel::testing::ChildProcess::Start(exe, {"spawn-hanging-child"});
  ASSERT_TRUE(parent) << parent.error();
  auto line = (*parent)->ReadLine();
  ASSERT_TRUE(line && *line) << (line ? "no output" : line.error().Text());
  DWORD pid = static_cast<DWORD>(std::stoul(**line));  // an "error ..." line fails here
  HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(child, nullptr) << "the child is not running: " << GetLastError();
  EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_FALSE((*parent)->Kill());
  ASSERT_FALSE((*parent)->Wait());
  // A generous limit for the job to do its work; the wait ends as soon as the child is gone.
  EXPECT_EQ(WaitForSingleObject(child, 30000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the helper outlived its parent";
  CloseHandle(child);
}

}  // namespace
}  // namespace tobrinel::helper
