/*
 * Checks how a program's folder is worked out, first from fixed path texts and then for the
 * running test itself. The folder keeps its trailing separator, so a file name can be appended
 * directly.
 */
#include "AppPath.h"
#include "PathText.h"
#include "support/TestPlatform.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(AppPathTest, FolderOf)
{
    struct Case
    {
        std::string exe;
        std::string folder;
    };
    const std::vector<Case> cases = {
        { "/opt/melvora/update", "/opt/melvora/" },
        { "/opt/melvora/bin/update", "/opt/melvora/bin/" },
        { "/update", "/" },
        { "/opt/\xE4\xB8\xAD\xE6\x96\x87/update", "/opt/\xE4\xB8\xAD\xE6\x96\x87/" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(upd::folderOf(c.exe), c.folder) << c.exe;
}

TEST(AppPathTest, AppPathIsTheFolderOfThisProgram)
{
    const std::string folder = upd::appPath();
    ASSERT_FALSE(folder.empty());
    const std::filesystem::path self = testplatform::selfExecutable();
    // make_preferred turns the slash into the platform's own separator, a backslash on Windows.
    EXPECT_EQ(folder.back(), upd::textOf(std::filesystem::path("/").make_preferred()).back());
    EXPECT_EQ(folder, upd::folderOf(upd::textOf(self)));
    EXPECT_TRUE(std::filesystem::exists(upd::pathOf(folder) / self.filename()));
    // Ties the test to the name of its executable, so renaming the build target means changing
    // this text too.
    EXPECT_EQ(self.stem(), "update_core_app_path_test");
}

} // namespace
