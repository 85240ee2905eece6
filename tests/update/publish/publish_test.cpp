/*
 * Runs the update-publish program as a child process on a throwaway release folder and checks what
 * it leaves there: the list, the GBK-named copies, the signature, the exit code and the printed
 * text. A fixture fills the folder before each test; the test changes it, calls publish() and
 * reads the list back as raw text or through the updater's own parsing and verifying code. The
 * runs of a test share one output file, so each check of the text follows directly after its run.
 * The signed tests build on the same fixture, add a fresh minisign key pair and are skipped where
 * minisign is not installed. An environment registered at the end sets the time zone before the
 * first test.
 */
#include "FileDigest.h"
#include "IniFile.h"
#include "Minisign.h"
#include "ServerList.h"
#include "SignedList.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Without TEST_BINARY_DIR the program is looked for in bin under the current directory.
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
        // Only CRLF ends a line here, so a list written with bare line feeds would not give the
        // expected names. On a last line without an ending eol is npos, and substr cuts the
        // oversized length down to what is left.
        const auto eol = list.find("\r\n", start);
        const std::string line = list.substr(start, eol - start);
        // The size test comes first because front() and back() must not be called on an empty
        // line.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
            out.push_back(line.substr(1, line.size() - 2));
        if (eol == std::string::npos)
            break;
        start = eol + 2;
    }
    return out;
}

// Hashes the file in this process, so that the hash in the list is compared with one taken from
// the bytes on disk. Gives an empty string when no digest could be made.
std::string hashOf(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const auto d = upd::digestOf(fd);
    ::close(fd);
    return d ? upd::digest::toHex(d->blake2b) : std::string();
}

// Written as byte escapes because the source itself is UTF-8. Each character takes two bytes in
// GBK: B8 E8, then C7 FA.
const std::string kGequGbk = "\xB8\xE8\xC7\xFA"; // 歌曲

// Turns a local calendar time into the clock type that fs::last_write_time takes. std::tm counts
// years from 1900 and months from 0, so 2021 and 11 are stored as 121 and 10.
fs::file_time_type localTime(int y, int mo, int d, int h, int mi, int s)
{
    std::tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    const auto sys = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    return std::chrono::file_clock::from_sys(sys);
}

