/*
 * Checks that a file is replaced whole or not touched at all, whether its new bytes come from
 * memory (write) or from another file (copy). The fixture gives each test a fresh folder, and the
 * case tables run inside it one after another, so a case first puts back the files the one before
 * it changed. After an operation the tests read the bytes, the permission bits and the complete
 * set of names in the folder; that last check is what shows a temporary left behind. Failures are
 * provoked with missing paths, folders in place of files and a file-size limit, and must leave the
 * earlier state readable.
 */
#include "NativeFile.h"
#include "PathText.h"
#include "SafeFile.h"
#include "TreeBytes.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"
#include "support/TestPlatform.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace safefile = upd::safefile;

namespace {

// The permission bits of `p`, where files keep them. Where they do not (Windows), `expected`:
// the cases check the bytes and the names there just the same.
unsigned modeOf(const fs::path& p, unsigned expected)
{
    if (!testplatform::cannotKeepModes().empty())
        return expected;
    std::error_code ec;
    // The error_code form reports a failure instead of throwing. The bits it then gives are the
    // "unknown" value, which the mask below would turn into 07777, so the expectation on `ec` is
    // what tells a failed lookup from a real mode.
    const auto st = fs::status(p, ec);
    EXPECT_FALSE(ec) << p;
    // 07777 keeps the nine read, write and execute bits plus setuid, setgid and sticky, so an
    // unexpected special bit shows up as a difference too.
    return unsigned(st.permissions()) & 07777;
}

// Names of the direct entries, folders included and without descending into them. A set makes the
// comparison independent of the order in which the system lists a folder, and one extra name is
// enough to make it unequal.
std::set<std::string> namesIn(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(upd::textOf(e.path().filename()));
    return names;
}

class SafeFileTest : public ::testing::Test
{
protected:
    fs::path file(const std::string& name, std::string_view bytes, unsigned mode)
    {
        const auto p = dir.write(name, bytes);
        // The mode is set after the file is written, so the process's umask has no say in the
        // starting bits a case relies on.
        fs::permissions(p, fs::perms(mode));
        return p;
    }

    TempDir dir;
};

TEST_F(SafeFileTest, WriteCreatesOrReplaces)
{
    struct Case
    {
        const char* label;
        bool existing;
        unsigned oldMode;
        std::string bytes;
        unsigned expectedMode;
    };
    // An existing file keeps its own bits when its bytes are replaced: 0600 stays 0600 and 0755
    // stays 0755. The empty strings check that writing nothing still creates the file, or empties
    // the old one, and counts as success.
    const std::vector<Case> cases = {
        { "new file", false, 0, "new", 0644 },
        { "new empty file", false, 0, "", 0644 },
        { "keeps private bits", true, 0600, "replaced", 0600 },
        { "keeps executable bits", true, 0755, pattern(300000), 0755 },
        { "replaced by nothing", true, 0640, "", 0640 },
    };
    for (const Case& c : cases) {
        const fs::path target = dir.path() / "target.ini";
        // The cases share one folder, so the target of the case before must go first; otherwise a
        // "new file" case would really be a replacement. Removing a file that is not there is no
        // error.
        fs::remove(target);
        if (c.existing)
            file("target.ini", "old content", c.oldMode);
        ASSERT_TRUE(safefile::write(target, c.bytes)) << c.label;
        EXPECT_EQ(dir.read("target.ini"), c.bytes) << c.label;
        EXPECT_EQ(modeOf(target, c.expectedMode), c.expectedMode) << c.label;
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string> { "target.ini" }) << c.label << ": temp file left";
    }
}

TEST_F(SafeFileTest, CopyCreatesOrReplaces)
{
    struct Case
    {
        const char* label;
        unsigned sourceMode;
        bool existing;
        unsigned oldMode;
        std::string bytes;
        unsigned expectedMode;
    };
    // The source's bits count only when the target is new: 0755 is taken over by a new file, while
    // an existing 0750 target copied from a 0644 source stays 0750. 200001 is odd, so no buffer of
    // an even size divides it and the copy ends with a partly filled one.
    const std::vector<Case> cases = {
        { "new file takes the source bits", 0755, false, 0, "program", 0755 },
        { "new private file", 0600, false, 0, "secret", 0600 },
        { "existing target keeps its bits", 0644, true, 0750, "program", 0750 },
        { "larger than one buffer", 0644, true, 0644, pattern(200001), 0644 },
        { "empty source", 0644, true, 0644, "", 0644 },
    };
    for (const Case& c : cases) {
        const fs::path target = dir.path() / "melvora.exe";
        fs::remove(target);
        const auto source = file("source", c.bytes, c.sourceMode);
        if (c.existing)
            file("melvora.exe", "old program", c.oldMode);
        ASSERT_TRUE(safefile::copy(source, target)) << c.label;
        EXPECT_EQ(dir.read("melvora.exe"), c.bytes) << c.label;
        EXPECT_EQ(modeOf(target, c.expectedMode), c.expectedMode) << c.label;
        // The source must come through untouched, since a copy that moved or shortened it would
        // still pass the checks on the target.
        EXPECT_EQ(dir.read("source"), c.bytes) << c.label;
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string> { "melvora.exe", "source" })) << c.label;
    }
}

