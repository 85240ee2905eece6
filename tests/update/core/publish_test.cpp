/*
 * Runs the update-publish program on a temporary release folder and checks the list, signatures,
 * exit code and messages it leaves. The fixture fills the folder with files to be listed and files
 * to be passed over, and publish() starts the tool with its output sent to a second folder. The
 * tests then read music.htm back, as raw text or through sections(). main() sets the time zone
 * before any test, because the stamps are compared as local times.
 */
#include "Minisign.h"
#include "support/TempDir.h"
#include "update/core/RunProgram.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The tool is looked for below TEST_BINARY_DIR, or below the current folder when that is not set.
std::string tool()
{
    const char* bin = std::getenv("TEST_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/bin/update-publish";
}

// Section names of the list, in order.
std::vector<std::string> sections(const std::string& list)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < list.size()) {
        const auto eol = list.find("\r\n", start);
        // On a last line without a line end eol is npos; the count is then larger than what is
        // left, and substr stops at the end of the text.
        const std::string line = list.substr(start, eol - start);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
            out.push_back(line.substr(1, line.size() - 2));
        if (eol == std::string::npos)
            break;
        // Steps over both bytes of the line end. A lone line feed does not split lines here, so a
        // list written that way would not give the expected sections.
        start = eol + 2;
    }
    return out;
}

// Gives a wall clock time in the process's zone as a file time, for use with last_write_time.
fs::file_time_type localTime(int y, int mo, int d, int h, int mi, int s)
{
    std::tm tm {};
    // tm counts years from 1900 and months from 0, so November 2021 is stored as 121 and 10.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether summer time applies on that date.
    tm.tm_isdst = -1;
    const auto sys = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    return std::chrono::file_clock::from_sys(sys);
}

class PublishTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without the built tool each test of the fixture stops here and names the path, in place
        // of failing later on a missing list.
        ASSERT_TRUE(fs::exists(tool())) << tool();
        // Ten files in all, six of which belong in the list; the backup, the two signatures and
        // the old list itself do not.
        release.write("melvora.exe", "main program");
        release.write("a.dll", "library");
        release.write("Zeta.txt", "upper case sorts before lower");
        release.write("data/歌曲.dat", "songs");
        release.write("data/sub/deep.bin", "deep");
        release.write("old.exe.bak", "backup");
        release.write("a.dll.minisig", "stale signature");
        release.write("data/x.minisig", "stale signature");
        release.write("music.htm", "previous list");
        release.write("other.htm", "a list of another subsystem is a file like any");
    }

    // Puts the tool's path in front of the arguments and gives back the exit code. The output goes
    // to `out`, since a file in `release` would turn up in the list.
    int publish(std::vector<std::string> args)
    {
        args.insert(args.begin(), tool());
        return testrun::run(args, out.path() / "output.txt");
    }
    std::string output() const { return out.read("output.txt"); }

    TempDir release;
    TempDir out;
};

TEST_F(PublishTest, ListsEveryFileInOrderWithBackslashesAndGbkNames)
{
    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music", "--stamp", "2024-3-5 7:08:09" }), 0) << output();
    const std::string list = release.read("music.htm");
    // The main program comes first, out of order; the rest follow by byte value. "Z" (5A) comes
    // before "a" (61), and "sub" (73) before the GBK name, which starts with B8.
    const std::vector<std::string> expected = {
        "melvora.exe",
        "Zeta.txt",
        "a.dll",
        "data\\sub\\deep.bin",
        "data\\\xB8\xE8\xC7\xFA.dat", // 歌曲 in GBK
        "other.htm",
    };
    EXPECT_EQ(sections(list), expected) << list;
    for (const auto& name : expected)
        EXPECT_NE(list.find("[" + name + "]\r\ndatetime=2024-3-5 7:08:09\r\n"), std::string::npos) << name;
}

TEST_F(PublishTest, StampsAreLocalModificationTimes)
{
    fs::last_write_time(release.path() / "melvora.exe", localTime(2021, 11, 4, 15, 6, 7));
    // Midnight is written as a date alone. In the zone set by main() this is 16:00 of the day
    // before in UTC, so a stamp made in UTC would read 2022-1-1 and fail.
    fs::last_write_time(release.path() / "a.dll", localTime(2022, 1, 2, 0, 0, 0));
    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music" }), 0) << output();
    const std::string list = release.read("music.htm");
    EXPECT_TRUE(list.starts_with("[melvora.exe]\r\ndatetime=2021-11-4 15:06:07\r\n")) << list;
    EXPECT_NE(list.find("[a.dll]\r\ndatetime=2022-1-2\r\n"), std::string::npos) << list;
}

TEST_F(PublishTest, ReplacesTheListAndKeepsOtherFiles)
{
    release.write("music.htm", "x");
    // The slash at the end of the folder must not change the names in the list.
    ASSERT_EQ(publish({ release.path().string() + "/", "--subsys", "music", "--stamp", "2024-1-1" }), 0) << output();
    EXPECT_TRUE(release.read("music.htm").starts_with("[melvora.exe]\r\ndatetime=2024-1-1\r\n"));
    // Without --sign an existing signature is left as it was, stale or not.
    EXPECT_EQ(release.read("a.dll.minisig"), "stale signature");
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(release.path()))
        files += e.is_regular_file();
    // The ten files from SetUp: the list is replaced in place, so the count must not grow.
    EXPECT_EQ(files, 10u) << "a temporary file was left behind";
}