// Holds two separate folders: release is what the tool publishes, while out takes its printed text
// and the keys, which would otherwise be listed as release files. GoogleTest builds a new fixture
// for each test, so no test sees another's files.
class PublishTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, and the message shows the path
        // that was tried.
        ASSERT_TRUE(fs::exists(tool())) << tool();
        // Eleven files, of which seven belong in the list. The other four are a.dll.bak, the two
        // .minisig files and music.htm, which is the list itself. Tests that count sections or
        // files rely on these numbers, so a file added here changes them.
        release.write("melvora.exe", "main program");
        release.write("a.dll", "library");
        release.write("Zeta.txt", "upper case sorts before lower");
        release.write("data/歌曲.dat", "songs");
        release.write("data/sub/deep.bin", "deep");
        release.write("old.exe.bak", "a .bak of no listed file is a file like any");
        release.write("a.dll.bak", "backup");
        release.write("a.dll.minisig", "stale signature");
        release.write("data/x.minisig", "stale signature");
        release.write("music.htm", "previous list");
        release.write("other.htm", "a list of another subsystem is a file like any");
    }

    // Puts the program's path in front of the arguments, which is why they are taken by value. The
    // result is compared with the exit code: 0 for success, 1 for a refused or failed run, 2 for a
    // command line the tool cannot take.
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
    // One fixed stamp for every section lets the loop below match each header together with its
    // datetime line.
    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music", "--stamp", "2024-3-5 7:08:09" }), 0) << output();
    const std::string list = release.read("music.htm");
    // The main program comes first, out of order; the rest go by unsigned byte value. Z (5A) sorts
    // before a (61), and data\sub before the GBK name because s is 73 and the GBK name starts with
    // B8. Comparing signed chars would swap those last two.
    const std::vector<std::string> expected = {
        "melvora.exe",
        "Zeta.txt",
        "a.dll",
        "data\\sub\\deep.bin",
        "data\\\xB8\xE8\xC7\xFA.dat", // 歌曲 in GBK
        "old.exe.bak",
        "other.htm",
    };
    EXPECT_EQ(sections(list), expected) << list;
    for (const auto& name : expected)
        EXPECT_NE(list.find("[" + name + "]\r\ndatetime=2024-3-5 7:08:09\r\nsize="), std::string::npos) << name;

    // Each section binds its file by size and hash.
    const auto ini = upd::IniFile::parse(list);
    // Pairs the name in the list, with backslashes and GBK bytes, with the path on disk, with
    // slashes and UTF-8.
    for (const auto& [section, rel] :
        std::vector<std::pair<std::string, std::string>> { { "melvora.exe", "melvora.exe" },
            { "data\\sub\\deep.bin", "data/sub/deep.bin" }, { "data\\" + kGequGbk + ".dat", "data/歌曲.dat" } }) {
        const auto digest = upd::digestFromSection(ini, section);
        // Stops before the optional is dereferenced below.
        ASSERT_TRUE(digest) << section;
        EXPECT_EQ(digest->size, fs::file_size(release.path() / rel)) << section;
        EXPECT_EQ(upd::digest::toHex(digest->blake2b), hashOf(release.path() / rel)) << section;
    }
    EXPECT_EQ(ini.readString("a.dll", "blake2b", ""), hashOf(release.path() / "a.dll"));
    EXPECT_EQ(ini.readString("a.dll", "size", ""), "7");

    // What is not listed is named, and the GBK copies are counted.
    EXPECT_NE(output().find("left out: a.dll.bak (the backup the updater makes of a listed file), a.dll.minisig (a "
                            "signature"),
        std::string::npos)
        << output();
    EXPECT_NE(output().find("data/x.minisig (a signature"), std::string::npos) << output();
    // Only data/歌曲.dat has a name whose GBK bytes differ from its UTF-8 bytes, hence 1.
    EXPECT_NE(output().find("1 of them also under their names' GBK bytes"), std::string::npos) << output();
}

// A plain web server answers the updater's raw GBK request only from a file of that name.
TEST_F(PublishTest, ServesEachFileUnderItsGbkName)
{
    release.write("歌曲/新 folder/x.dat", "x");
    EXPECT_EQ(publish({ release.path().string(), "--subsys", "music" }), 1) << "a space cannot be served";
    // The folder with the space has to go, or the next run would be refused for it as well.
    fs::remove_all(release.path() / "歌曲");
    release.write("歌曲/新/曲.mp3", "nested");

    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music", "--stamp", "2024-1-1" }), 0) << output();
    const std::string xin = "\xD0\xC2", qu = "\xC7\xFA"; // 新, 曲
    struct stat original
    {
    }, served {};
    ASSERT_EQ(::stat((release.path() / "data/歌曲.dat").c_str(), &original), 0);
    ASSERT_EQ(::stat((release.path() / ("data/" + kGequGbk + ".dat")).c_str(), &served), 0);
    // stat follows links, so equal inode numbers mean that both names reach the same file and not
    // a second copy of its bytes.
    EXPECT_EQ(original.st_ino, served.st_ino) << "the served name is a link to the file";
    EXPECT_EQ(release.read(kGequGbk + "/" + xin + "/" + qu + ".mp3"), "nested");
    EXPECT_NE(release.read("music.htm").find("[" + kGequGbk + "\\" + xin + "\\" + qu + ".mp3]\r\n"), std::string::npos);

    // A second run finds its own GBK names and lists nothing twice; the file's new bytes are served.
    release.write("歌曲/新/曲.mp3", "changed");
    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music", "--stamp", "2024-1-2" }), 0) << output();
    EXPECT_EQ(release.read(kGequGbk + "/" + xin + "/" + qu + ".mp3"), "changed");
    // The seven files of the fixture and the new mp3. Listing the two GBK names as files of their
    // own would make ten.
    EXPECT_EQ(sections(release.read("music.htm")).size(), 8u) << release.read("music.htm");
    EXPECT_NE(output().find("2 of them also under their names' GBK bytes"), std::string::npos) << output();
}