// Where the kernel cannot copy between two file systems the bytes are copied by hand.
TEST_F(SafeFileTest, CopiesAcrossFileSystems)
{
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no second file system here";
    const std::string bytes = pattern(300007);
    // The folder is shared with the rest of the machine, so a random suffix keeps two runs of the
    // tests at the same time off each other's file.
    const fs::path source = fs::path("/dev/shm") / ("safe_file_test." + std::to_string(std::random_device()()));
    {
        // The stream is a temporary: it is destroyed at the end of this statement, which flushes
        // and closes the file before the copy opens it.
        std::ofstream(source, std::ios::binary) << bytes;
    }
    // The result is kept and the source removed before anything is asserted. A failing ASSERT
    // returns from the test at once and would leave the file behind in /dev/shm, which no TempDir
    // cleans up.
    const bool copied = safefile::copy(source, dir.path() / "copy");
    fs::remove(source);
    ASSERT_TRUE(copied);
    EXPECT_EQ(dir.read("copy"), bytes);
}

// The methods a file system refused are not tried again; whatever is left to try, and whether the
// size is told or not, the copy is whole, on one file system or across two.
TEST_F(SafeFileTest, CopiesWholeWithWhatTheFileSystemLeaves)
{
    struct Case
    {
        const char* label;
        bool clone, inKernel, sizeTold;
    };
    const std::vector<Case> cases = {
        { "every method", true, true, true },
        { "every method, size untold", true, true, false },
        { "no clone", false, true, true },
        { "by hand", false, false, true },
        { "by hand, size untold", false, false, false },
    };
    // The first source folder is the target's own, so it is on the same file system; /dev/shm
    // joins where it exists. With both, the loops make 2 folders x 3 sizes x 5 cases = 30 copies.
    std::vector<fs::path> sourceDirs { dir.path() };
    if (fs::is_directory("/dev/shm"))
        sourceDirs.push_back("/dev/shm");
    const std::string tag = std::to_string(std::random_device()());
    for (const auto& sourceDir : sourceDirs) {
        for (const std::string& bytes : { std::string(), std::string("x"), pattern(300007) }) {
            const fs::path source = sourceDir / ("copy_source." + tag);
            {
                std::ofstream(source, std::ios::binary) << bytes;
            }
            for (const Case& c : cases) {
                const std::string label = std::string(c.label) + ", " + std::to_string(bytes.size()) + " bytes from "
                    + upd::textOf(sourceDir);
                const upd::native::PathFile from = upd::native::openForReading(source);
                // The target folder is held as a descriptor: the temporary is created in it and
                // later renamed by the bare name "copy", not by a full path.
                const upd::UniqueFd folder = upd::native::openFolderPath(dir.path());
                ASSERT_TRUE(from.fd && folder) << label;
                safefile::TempFile to;
                to.create(folder.get(), "copy");
                // Made anew for each case, because copyContents may change it: a method that was
                // refused is switched off in it, and a later case must not inherit that.
                safefile::CopyMethods methods { c.clone, c.inKernel };
                std::uint64_t heard = 0;
                // The progress callback keeps just the last number it was given, so comparing it
                // with the size below shows that the count is a running total which ends at the
                // whole.
                const bool copied = safefile::copyContents(
                    from.fd.get(), to.fd(), [&](std::uint64_t n) { heard = n; }, methods,
                    c.sizeTold ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt);
                ASSERT_TRUE(copied) << label;
                // On bools, <= reads "not switched on": true may become false, but a method the
                // caller ruled out must still be ruled out afterwards.
                EXPECT_TRUE(methods.clone <= c.clone && methods.inKernel <= c.inKernel) << label;
                // The bytes are in the temporary until the rename, so reading "copy" makes sense
                // only after these two steps. From the second case on, "copy" already exists and
                // the rename replaces it.
                to.close();
                to.renameOver("copy");
                EXPECT_EQ(dir.read("copy"), bytes) << label;
                // An empty copy may finish without reporting any progress, so nothing is asked of
                // the count there.
                if (!bytes.empty()) {
                    EXPECT_EQ(heard, bytes.size()) << label;
                }
            }
            fs::remove(source);
        }
    }
}

