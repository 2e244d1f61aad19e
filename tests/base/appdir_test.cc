/*
 * Checks where appdir::Desktop places the data and log folders, and that it creates them.
 * LOCALAPPDATA comes first, and the user's configuration directory is used when it is unset or
 * empty. The tests change the environment of the whole process, so they cannot share it with
 * parallel threads.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/appdir.h"
#include "base/files.h"
#include "testing/testing.h"

namespace tobrinel {
namespace {

TEST(AppDir, UsesLocalAppDataAndCreatesBoth) {
  testing::TempDir dir;
  testing::ScopedEnv env("LOCALAPPDATA", dir.path().c_str());
  appdir::Dirs d = appdir::Desktop();
  ASSERT_FALSE(d.err) << d.err;
  EXPECT_EQ(d.data, JoinPath(JoinPath(dir.path(), "Tobrinel"), "Desktop"));
  EXPECT_EQ(d.logs, JoinPath(d.data, "logs"));
  EXPECT_TRUE(std::filesystem::is_directory(ToPath(d.logs)));
}

TEST(AppDir, FallsBackToUserConfigDirWhenLocalAppDataUnsetOrEmpty) {
  testing::TempDir dir;
  // Both spellings of the OS's configuration directory variable point to the same place.
  testing::ScopedEnv appdata("AppData", dir.path().c_str());
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  // The cast gives both elements one type; nullptr stands for unset.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    testing::ScopedEnv env("LOCALAPPDATA", value);
    appdir::Dirs d = appdir::Desktop();
    ASSERT_FALSE(d.err) << d.err;
    EXPECT_EQ(d.data, JoinPath(JoinPath(dir.path(), "Tobrinel"), "Desktop"));
  }
}

TEST(AppDir, ReportsDirectoryThatCannotBeCreated) {
  testing::TempDir dir;
  // A plain file occupies the name of the first folder, so creating the folders below it must
  // fail.
  ASSERT_FALSE(WriteFileAtomic(dir.Join("Tobrinel"), "a file where the folder should be"));
  testing::ScopedEnv env("LOCALAPPDATA", dir.path().c_str());
  appdir::Dirs d = appdir::Desktop();
  EXPECT_TRUE(d.err);
  // The paths are filled in even when an error is reported.
  EXPECT_EQ(d.logs, JoinPath(d.data, "logs"));
}

}  // namespace
}  // namespace tobrinel