// The folder of the last release, reused after a folder was taken out of it: the tool's own GBK
// copies of the files that went go too, and nothing else under a GBK name is served on unnamed.
TEST_F(PublishTest, ReusedFolderDropsTheCopiesOfRemovedFiles)
{
    // Two files share the top folder, so that taking one away leaves the other's GBK copy in use.
    release.write("歌曲/新/曲.mp3", "nested");
    release.write("歌曲/说明.txt", "notes");
    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music", "--stamp", "2024-1-1" }), 0) << output();
    const std::string xin = "\xD0\xC2", qu = "\xC7\xFA"; // 新, 曲
    ASSERT_TRUE(release.exists(kGequGbk + "/" + xin + "/" + qu + ".mp3"));

    // Removes only the UTF-8 side. The GBK copy from the first run is still on disk, and the list
    // of that run still names it.
    fs::remove_all(release.path() / "歌曲" / "新");
    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music", "--stamp", "2024-1-2" }), 0) << output();
    EXPECT_NE(
        output().find("removed the GBK copies of files no longer in the release: 歌曲/新/曲.mp3\n"), std::string::npos)
        << output();
    // The GBK folder of 新 must go once it is empty, while its parent stays for the copy that is
    // still listed.
    EXPECT_FALSE(release.exists(kGequGbk + "/" + xin)) << "the emptied GBK folder stays";
    EXPECT_TRUE(release.exists(kGequGbk + "/\xCB\xB5\xC3\xF7.txt")) << "a copy still listed went"; // 说明
    const auto list = sections(release.read("music.htm"));
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const std::string& n) { return n.starts_with(kGequGbk); }), 1)
        << release.read("music.htm");

    // A file under a GBK name that no list of the tool's names is the publisher's: named, readable.
    release.write(kGequGbk + "/stray.dat", "stray");
    EXPECT_EQ(publish({ release.path().string(), "--subsys", "music", "--stamp", "2024-1-3" }), 1);
    EXPECT_NE(
        output().find("歌曲/stray.dat\" (its name in GBK) is no copy of a file in the release"), std::string::npos)
        << output();
    // The doubled backslashes mean that the output must spell the bytes out as readable text such
    // as \xB8, not contain them raw.
    EXPECT_NE(output().find("rm '" + release.path().string() + "/\\xB8\\xE8\\xC7\\xFA/stray.dat'"), std::string::npos)
        << output();
    // So is a copy whose bytes are not the ones the old list gives.
    fs::remove(release.path() / kGequGbk / "stray.dat");
    // The list of the second run still names this copy, but its bytes no longer match the hash
    // given there. With the original removed as well, the tool must refuse the copy rather than
    // delete it.
    release.write(kGequGbk + "/\xCB\xB5\xC3\xF7.txt", "edited on the server");
    fs::remove(release.path() / "歌曲/说明.txt");
    EXPECT_EQ(publish({ release.path().string(), "--subsys", "music", "--stamp", "2024-1-3" }), 1);
    EXPECT_NE(output().find("歌曲/说明.txt\" (its name in GBK)"), std::string::npos) << output();
}

TEST_F(PublishTest, WarnsWithoutTheMainProgram)
{
    // The first run has the main program and must give only the warning about signing; the second,
    // without it, must give the other warning.
    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music" }), 0) << output();
    EXPECT_EQ(output().find("warning: the release has no"), std::string::npos) << output();
    EXPECT_NE(output().find("warning: the list is not signed: every updater with a PublisherKey in its zerv.ini "
                            "refuses it"),
        std::string::npos)
        << output();
    fs::remove(release.path() / "melvora.exe");
    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music" }), 0) << output();
    EXPECT_NE(output().find("warning: the release has no melvora.exe"), std::string::npos) << output();
}