// The failing actions run one after another on the same files, and the complete state is checked
// after each, so the label names the action that did damage. The folder is not empty, which lets
// the test see both that its content survives and that no temporary was dropped inside it.
TEST_F(SafeFileTest, FailureLeavesTargetAsItWas)
{
    const auto old = file("melvora.exe", "old program", 0751);
    const auto source = file("source", "new program", 0644);
    fs::create_directory(dir.path() / "folder");
    const auto folder = dir.path() / "folder";
    dir.write("folder/inside", "x");

    struct Case
    {
        const char* label;
        std::function<bool()> action;
    };
    const std::vector<Case> cases = {
        { "copy from a missing source", [&] { return safefile::copy(dir.path() / "missing", old); } },
        { "copy from a folder", [&] { return safefile::copy(folder, old); } },
        { "copy over a folder", [&] { return safefile::copy(source, folder); } },
        { "write over a folder", [&] { return safefile::write(folder, "x"); } },
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.action()) << c.label;
        EXPECT_EQ(dir.read("melvora.exe"), "old program") << c.label;
        EXPECT_EQ(modeOf(old, 0751), 0751u) << c.label;
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string> { "melvora.exe", "source", "folder" })) << c.label;
        EXPECT_EQ(namesIn(folder), std::set<std::string> { "inside" }) << c.label;
    }
}

// The three failures are a missing source and, for each operation, a missing target folder. The
// final set of names also shows that "no-folder" was not made on the way.
TEST_F(SafeFileTest, NothingCreatedOnFailure)
{
    const auto source = file("source", "bytes", 0644);
    EXPECT_FALSE(safefile::copy(dir.path() / "missing", dir.path() / "new"));
    EXPECT_FALSE(safefile::copy(source, dir.path() / "no-folder" / "new"));
    EXPECT_FALSE(safefile::write(dir.path() / "no-folder" / "new", "bytes"));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string> { "source" });
}

// A write cut short by the file-size limit (SIGXFSZ ignored, so write() fails with EFBIG)
// must leave the old file whole.
TEST_F(SafeFileTest, FileSizeLimitLeavesOldFileWhole)
{
    if (!FileSizeLimit::supported())
        GTEST_SKIP() << "this system has no file-size limit to cut a write short";
    // 100000 bytes are far above the limit of 4096 set below, so either action gets part of the
    // way and then fails, instead of failing before its first byte.
    const std::string big = pattern(100000);
    const auto source = file("source", big, 0644);
    const fs::path target = dir.path() / "update.ini";
    struct Case
    {
        const char* label;
        std::function<bool()> action;
    };
    const std::vector<Case> cases = {
        { "write", [&] { return safefile::write(target, big); } },
        { "copy", [&] { return safefile::copy(source, target); } },
    };
    for (const Case& c : cases) {
        // The old content is put back while no limit is in force, so each case starts from the
        // same small file.
        file("update.ini", "[melvora.exe]\r\ndatetime=2006-3-14\r\n", 0644);
        bool done;
        {
            // The braces end the limit with the action. The checks after them, and whatever the
            // test program writes to report them, run without it.
            const FileSizeLimit limit(4096);
            done = c.action();
        }
        EXPECT_FALSE(done) << c.label << ": reported success";
        EXPECT_EQ(dir.read("update.ini"), "[melvora.exe]\r\ndatetime=2006-3-14\r\n") << c.label;
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string> { "update.ini", "source" })) << c.label;
    }
}

TEST_F(SafeFileTest, LongTargetNames)
{
    // A temporary whose name was this one plus a suffix would be over 255 characters and could not
    // be created, so success here means the temporary's name does not grow with the target's. The
    // second write takes the replacing path with the same name.
    const std::string name(255, 'n'); // the longest name a folder can hold
    ASSERT_TRUE(safefile::write(dir.path() / name, "bytes"));
    EXPECT_EQ(dir.read(name), "bytes");
    ASSERT_TRUE(safefile::write(dir.path() / name, "again"));
    EXPECT_EQ(dir.read(name), "again");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string> { name });
}

// The temporary has to share the target's folder because a rename replaces a file in one step only
// within a file system. The test never makes the folder, so a name must be given without it. A
// repeated name makes insert() report false in `second`.
TEST(TempBesideTest, InTheTargetFolderAndUnique)
{
    const fs::path target = "/opt/melvora/update/update.ini";
    std::set<fs::path> seen;
    for (int i = 0; i < 100; ++i) {
        const fs::path t = safefile::tempBeside(target);
        EXPECT_EQ(t.parent_path(), target.parent_path());
        EXPECT_NE(t, target);
        EXPECT_TRUE(seen.insert(t).second) << t;
    }
}

} // namespace