TEST_F(PublishTest, SignsEveryListedFile)
{
    if (!testrun::onPath("minisign"))
        GTEST_SKIP() << "minisign is not installed";
    const auto pub = (out.path() / "k.pub").string();
    const auto sec = (out.path() / "k.key").string();
    // -W makes a key without a password, so neither this call nor the signing below stops to ask
    // for one.
    ASSERT_EQ(testrun::run({ "minisign", "-G", "-W", "-f", "-p", pub, "-s", sec }), 0);
    const std::string pubText = out.read("k.pub");
    // The key file has a comment line first and then the key: 42 bytes, which are 56 characters in
    // base64.
    const auto key = upd::minisign::parsePublicKey(pubText.substr(pubText.find('\n') + 1, 56));
    ASSERT_TRUE(key);

    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music", "--sign", sec }), 0) << output();
    for (const auto* rel : { "melvora.exe", "a.dll", "Zeta.txt", "data/歌曲.dat", "data/sub/deep.bin", "other.htm" }) {
        const fs::path file = release.path() / rel;
        const std::string sig = release.read(std::string(rel) + ".minisig");
        std::string why;
        // For a.dll this also shows that the stale signature was replaced, since its text would
        // not verify.
        EXPECT_TRUE(upd::minisign::verifyFile(*key, file, sig, file.filename().string(), &why)) << rel << ": " << why;
    }
    // Neither the list nor the stale signatures and backups are signed.
    EXPECT_FALSE(release.exists("music.htm.minisig"));
    EXPECT_FALSE(release.exists("a.dll.minisig.minisig"));
    EXPECT_FALSE(release.exists("old.exe.bak.minisig"));

    // A second run lists the same files: the new signatures stay out of the list.
    const std::string first = release.read("music.htm");
    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music" }), 0) << output();
    // No --stamp is given in either run, so equal text also means that signing left the
    // modification times of the listed files alone.
    EXPECT_EQ(release.read("music.htm"), first);
}

// Wrong usage ends with 2, and a run that was asked for properly but failed ends with 1. The
// message is matched by a fragment, so its wording may change around it.
TEST_F(PublishTest, FailuresAndUsage)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        int exit;
        const char* message;
    };
    const std::string dir = release.path().string();
    const std::vector<Case> cases = {
        { "no arguments", {}, 2, "no folder" },
        { "no subsystem", { dir }, 2, "--subsys" },
        { "subsystem without value", { dir, "--subsys" }, 2, "needs a value" },
        { "subsystem with a folder", { dir, "--subsys", "../music" }, 2, "plain name" },
        { "unknown option", { dir, "--subsys", "music", "--force" }, 2, "unknown option" },
        { "two folders", { dir, dir, "--subsys", "music" }, 2, "one folder" },
        { "bad stamp", { dir, "--subsys", "music", "--stamp", "yesterday" }, 2, "time stamp" },
        { "missing folder", { dir + "/absent", "--subsys", "music" }, 1, "not a folder" },
        { "signing fails", { dir, "--subsys", "music", "--sign", dir + "/absent.key" }, 1, "minisign" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(publish(c.args), c.exit) << c.what << ": " << output();
        EXPECT_NE(output().find(c.message), std::string::npos) << c.what << ": " << output();
    }
    // Checked once after all the cases. The signing case gets furthest, with a valid folder and
    // subsystem, and still must leave the old list in place.
    EXPECT_EQ(release.read("music.htm"), "previous list") << "a failed run replaced the list";
}

// Names that GBK or the list's line format cannot hold, or that differ from another in letter case
// alone, make the run fail with 1 and leave the old list standing.
TEST_F(PublishTest, NamesTheListCannotCarry)
{
    struct Case
    {
        const char* what;
        const char* file;
        const char* message;
    };
    const std::vector<Case> cases = {
        { "no GBK form", "data/\xF0\x9F\x8E\xB5.txt", "GBK" },
        { "not UTF-8", "bad\xFF.txt", "GBK" },
        { "backslash", "a\\b.txt", "backslash" },
        { "line break", "two\nlines.txt", "control" },
        { "same name in another case", "A.DLL", "letter case" },
    };
    for (const auto& c : cases) {
        const auto file = release.write(c.file, "x");
        EXPECT_EQ(publish({ release.path().string(), "--subsys", "music" }), 1) << c.what;
        EXPECT_NE(output().find(c.message), std::string::npos) << c.what << ": " << output();
        EXPECT_EQ(release.read("music.htm"), "previous list") << c.what;
        // Each bad name is taken away again, or the next case could fail because of this one and
        // show the wrong message.
        fs::remove(file);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A zone away from UTC, so that a stamp written in UTC shows; the tool inherits it.
    setenv("TZ", "CST-8", 1);
    // Brings this process to the same zone as the tool, so that localTime() and the stamps agree.
    // The sign in the zone text counts westward, so CST-8 is eight hours ahead of UTC.
    tzset();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