TEST_F(PublishTest, StampsAreLocalModificationTimes)
{
    // Both times are set by hand to show the two forms of a stamp: a.dll is at midnight exactly
    // and gets the date alone. In the zone these tests run in, a stamp written in UTC would show 7
    // o'clock for melvora.exe instead of 15.
    fs::last_write_time(release.path() / "melvora.exe", localTime(2021, 11, 4, 15, 6, 7));
    fs::last_write_time(release.path() / "a.dll", localTime(2022, 1, 2, 0, 0, 0));
    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music" }), 0) << output();
    const std::string list = release.read("music.htm");
    EXPECT_TRUE(list.starts_with("[melvora.exe]\r\ndatetime=2021-11-4 15:06:07\r\n")) << list;
    EXPECT_NE(list.find("[a.dll]\r\ndatetime=2022-1-2\r\n"), std::string::npos) << list;
}

TEST_F(PublishTest, ReplacesTheListAndKeepsOtherFiles)
{
    release.write("music.htm", "x");
    // The trailing slash checks that the folder may be given either way.
    ASSERT_EQ(publish({ release.path().string() + "/", "--subsys", "music", "--stamp", "2024-1-1" }), 0) << output();
    EXPECT_TRUE(release.read("music.htm").starts_with("[melvora.exe]\r\ndatetime=2024-1-1\r\n"));
    EXPECT_EQ(release.read("a.dll.minisig"), "stale signature");
    std::size_t files = 0;
    // Folders add nothing, as is_regular_file() is false for them.
    for (const auto& e : fs::recursive_directory_iterator(release.path()))
        files += e.is_regular_file();
    // The eleven files of the fixture and one GBK name; the list replaces the old music.htm and so
    // adds none.
    EXPECT_EQ(files, 12u) << "a temporary file was left behind"; // with data/歌曲.dat's GBK name
}

// Adds a key pair made for each test. The secret key lies in out, away from the files being
// published.
class SignedPublishTest : public PublishTest
{
protected:
    void SetUp() override
    {
        PublishTest::SetUp();
        // Skipping inside SetUp skips the test body too.
        if (!testrun::onPath("minisign"))
            GTEST_SKIP() << "minisign is not installed";
        const auto pub = (out.path() / "k.pub").string();
        // With -W the secret key has no password, so neither this command nor the later signing
        // stops to ask for one.
        ASSERT_EQ(testrun::run({ "minisign", "-G", "-W", "-f", "-p", pub, "-s", sec }), 0);
        const std::string pubText = out.read("k.pub");
        // The first line of a minisign public key file is a comment and the key is on the second.
        // It is 42 bytes, which base64 turns into 56 characters.
        const auto k = upd::minisign::parsePublicKey(pubText.substr(pubText.find('\n') + 1, 56));
        ASSERT_TRUE(k);
        key = *k;
    }

    // The base class is constructed first, so out already exists when this initializer uses it.
    std::string sec = (out.path() / "k.key").string();
    upd::minisign::PublicKey key;
};

TEST_F(SignedPublishTest, SignsTheListWithItsNameAndSignedTime)
{
    ASSERT_EQ(
        publish({ release.path().string(), "--subsys", "music", "--sign", sec, "--signed-time", "1700000000" }), 0)
        << output();
    const std::string list = release.read("music.htm");
    std::string why;
    // The name is passed in because the signature's trusted comment carries it, as checked below.
    const auto verified = upd::signedlist::verify(key, list, release.read("music.htm.minisig"), "music.htm", &why);
    ASSERT_TRUE(verified) << why;
    EXPECT_EQ(verified->signedTime, 1700000000);
    EXPECT_EQ(upd::minisign::parseSignature(release.read("music.htm.minisig"))->trustedComment,
        "timestamp:1700000000\tfile:music.htm");
    EXPECT_NE(output().find("signed at 1700000000"), std::string::npos) << output();
    // The list is all that is signed: it binds every file.
    EXPECT_FALSE(release.exists("melvora.exe.minisig"));
    EXPECT_FALSE(release.exists("data/sub/deep.bin.minisig"));
    // Neither the stale signatures nor the backups are listed or signed.
    EXPECT_FALSE(release.exists("a.dll.minisig.minisig"));
    EXPECT_FALSE(release.exists("old.exe.bak.minisig"));

    // A second run lists the same files: the new signatures stay out of the list.
    ASSERT_EQ(
        publish({ release.path().string(), "--subsys", "music", "--sign", sec, "--signed-time", "1700000000" }), 0)
        << output();
    // The bytes can be equal although no stamp was given, because the stamps come from
    // modification times and no listed file was touched.
    EXPECT_EQ(release.read("music.htm"), list);

    // The default signed time is now.
    const auto before = std::time(nullptr);
    // Taking the time before the run gives a lower bound that holds however long signing takes.
    // The list of the first run is verified against the new signature, so this also needs the run
    // to have written the same list.
    ASSERT_EQ(publish({ release.path().string(), "--subsys", "music", "--sign", sec }), 0) << output();
    const auto now = upd::signedlist::verify(key, list, release.read("music.htm.minisig"), "music.htm");
    ASSERT_TRUE(now);
    EXPECT_GE(now->signedTime, before);
}

// Users who installed a release refuse a list signed earlier, and take one whose melvora.exe is
// stamped no later for the release they have. The tool knows the releases before this one from
// the list in the folder, from the record beside the key, and from --previous.
TEST_F(SignedPublishTest, NeverGoesBackBehindAnEarlierRelease)
{
    // Signs with an explicit stamp and time, so that each call decides both values the tool
    // compares with earlier releases. Further options go in extra.
    const auto sign = [&](const fs::path& dir, const std::string& stamp, const std::string& time,
                          std::vector<std::string> extra = {}) {
        std::vector<std::string> args { dir.string(), "--subsys", "music", "--sign", sec, "--stamp", stamp,
            "--signed-time", time };
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(args);
    };
    ASSERT_EQ(sign(release.path(), "2024-2-1", "2000"), 0) << output();
    // The same list signed again at the same time goes back behind nothing.
    ASSERT_EQ(sign(release.path(), "2024-2-1", "2000"), 0) << output();
    // The tool keeps its record beside the secret key, under the key's file name with .releases
    // added.
    const std::string record = out.read("k.key.releases");
    EXPECT_NE(record.find("list=music.htm\tsigned=2000\tstamp=2024-2-1\thash="), std::string::npos) << record;
    EXPECT_NE(record.find("\tfolder=" + fs::canonical(release.path()).string() + "\n"), std::string::npos) << record;
    const std::string list = release.read("music.htm"), signature = release.read("music.htm.minisig");

    // The next release, from the same folder and from a new one that holds only its files.
    release.write("a.dll", "changed");
    TempDir fresh;
    fs::copy(release.path(), fresh.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Without the list and its signature, only the record beside the key can tell the tool about
    // the last release when it runs on this folder.
    fs::remove(fresh.path() / "music.htm");
    fs::remove(fresh.path() / "music.htm.minisig");

    struct Case
    {
        const char* what;
        const char* stamp;
        const char* time;
        const char* allow;
        const char* message;
    };
    // Each row breaks one rule and keeps the others, measured against stamp 2024-2-1 and time
    // 2000. The first is a second too early but has a newer stamp; the next two are signed later,
    // with a stamp that is equal or one second older. The last gives milliseconds where seconds
    // are expected, which lands far in the future.
    const std::vector<Case> cases = {
        { "signed earlier", "2024-3-1", "1999", "--allow-older-signed-time",
            "was signed later than this one (1999 (1970-01-01 00:33:19 UTC)): every user who installed it would "
            "refuse this list as a rollback" },
        { "the same stamp", "2024-2-1", "2001", "--allow-stamp-not-newer",
            "melvora.exe is stamped 2024-2-1 here, not later than in the last release" },
        { "an earlier stamp", "2024-1-31 23:59:59", "2001", "--allow-stamp-not-newer", "\"程序已最新\"" },
        { "milliseconds", "2024-9-1", "1800001000000", "--allow-future-signed-time",
            "1800001000000 (not a date) is more than a day ahead of this machine's clock" },
    };
    // In release both the old list and the record know the last release; in fresh only the record
    // does.
    for (const auto& dir : { release.path(), fresh.path() }) {
        for (const auto& c : cases) {
            EXPECT_EQ(sign(dir, c.stamp, c.time), 1) << c.what << " in " << dir;
            EXPECT_NE(output().find(c.message), std::string::npos) << c.what << ": " << output();
        }
    }
    EXPECT_EQ(sign(fresh.path(), "2024-3-1", "1999"), 1);
    EXPECT_NE(output().find("the last release signed, music.htm (from " + fs::canonical(release.path()).string()
                  + ", by k.key.releases, melvora.exe 2024-2-1, signed 2000 (1970-01-01 00:33:20 UTC))"),
        std::string::npos)
        << "the refusal names the last release: " << output();
    // A refused run must leave the list, the signature and the record as they were.
    EXPECT_EQ(release.read("music.htm"), list);
    EXPECT_EQ(release.read("music.htm.minisig"), signature);
    EXPECT_FALSE(fresh.exists("music.htm"));
    EXPECT_EQ(out.read("k.key.releases"), record) << "a refused list was recorded";

    // On a machine without the record, --previous names the live release: a folder, here.
    fs::rename(out.path() / "k.key.releases", out.path() / "elsewhere.releases");
    // The stamp that was refused above passes now, as neither a list nor a record is left to
    // compare with.
    EXPECT_EQ(sign(fresh.path(), "2024-2-1", "2001"), 0) << "without a record nothing is known: " << output();
    fs::remove(fresh.path() / "music.htm");
    fs::remove(fresh.path() / "music.htm.minisig");
    // The run just made wrote a list, a signature and a record of its own. All three go, so that
    // --previous is the only source for the next check.
    fs::remove(out.path() / "k.key.releases");
    EXPECT_EQ(sign(fresh.path(), "2024-2-1", "2001", { "--previous", release.str() }), 1);
    EXPECT_NE(output().find("not later than in the last release, music.htm (in " + release.str()), std::string::npos)
        << output();
    EXPECT_EQ(sign(fresh.path(), "2024-2-1", "2001", { "--previous", fresh.str() }), 1) << "no list there";
    EXPECT_NE(output().find("for the first release leave out --previous"), std::string::npos) << output();

    // Each override lets its own case through, and says what it did only by its name.
    for (const auto& c : cases) {
        ASSERT_EQ(sign(release.path(), c.stamp, c.time, { c.allow }), 0) << c.what << ": " << output();
        // Signs the starting release again after each case, so that the next one is also compared
        // with 2024-2-1 and 2000. Going back needs both overrides, because the case may have moved
        // the time or the stamp forward.
        ASSERT_EQ(
            sign(release.path(), "2024-2-1", "2000", { "--allow-older-signed-time", "--allow-stamp-not-newer" }), 0);
    }
    // A record this tool did not write is not passed over.
    out.write("k.key.releases", "list=music.htm\tsigned=soon\n");
    EXPECT_EQ(sign(release.path(), "2024-5-1", "3000"), 1);
    EXPECT_NE(output().find("k.key.releases\", line 1: not a line this tool wrote"), std::string::npos) << output();
}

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
    // The rows run one after the other on the same folder without any tidying between them, and
    // the checks after the loop cover what all of them left behind.
    const std::vector<Case> cases = {
        { "no arguments", {}, 2, "no folder" },
        { "no subsystem", { dir }, 2, "--subsys" },
        { "subsystem without value", { dir, "--subsys" }, 2, "needs a value" },
        { "subsystem with a folder", { dir, "--subsys", "../music" }, 2, "plain name" },
        { "subsystem with .htm", { dir, "--subsys", "music.HTM" }, 2, "without \".htm\"" },
        { "help", { dir, "--help" }, 0, "usage: update-publish DIR" },
        { "version", { "--version" }, 0, "update-publish 1." },
        { "check without a key", { "check", "http://127.0.0.1:1/music/" }, 2, "--key PUB is required" },
        { "unknown option", { dir, "--subsys", "music", "--force" }, 2, "unknown option" },
        { "two folders", { dir, dir, "--subsys", "music" }, 2, "one folder" },
        { "bad stamp", { dir, "--subsys", "music", "--stamp", "yesterday" }, 2, "time stamp" },
        { "bad signed time", { dir, "--subsys", "music", "--signed-time", "-1" }, 2, "seconds since 1970" },
        { "subsystem with a space", { dir, "--subsys", "my music" }, 1, "cannot go in a request" },
        { "missing folder", { dir + "/absent", "--subsys", "music" }, 1, "not a folder" },
        { "signing fails", { dir, "--subsys", "music", "--sign", dir + "/absent.key" }, 1, "minisign" },
    };
    // The empty braces make the end iterator. Only names are collected, not contents, so the old
    // list is checked separately below.
    const auto before = std::set<fs::path>(fs::recursive_directory_iterator(release.path()), {});
    for (const auto& c : cases) {
        EXPECT_EQ(publish(c.args), c.exit) << c.what << ": " << output();
        EXPECT_NE(output().find(c.message), std::string::npos) << c.what << ": " << output();
    }
    EXPECT_EQ(release.read("music.htm"), "previous list") << "a failed run replaced the list";
    EXPECT_FALSE(release.exists("music.htm.minisig"));
    // Nothing is left of the failed runs but the GBK name the signing run served the file under.
    auto after = std::set<fs::path>(fs::recursive_directory_iterator(release.path()), {});
    // Erasing a path that is not in the set does nothing, so the test allows the GBK name without
    // requiring it.
    after.erase(release.path() / ("data/" + kGequGbk + ".dat"));
    EXPECT_EQ(after, before);
}

TEST_F(PublishTest, NamesTheListCannotCarry)
{
    struct Case
    {
        const char* what;
        const char* file;
        const char* message;
    };
    // Several characters share one message, so the rows from space to DEL look for the same text.
    // The last row needs a file system that tells A.DLL from a.dll; elsewhere it would overwrite
    // the file instead of adding a second one.
    const std::vector<Case> cases = {
        { "no GBK form", "data/\xF0\x9F\x8E\xB5.txt", "GBK" },
        { "not UTF-8", "bad\xFF.txt", "GBK" },
        { "backslash", "a\\b.txt", "backslash" },
        { "line break", "two\nlines.txt", "control" },
        { "space", "my file.txt", "a space" },
        { "percent", "100%.txt", "a space" },
        { "question mark", "why?.txt", "a space" },
        { "hash", "#1.txt", "a space" },
        { "DEL", "a\x7F.txt", "a space" },
        { "the record's place", "update.ini", "refuses this name" },
        { "the list copy's place", "update/temp_update.ini", "refuses this name" },
        { "an updater's temporary", "data/.a.dll.~upd.0123456789abcdef.0", "temporary" },
        { "same name in another case", "A.DLL", "letter case" },
    };
    for (const auto& c : cases) {
        const auto file = release.write(c.file, "x");
        EXPECT_EQ(publish({ release.path().string(), "--subsys", "music" }), 1) << c.what;
        EXPECT_NE(output().find(c.message), std::string::npos) << c.what << ": " << output();
        EXPECT_EQ(release.read("music.htm"), "previous list") << c.what;
        // Only one bad name may be in the folder at a time, or a later row could fail with an
        // earlier row's message.
        fs::remove(file);
    }
}

} // namespace

// A zone away from UTC, so that a stamp written in UTC shows; the tool inherits it.
class ZoneAwayFromUtc : public testing::Environment
{
    void SetUp() override
    {
        // In a POSIX zone string the sign counts westward, so CST-8 is eight hours ahead of UTC:
        // 15:06:07 local is 07:06:07 UTC. The string holds no daylight saving rule, so the offset
        // is the same all year.
        setenv("TZ", "CST-8", 1);
        // Makes mktime in this process use the new zone; the child process reads it from the
        // environment.
        tzset();
    }
};
// Initializing this variable registers the environment before main starts, and GoogleTest then
// runs its SetUp ahead of the first test. GoogleTest owns the object and deletes it, so nothing
// here may.
[[maybe_unused]] const auto* const zoneAwayFromUtc = testing::AddGlobalTestEnvironment(new ZoneAwayFromUtc);
