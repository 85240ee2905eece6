// The Windows forms of the file layer: what they must keep from the POSIX forms, and the faults
// a Windows port makes easily (offset reads that move the writer's position, folder identity from
// st_ino, replacing a running program, reparse points below the program folder).
#include "AppPath.h"
#include "FileDigest.h"
#include "InstallFiles.h"
#include "NativeFile.h"
#include "PathText.h"
#include "ProgramStart.h"
#include "ProgramTree.h"
#include "SafeFile.h"
#include "support/TempDir.h"
#include "update/core/TreeBytes.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <windows.h>
#include <winioctl.h>

namespace fs = std::filesystem;
using upd::FileFault;
using upd::InstallItem;
using upd::ProgramTree;
using upd::UniqueFd;

namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with expected bytes fails instead of throwing.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders first, so tests can name nested files directly. The stream is a
// temporary and closes at the end of its statement, so no handle from here is left to block a
// later rename or delete.
void writeFile(const fs::path& p, const std::string& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// Lists one level only, files and folders alike, and throws when the folder is missing. Tests
// compare the whole set, so a stray file shows up as well as a missing one.
std::set<std::string> namesIn(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(upd::textOf(e.path().filename()));
    return out;
}

// Goes by the form of the name alone, through isTempName, so it reports temporaries of any run and
// not just those of this process.
std::set<std::string> tempsIn(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& name : namesIn(dir))
        if (upd::safefile::isTempName(name))
            out.insert(name);
    return out;
}

// Follows links, since it does not ask for the reparse point itself. When the open fails the test
// is marked as failed and the caller gets a zeroed structure.
BY_HANDLE_FILE_INFORMATION infoOf(const fs::path& p)
{
    BY_HANDLE_FILE_INFORMATION info {};
    // Access 0 asks for metadata only, and full sharing keeps this handle out of the way of
    // others. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
    const UniqueFd h(CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    EXPECT_TRUE(h) << upd::textOf(p);
    if (h)
        GetFileInformationByHandle(h.get(), &info);
    return info;
}

// Two names on one volume with the same index are the same file, which is how the tests tell a
// hard link from a copy.
std::uint64_t indexOf(const fs::path& p)
{
    const auto info = infoOf(p);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 2 give 0x100000002.
    return (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

bool isReparsePoint(const fs::path& p)
{
    // GetFileAttributesW reports on the link itself, not on its target. INVALID_FILE_ATTRIBUTES
    // has every bit set and would pass the mask test, so it is ruled out first.
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The same as the shell's own command: "cmd /c mklink /J link target". Empty, or why not.
std::string mklinkJunction(const fs::path& link, const fs::path& target)
{
    // mklink is built into cmd.exe and is no program of its own. The string is not const because
    // CreateProcessW may write into its command line buffer.
    std::wstring command
        = L"cmd.exe /c mklink /J \"" + fs::absolute(link).wstring() + L"\" \"" + fs::absolute(target).wstring() + L"\"";
    STARTUPINFOW si {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi {};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return "cmd cannot be started (error " + std::to_string(GetLastError()) + ")";
    // Both handles get an owner at once, so the returns below close them.
    const UniqueFd process(pi.hProcess), thread(pi.hThread);
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    // The folder's own attribute decides, not the exit code, which only goes into the message. A
    // command still running after the 30 seconds also ends up here if it has made no junction.
    if (!isReparsePoint(link))
        return "mklink /J exits with " + std::to_string(code) + " and makes no junction";
    return {};
}

// A junction from `link` to `target`, as any user can make one: through FSCTL_SET_REPARSE_POINT,
// else mklink /J. Empty, or why the system can do neither.
std::string makeJunction(const fs::path& link, const fs::path& target);

// Makes an empty folder and turns it into a mount point by writing the reparse data by hand. On
// failure after the first step the plain folder stays behind, and makeJunction removes it before
// trying the other way.
std::string setMountPoint(const fs::path& link, const fs::path& target)
{
    if (!CreateDirectoryW(link.c_str(), nullptr))
        return "CreateDirectoryW failed";
    // FILE_FLAG_OPEN_REPARSE_POINT opens the folder itself rather than what it leads to, and the
    // control call below needs write access to it.
    const UniqueFd h(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h)
        return "the new folder cannot be opened as a reparse point";
    const std::wstring sub = L"\\??\\" + fs::absolute(target).wstring();
    const std::wstring print = fs::absolute(target).wstring();
    // Counts both names with their closing zeros. For the target C:\out the names have 10 and 6
    // characters, so this is (10 + 1 + 6 + 1) * 2 = 36 bytes.
    const std::size_t pathBytes = (sub.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    // Eight bytes of header (tag, data length, reserved), eight for the four offset and length
    // fields, then the names: 52 bytes in the C:\out example. The vector starts zeroed, which
    // fills the reserved field.
    std::vector<unsigned char> buffer(8 + 8 + pathBytes);
    // Writes a 16-bit field with its low byte first, as the reparse structure expects. The value
    // must stay below 65536.
    auto put16 = [&](std::size_t at, std::size_t v) {
        buffer[at] = static_cast<unsigned char>(v & 0xFF);
        buffer[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    // The data length leaves out the eight header bytes, so for C:\out it is 8 + 36 = 44 while the
    // buffer holds 52.
    put16(4, 8 + pathBytes); // data length
    put16(8, 0); // substitute name offset
    // Name lengths are in bytes and leave out the closing zero, but the print name's offset has to
    // step over it: 20, then offset 22, then length 12 in the C:\out example.
    put16(10, sub.size() * sizeof(wchar_t));
    put16(12, (sub.size() + 1) * sizeof(wchar_t)); // print name offset
    put16(14, print.size() * sizeof(wchar_t));
    // The offsets above count from the start of the name area, byte 16 of the buffer, so both
    // copies add 16. Each copy takes the closing zero along.
    std::memcpy(buffer.data() + 16, sub.c_str(), (sub.size() + 1) * sizeof(wchar_t));
    std::memcpy(
        buffer.data() + 16 + (sub.size() + 1) * sizeof(wchar_t), print.c_str(), (print.size() + 1) * sizeof(wchar_t));
    DWORD got = 0;
    if (!DeviceIoControl(
            h.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr, 0, &got, nullptr))
        return "FSCTL_SET_REPARSE_POINT fails with error " + std::to_string(GetLastError());
    // The system may take the call and make nothing: only a reparse point counts.
    if (!isReparsePoint(link))
        return "FSCTL_SET_REPARSE_POINT succeeds and leaves a plain folder";
    return {};
}

std::string makeJunction(const fs::path& link, const fs::path& target)
{
    // The direct call comes first because it needs no other process; the shell is only the second
    // choice.
    const std::string byIoctl = setMountPoint(link, target);
    if (byIoctl.empty())
        return {};
    std::error_code ec;
    // mklink refuses a name that already exists, so the folder has to go first. The error is
    // ignored because there may be nothing to remove, and the shell's result decides anyway.
    fs::remove(link, ec); // the plain folder left behind
    const std::string byShell = mklinkJunction(link, target);
    if (byShell.empty())
        return {};
    // Both reasons are returned, so the skip message tells why each way failed.
    return byIoctl + "; " + byShell;
}

constexpr const char* kNoJunctions = "this system cannot make junctions (wine 8 cannot); the refusal of "
                                     "reparse points below the program folder needs a real Windows runner: ";

// The test framework builds a new fixture for each test, so no test sees the files of another.
// `app` plays the program folder; `outside` is a place beyond it, for copy sources and junction
// targets.
class WindowsFileLayer : public ::testing::Test
{
protected:
    // Tests that compare the full listing of the program folder count on "update" being there.
    void SetUp() override { fs::create_directories(app.path() / "update"); }

    // Puts the bytes where a finished download would lie, under update/, and returns the item that
    // lists them. With `listed` given, the digest is taken from that text instead, so the file on
    // disk no longer matches its entry.
    InstallItem fetched(const std::string& name, const std::string& bytes, std::optional<std::string> listed = {})
    {
        writeFile(app.path() / "update" / upd::pathOf(name), bytes);
        return { name, digestOf(listed.value_or(bytes)), true };
    }

    // The tree lives just for this call and gives up the update folder on return, so a test can
    // open its own tree afterwards.
    std::vector<upd::InstallOutcome> install(const std::vector<InstallItem>& items)
    {
        const ProgramTree tree(app.path());
        return upd::installFiles(tree, items);
    }

    TempDir app, outside;
};

TEST_F(WindowsFileLayer, SafeWriteAndCopyReplaceWholeAndLeaveNoTemporaries)
{
    const fs::path target = app.path() / upd::pathOf("程序.ini");
    ASSERT_TRUE(upd::safefile::write(target, "first"));
    // The second write meets an existing file, so this covers replacing as well as creating.
    ASSERT_TRUE(upd::safefile::write(target, "second, longer"));
    EXPECT_EQ(readFile(target), "second, longer");

    writeFile(outside.path() / "source.dat", pattern(300000));
    ASSERT_TRUE(upd::safefile::copy(outside.path() / "source.dat", target));
    EXPECT_EQ(readFile(target), pattern(300000));
    EXPECT_FALSE(upd::safefile::copy(outside.path(), app.path() / "folder-copy")) << "a folder is no file to copy";
    // The parent folder does not exist, and write is expected to fail rather than make it.
    EXPECT_FALSE(upd::safefile::write(app.path() / "missing" / "x", "x"));
    // An exact set: it rules out leftover temporaries and also any trace of the two failed calls,
    // such as "folder-copy" or "missing".
    EXPECT_EQ(namesIn(app.path()), (std::set<std::string> { "update", "程序.ini" }));
}

TEST_F(WindowsFileLayer, TempFileIsRemovedUnlessRenamedAndNeverTakesAnExistingName)
{
    const UniqueFd dir = upd::native::openFolderPath(app.path());
    ASSERT_TRUE(dir);
    {
        // The inner scope runs the destructor with no rename or keep before it, which is the case
        // that must delete the file.
        upd::safefile::TempFile t;
        t.create(dir.get(), "a.dat");
        ASSERT_TRUE(upd::safefile::writeAll(t.fd(), "abc", 3));
        EXPECT_EQ(tempsIn(app.path()).size(), 1u);
    }
    EXPECT_TRUE(tempsIn(app.path()).empty()) << "dropped without a rename: removed";

    writeFile(app.path() / "a.dat", "old");
    // This one lives to the end of the test, so the empty listing below is the work of the rename
    // and not of the destructor.
    upd::safefile::TempFile t;
    t.create(dir.get(), "a.dat");
    ASSERT_TRUE(upd::safefile::writeAll(t.fd(), "new", 3));
    // The order is create, write, close, rename. The old a.dat is there all along, so the rename
    // has to replace it.
    t.close();
    t.renameOver("a.dat");
    EXPECT_EQ(readFile(app.path() / "a.dat"), "new");
    EXPECT_TRUE(tempsIn(app.path()).empty());
}

// Offset reads on Windows move the handle's position; the hash thread reading behind a writer
// must not move the writer's.
TEST_F(WindowsFileLayer, TrailingDigestReadsBehindTheWriterWithoutMovingIt)
{
    const UniqueFd dir = upd::native::openFolderPath(app.path());
    upd::safefile::TempFile t;
    t.create(dir.get(), "large.dat");
    // The size is taken from kTrailingFrom, so the data stays longer than that constant if it
    // changes.
    const std::string bytes = pattern(upd::kTrailingFrom + 777777);
    upd::TrailingDigest trailing(t.fd());
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Steps of 65553 bytes end at 65553, 131106 and so on, so they do not line up with 64 KiB
        // blocks; the last step is whatever remains.
        const std::size_t step = std::min<std::size_t>(65536 + 17, bytes.size() - at);
        ASSERT_TRUE(upd::safefile::writeAll(t.fd(), bytes.data() + at, step));
        at += step;
        // advance gets the total written so far, not the size of the step, and is called only once
        // those bytes are in the file.
        trailing.advance(at);
    }
    const auto got = trailing.finish();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, digestOf(bytes));
    // A seek by zero from the current position moves nothing and reports where the handle stands.
    // Had a digest read moved it, a later write would have landed in the wrong place.
    LARGE_INTEGER zero {}, position {};
    ASSERT_TRUE(SetFilePointerEx(t.fd(), zero, &position, FILE_CURRENT));
    EXPECT_EQ(std::uint64_t(position.QuadPart), bytes.size());
    EXPECT_TRUE(upd::matches(t.fd(), digestOf(bytes))) << "the file itself holds the bytes in order";
    ASSERT_TRUE(SetFilePointerEx(t.fd(), zero, &position, FILE_CURRENT));
    EXPECT_EQ(std::uint64_t(position.QuadPart), bytes.size()) << "reading it back left the position alone";
}

TEST_F(WindowsFileLayer, PlaceMakesFoldersAndRefusesWaysOut)
{
    const ProgramTree tree(app.path());
    // Neither folder level exists yet, and `create` is true, so both are made. The result splits
    // the path at its last slash and keeps forward slashes in the folder part.
    const auto p = tree.place(ProgramTree::Base::Program, "数据/深/歌曲.dat", true);
    EXPECT_EQ(p.leaf, "歌曲.dat");
    EXPECT_EQ(p.folder, "数据/深");
    EXPECT_TRUE(fs::is_directory(app.path() / upd::pathOf("数据/深")));

    // A regular file standing where the third case below needs a folder.
    writeFile(app.path() / "file", "x");
    // The first path leaves the program folder at once, the second goes down one level and up two.
    // The last differs from the others in `create` being false: a folder that may not be made is
    // Missing, not NotAFolder.
    const struct
    {
        std::string rel;
        bool create;
        FileFault fault;
    } cases[] = {
        { "../escape.dat", true, FileFault::NotAFolder },
        { "a/../../escape.dat", true, FileFault::NotAFolder },
        { "file/x.dat", true, FileFault::NotAFolder },
        { "nowhere/x.dat", false, FileFault::Missing },
    };
    for (const auto& c : cases) {
        // A call that returns is recorded as a failure without leaving the loop, so the remaining
        // cases still run.
        try {
            tree.place(ProgramTree::Base::Program, c.rel, c.create);
            ADD_FAILURE() << c.rel << " was placed";
        } catch (const upd::FileError& e) {
            EXPECT_EQ(e.fault(), c.fault) << c.rel << ": " << e.what();
        }
    }
    // Both escaping paths resolve to this one name beside the program folder, so a single check
    // covers them.
    EXPECT_FALSE(fs::exists(app.path().parent_path() / "escape.dat"));
}

// The two faults must stay apart: a folder under the name is NotRegularFile, while no entry at all
// is Missing.
TEST_F(WindowsFileLayer, OpenRegularRefusesFoldersAndTellsMissing)
{
    fs::create_directories(app.path() / "folder");
    const UniqueFd dir = upd::native::openFolderPath(app.path());
    try {
        ProgramTree::openRegular(dir.get(), "folder");
        ADD_FAILURE() << "a folder opened as a file";
    } catch (const upd::FileError& e) {
        EXPECT_EQ(e.fault(), FileFault::NotRegularFile);
    }
    try {
        ProgramTree::openRegular(dir.get(), "none");
        ADD_FAILURE() << "a missing file opened";
    } catch (const upd::FileError& e) {
        EXPECT_EQ(e.fault(), FileFault::Missing);
    }
}

TEST_F(WindowsFileLayer, JunctionsBelowTheProgramFolderAreRefused)
{
    writeFile(outside.path() / "victim.dat", "outside");
    // The junction is made before the tree opens. A system that can make none skips the test with
    // both reasons rather than passing it unproven.
    if (const std::string why = makeJunction(app.path() / "data", outside.path()); !why.empty())
        GTEST_SKIP() << kNoJunctions << why;
    const ProgramTree tree(app.path());
    try {
        // `create` is true here, so the refusal cannot come from a folder that may not be made;
        // the junction itself must be noticed on the way down.
        tree.place(ProgramTree::Base::Program, "data/victim.dat", true);
        ADD_FAILURE() << "placed through a junction";
    } catch (const upd::FileError& e) {
        EXPECT_EQ(e.fault(), FileFault::SymlinkedFolder) << e.what();
    }
    const auto out = install({ fetched("data/victim.dat", "replaced") });
    EXPECT_FALSE(out[0].installed);
    EXPECT_EQ(readFile(outside.path() / "victim.dat"), "outside");
}

// One tree at a time holds the update folder, across processes and within one; the next tree
// removes what the runs in the journal left in their folders, and nothing of anyone else's.
TEST_F(WindowsFileLayer, OneTreeAtATimeAndItsSweepTakesOnlyJournalledTemporaries)
{
    // tempName carries this process's tag, which the journal will hold; the other name has the
    // same form but a tag that no run entered.
    const std::string ours = upd::safefile::tempName("a.dat");
    const std::string others = ".a.dat.~upd.0123456789abcdef.0"; // a run that never wrote here
    {
        // The scope ends before `later` is made, because the first tree would otherwise still hold
        // the update folder and the new one would fail as Busy.
        const ProgramTree first(app.path());
        try {
            const ProgramTree second(app.path());
            ADD_FAILURE() << "a second tree opened";
        } catch (const upd::FileError& e) {
            EXPECT_EQ(e.fault(), FileFault::Busy) << e.what();
        }
        // Without this call the sweep would have no record of the folder and would leave `ours`
        // where it is.
        first.place(ProgramTree::Base::Program, "a.dat", true); // enters the folder in the journal
        writeFile(app.path() / ours, "left by a killed run");
        writeFile(app.path() / others, "x");
    }
    const ProgramTree later(app.path());
    later.sweepTemporaries();
    EXPECT_FALSE(fs::exists(app.path() / ours));
    EXPECT_TRUE(fs::exists(app.path() / others));
}

// A partial download kept for resuming survives the sweep, and so does its folder's record, so a
// later sweep still finds it once it is no longer kept.
TEST_F(WindowsFileLayer, TheSweepSparesKeptTemporariesAndTheirRecords)
{
    // Both names carry the same tag and lie in the same folder, so only the list handed to the
    // sweep tells them apart.
    const std::string kept = upd::safefile::tempName("k.dat");
    const std::string left = upd::safefile::tempName("l.dat");
    {
        const ProgramTree first(app.path());
        first.place(ProgramTree::Base::Program, "sub/k.dat", true);
        writeFile(app.path() / "sub" / kept, "partial");
        writeFile(app.path() / "sub" / left, "stale");
    }
    {
        const ProgramTree later(app.path());
        // Kept files are named relative to the program folder with a forward slash, not by their
        // bare file name.
        later.sweepTemporaries({ "sub/" + kept });
    }
    EXPECT_TRUE(fs::exists(app.path() / "sub" / kept));
    EXPECT_FALSE(fs::exists(app.path() / "sub" / left));
    const ProgramTree last(app.path());
    // Nothing is listed as kept this time. The file can only be found because the previous sweep
    // left the record of "sub" in place.
    last.sweepTemporaries();
    EXPECT_FALSE(fs::exists(app.path() / "sub" / kept)) << "the record stayed for this sweep";
}

TEST_F(WindowsFileLayer, InstallReplacesWithHardLinkBackupsIntoTheRightFolders)
{
    writeFile(app.path() / "melvora.exe", "old program");
    // The same file name in two folders with different contents: if the installer took one folder
    // for the other, the bytes of a and b would change places.
    writeFile(app.path() / "a" / "x.dat", "old a");
    writeFile(app.path() / "b" / "x.dat", "old b");
    // Taken before the install, because afterwards this name belongs to a different file.
    const std::uint64_t oldProgram = indexOf(app.path() / "melvora.exe");
    const auto out = install({
        fetched("melvora.exe", "new program"),
        fetched("a/x.dat", "new a"),
        fetched("b/x.dat", "new b"),
        fetched("c/新.dat", "new c"),
    });
    for (const auto& o : out)
        EXPECT_TRUE(o.installed) << o.detail;
    EXPECT_EQ(readFile(app.path() / "melvora.exe"), "new program");
    EXPECT_EQ(readFile(app.path() / "a" / "x.dat"), "new a");
    EXPECT_EQ(readFile(app.path() / "b" / "x.dat"), "new b");
    EXPECT_EQ(readFile(app.path() / upd::pathOf("c/新.dat")), "new c");
    EXPECT_EQ(readFile(app.path() / "melvora.exe.bak"), "old program");
    EXPECT_EQ(indexOf(app.path() / "melvora.exe.bak"), oldProgram) << "the old file itself, by a second name";
    EXPECT_EQ(readFile(app.path() / "a" / "x.dat.bak"), "old a");
    EXPECT_EQ(readFile(app.path() / "b" / "x.dat.bak"), "old b");
    // There was no old file under this name, so there is nothing to back up.
    EXPECT_FALSE(fs::exists(app.path() / upd::pathOf("c/新.dat.bak")));
    for (const auto& dir : { app.path(), app.path() / "a", app.path() / "b" })
        EXPECT_TRUE(tempsIn(dir).empty()) << upd::textOf(dir);

    // A second run over the same release renews every backup from the file it replaces.
    const auto again = install({ fetched("melvora.exe", "newer program") });
    EXPECT_TRUE(again[0].installed) << again[0].detail;
    EXPECT_EQ(readFile(app.path() / "melvora.exe.bak"), "new program");
    // The backup is a second name for the file being replaced, so it briefly has two links. Moving
    // the new file over melvora.exe takes the first name away and leaves one.
    EXPECT_EQ(infoOf(app.path() / "melvora.exe.bak").nNumberOfLinks, 1u) << "the old file's other name is gone";
}

TEST_F(WindowsFileLayer, AFailedCheckLeavesTheInstalledFileAndNoTemporaries)
{
    writeFile(app.path() / "melvora.exe", "old program");
    const auto out = install({
        fetched("melvora.exe", "tampered bytes", "listed bytes!!"),
        fetched("short.dat", "abc", "abcd"),
    });
    EXPECT_EQ(out[0].fault, FileFault::HashMismatch);
    EXPECT_EQ(out[1].fault, FileFault::SizeMismatch);
    EXPECT_EQ(readFile(app.path() / "melvora.exe"), "old program");
    // A refused item must not get as far as the backup step, or a good older backup could be lost
    // to a bad download.
    EXPECT_FALSE(fs::exists(app.path() / "melvora.exe.bak"));
    EXPECT_FALSE(fs::exists(app.path() / "short.dat"));
    EXPECT_TRUE(tempsIn(app.path()).empty());
}

// The process this test program starts as a stand-in for a running melvora.exe: it waits.
TEST(WindowsRunningHelper, Waits)
{
    // In a normal run of the whole suite the variable is unset and this test skips itself;
    // startWaiting sets it just for the copy it starts.
    const char* wait = std::getenv("MELVORA_TEST_WAIT");
    if (!wait)
        GTEST_SKIP() << "only run as the running program of InstallMovesARunningProgramAside";
    Sleep(DWORD(std::atoi(wait)));
}

// Ends the process as well as closing its handles. TerminateProcess only requests the end, so the
// wait has to come before anything that deletes the program file, which stays locked while the
// process runs.
struct ProcessCloser
{
    void operator()(PROCESS_INFORMATION* p) const
    {
        TerminateProcess(p->hProcess, 0);
        WaitForSingleObject(p->hProcess, 10000);
        CloseHandle(p->hThread);
        CloseHandle(p->hProcess);
        delete p;
    }
};
using Process = std::unique_ptr<PROCESS_INFORMATION, ProcessCloser>;

Process startWaiting(const fs::path& exe)
{
    // The child inherits the environment because CreateProcessW gets none of its own. The variable
    // is cleared right after the start, so the Waits test in this process still skips. The value
    // is in milliseconds and also bounds how long an orphaned copy lives.
    SetEnvironmentVariableW(L"MELVORA_TEST_WAIT", L"30000");
    // The filter makes the copied test program run the waiting test alone; without it the copy
    // would run the whole suite, this test included.
    std::wstring command = L"\"" + exe.wstring() + L"\" --gtest_filter=WindowsRunningHelper.Waits";
    STARTUPINFOW si {};
    si.cb = sizeof si;
    auto* pi = new PROCESS_INFORMATION {};
    const BOOL ok = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, pi);
    SetEnvironmentVariableW(L"MELVORA_TEST_WAIT", nullptr);
    if (!ok) {
        // No process was started, so there are no handles to end or close. The structure is freed
        // directly and never reaches ProcessCloser.
        delete pi;
        return nullptr;
    }
    Sleep(500); // loaded and mapped
    return Process(pi);
}

// The returned length leaves out the closing zero, so the string is built from exactly that many
// characters; on failure the length is 0 and the path empty.
fs::path thisProgram()
{
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return fs::path(std::wstring(buffer, n));
}

// A running program cannot be replaced by a rename over it; it is moved aside under a temporary
// name (swept by a later run once it has ended) and the new file goes in.
TEST_F(WindowsFileLayer, InstallMovesARunningProgramAside)
{
    // The program under test serves as the old program, since it is an executable at hand that can
    // be told to wait. Its bytes are what the backup must hold later.
    const std::string old = readFile(thisProgram());
    fs::copy_file(thisProgram(), app.path() / "melvora.exe");
    Process running = startWaiting(app.path() / "melvora.exe");
    ASSERT_TRUE(running) << "cannot start the stand-in program";

    const auto out = install({ fetched("melvora.exe", "new program") });
    ASSERT_TRUE(out[0].installed) << out[0].detail;
    EXPECT_EQ(readFile(app.path() / "melvora.exe"), "new program");
    EXPECT_EQ(readFile(app.path() / "melvora.exe.bak"), old);
    const auto aside = tempsIn(app.path());
    ASSERT_EQ(aside.size(), 1u) << "the running program, moved aside";
    std::string tag;
    // The second argument receives the tag inside the name. The sweep goes by that tag, so a
    // different one would leave the old program lying there for good.
    ASSERT_TRUE(upd::safefile::isTempName(*aside.begin(), &tag));
    EXPECT_EQ(tag, upd::safefile::tempTag()) << "named so that a later run's sweep takes it";

    // While it runs it cannot be removed and stays in the journal; once it has ended it goes.
    {
        // The scope gives the update folder back before the second tree opens below.
        const ProgramTree tree(app.path());
        tree.sweepTemporaries();
    }
    // Compares the names and not just their number, so the sweep may not have renamed the file
    // either.
    EXPECT_EQ(tempsIn(app.path()), aside);
    running.reset();
    const ProgramTree tree(app.path());
    tree.sweepTemporaries();
    EXPECT_TRUE(tempsIn(app.path()).empty());
}

// A run that ended between moving a running program aside and moving the new file in left the
// name missing; the next sweep puts the old program back, and removes what was only staged.
TEST_F(WindowsFileLayer, TheSweepPutsBackAProgramLeftMovedAside)
{
    writeFile(app.path() / "melvora.exe", "old program");
    // The backup exists before the program is moved aside, as it would in a run cut short between
    // the two moves.
    ASSERT_TRUE(
        CreateHardLinkW((app.path() / "melvora.exe.bak").c_str(), (app.path() / "melvora.exe").c_str(), nullptr));
    const std::string aside = upd::safefile::tempName("melvora.exe");
    const std::string staged = upd::safefile::tempName("new.dat");
    {
        const ProgramTree tree(app.path());
        // Enters the program folder in the journal, so the next tree's sweep looks there.
        tree.place(ProgramTree::Base::Program, "melvora.exe", true);
        // Now melvora.exe is missing while its backup and the moved file are two names of one
        // file. The staged file below has neither a backup nor an earlier program under its name.
        fs::rename(app.path() / "melvora.exe", app.path() / aside);
        writeFile(app.path() / staged, "verified, never moved in");
    }
    const ProgramTree next(app.path());
    next.sweepTemporaries();
    EXPECT_EQ(readFile(app.path() / "melvora.exe"), "old program");
    // Putting the program back must not use up the backup.
    EXPECT_EQ(readFile(app.path() / "melvora.exe.bak"), "old program");
    EXPECT_FALSE(fs::exists(app.path() / "new.dat")) << "a staged file is no program to put back";
    EXPECT_TRUE(tempsIn(app.path()).empty());
}

// A file held open without delete sharing can be neither replaced nor moved: the install of
// that name fails, and the program stays as it was.
TEST_F(WindowsFileLayer, AFileThatCannotBeMovedFailsAndStaysWhole)
{
    writeFile(app.path() / "melvora.exe", "old program");
    // Sharing is for reading only, so others may read the file but a rename or delete of it is
    // refused while this handle is open. That is also why its contents can be checked below.
    const UniqueFd held(CreateFileW((app.path() / "melvora.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    // The second item shows that one failed name does not stop the rest of the install.
    const auto out = install({ fetched("melvora.exe", "new program"), fetched("readme.txt", "new readme") });
    EXPECT_FALSE(out[0].installed);
    EXPECT_EQ(out[0].fault, FileFault::CannotWrite) << out[0].detail;
    EXPECT_TRUE(out[1].installed) << out[1].detail;
    EXPECT_EQ(readFile(app.path() / "melvora.exe"), "old program");
    // The new bytes for melvora.exe may not stay behind under a temporary name once their move has
    // failed.
    EXPECT_TRUE(tempsIn(app.path()).empty());
}

TEST(WindowsAppPath, IsTheProgramsFolderInUtf8)
{
    const struct
    {
        std::string exe, folder;
    } cases[] = {
        { "C:\\程序\\update.exe", "C:\\程序\\" },
        { "Z:/tmp/update.exe", "Z:/tmp/" },
        { "update.exe", ".\\" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(upd::folderOf(c.exe), c.folder) << c.exe;
    // Joining with an empty name adds the closing separator, which appPath's result also ends
    // with.
    EXPECT_EQ(upd::pathOf(upd::appPath()), thisProgram().parent_path() / "");
}

// Windows has no run bits: a program is what its extension says, the rest goes to the opener.
TEST(WindowsProgramStart, RunsByExtension)
{
    TempDir dir;
    // Two letters are no runnable program, so Execute can only come from the extension. START.CMD
    // checks that case is ignored, and run.sh that a #! line counts for nothing.
    writeFile(dir.path() / "melvora.exe", "MZ");
    writeFile(dir.path() / "START.CMD", "@echo");
    writeFile(dir.path() / "notes.txt", "text");
    writeFile(dir.path() / "run.sh", "#!/bin/sh");
    using Kind = upd::ProgramStart::Kind;
    const struct
    {
        std::string exe;
        Kind kind;
    } cases[] = {
        { "melvora.exe", Kind::Execute },
        { "./START.CMD", Kind::Execute },
        { "notes.txt", Kind::OpenFile },
        { "run.sh", Kind::OpenFile },
        { "missing.exe", Kind::Nothing },
        { "https://example.org/", Kind::OpenAddress },
    };
    for (const auto& c : cases) {
        const auto start = upd::programStartFor(c.exe, dir.path());
        EXPECT_EQ(start.kind, c.kind) << c.exe;
        // Only these two kinds name a file on disk, so the target is compared for them alone.
        if (c.kind == Kind::Execute || c.kind == Kind::OpenFile) {
            // Normalising drops the "./" from "./START.CMD", so the target is expected as a clean
            // absolute path.
            EXPECT_EQ(upd::pathOf(start.target), fs::absolute(dir.path() / upd::pathOf(c.exe)).lexically_normal())
                << c.exe;
        }
    }
}

// Asks by a seek of zero, so looking does not change what is being measured.
std::uint64_t positionOf(HANDLE h)
{
    LARGE_INTEGER zero {}, position {};
    EXPECT_TRUE(SetFilePointerEx(h, zero, &position, FILE_CURRENT));
    return std::uint64_t(position.QuadPart);
}

// Resumed downloads seek, cut and read a record's start; reading it must not move the writer.
TEST_F(WindowsFileLayer, SizePositionAndEndOfATemporary)
{
    const UniqueFd dir = upd::native::openFolderPath(app.path());
    upd::safefile::TempFile t;
    t.create(dir.get(), "part.dat");
    ASSERT_TRUE(upd::safefile::writeAll(t.fd(), "hello world", 11));
    EXPECT_EQ(upd::safefile::regularSize(t.fd()), 11u);
    ASSERT_TRUE(upd::safefile::seekTo(t.fd(), 5));
    EXPECT_EQ(positionOf(t.fd()), 5u);
    // Asking for 100 bytes of an 11-byte file returns what there is and is no error.
    EXPECT_EQ(upd::safefile::readStart(t.fd(), 100), "hello world");
    EXPECT_EQ(upd::safefile::readStart(t.fd(), 4), "hell");
    EXPECT_EQ(positionOf(t.fd()), 5u) << "reading the start left the writer's position alone";
    ASSERT_TRUE(upd::safefile::truncateTo(t.fd(), 3));
    EXPECT_EQ(upd::safefile::regularSize(t.fd()), 3u);
    EXPECT_EQ(upd::safefile::readStart(t.fd(), 100), "hel");
    // reserve returns 0 for success and sets the visible size, growing the file from 3 to 100000
    // bytes while the first three stay as they were.
    EXPECT_EQ(upd::safefile::reserve(t.fd(), 100000), 0);
    EXPECT_EQ(upd::safefile::regularSize(t.fd()), 100000u);
    EXPECT_EQ(upd::safefile::reserve(t.fd(), 10), 0);
    EXPECT_EQ(upd::safefile::regularSize(t.fd()), 100000u) << "reserving never shrinks";
    EXPECT_EQ(upd::safefile::readStart(t.fd(), 3), "hel");
    EXPECT_FALSE(upd::safefile::regularSize(dir.get())) << "a folder has no regular size";
}

TEST_F(WindowsFileLayer, MappingsWriteThroughAndReadBack)
{
    const UniqueFd dir = upd::native::openFolderPath(app.path());
    // The odd 123 bytes keep the size off a page boundary, so the last page of the mapping is only
    // partly file data.
    const std::string bytes = pattern(3 * 1024 * 1024 + 123);
    upd::safefile::TempFile t;
    t.create(dir.get(), "mapped.dat");
    // The file gets its full length before it is mapped, because the mapping is written by memcpy
    // and cannot make the file grow as it goes.
    ASSERT_EQ(upd::safefile::reserve(t.fd(), bytes.size()), 0);
    {
        upd::safefile::Mapping out(t.fd(), bytes.size(), true);
        ASSERT_EQ(out.size(), bytes.size());
        std::memcpy(out.data(), bytes.data(), bytes.size() / 2);
        // The argument counts from the start of the file: half here, the full size further down,
        // not two halves.
        out.release(bytes.size() / 2);
        // After the move the source must hold no address, so that just one of the two objects
        // unmaps the view.
        upd::safefile::Mapping moved(std::move(out));
        EXPECT_EQ(out.data(), nullptr);
        // The size is odd, 3145851 bytes, so the halves are 1572925 and 1572926. Taking the rest
        // by subtraction leaves no byte out.
        std::memcpy(moved.data() + bytes.size() / 2, bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
        moved.release(bytes.size());
        EXPECT_EQ(std::memcmp(moved.data(), bytes.data(), bytes.size()), 0) << "released pages are read back";
    }
    {
        const upd::safefile::Mapping in(t.fd(), bytes.size(), false);
        in.readInOrder();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data()), in.size()), bytes);
    }
    // A length of zero is reported as FileError, so callers have to handle empty files before
    // mapping.
    EXPECT_THROW(upd::safefile::Mapping(t.fd(), 0, false), upd::FileError);
    // Both mappings went out of scope above; a view still open could keep Windows from renaming or
    // replacing the file.
    t.close();
    t.renameOver("mapped.dat");
    EXPECT_EQ(readFile(app.path() / "mapped.dat"), bytes) << "unmapped, the file can be renamed and holds the bytes";
}

TEST_F(WindowsFileLayer, RemoveFileTakesOnlyRegularFiles)
{
    writeFile(app.path() / "plain.dat", "x");
    fs::create_directory(app.path() / "folder.dat");
    const UniqueFd dir = upd::native::openFolderPath(app.path());
    // A missing file counts as removed, since the wanted state is reached, while a folder under
    // the name is left alone and reported as false.
    const struct
    {
        const char* name;
        bool removed;
        bool stays;
    } cases[] = {
        { "plain.dat", true, false },
        { "missing.dat", true, false },
        { "folder.dat", false, true },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upd::safefile::removeFile(dir.get(), c.name), c.removed) << c.name;
        EXPECT_EQ(fs::exists(app.path() / c.name), c.stays) << c.name;
    }
}

TEST_F(WindowsFileLayer, AKeptTemporaryIsAdoptedByALaterRun)
{
    const UniqueFd dir = upd::native::openFolderPath(app.path());
    std::string name;
    {
        upd::safefile::TempFile t;
        t.create(dir.get(), "resume.dat");
        ASSERT_TRUE(upd::safefile::writeAll(t.fd(), "half", 4));
        // The name is saved while the object lives, because a later run has only the name to find
        // the file by.
        name = t.name();
        t.keep();
    }
    EXPECT_EQ(tempsIn(app.path()), (std::set<std::string> { name })) << "kept: still there";
    writeFile(app.path() / "plain.dat", "x");
    upd::safefile::TempFile other;
    // adopt reports both refusals by returning false, and the plain file must not be taken over,
    // since dropping an adopted file deletes it.
    EXPECT_FALSE(other.adopt(dir.get(), "plain.dat")) << "not of the temporary form";
    EXPECT_FALSE(other.adopt(dir.get(), upd::safefile::tempName("gone.dat"))) << "missing";
    {
        upd::safefile::TempFile t;
        ASSERT_TRUE(t.adopt(dir.get(), name));
        EXPECT_EQ(upd::safefile::readStart(t.fd(), 100), "half");
        // The position has to be set to the end of the kept bytes before writing on, or the new
        // bytes could overwrite them: 4 kept and 5 added make 9.
        ASSERT_TRUE(upd::safefile::seekTo(t.fd(), 4));
        ASSERT_TRUE(upd::safefile::writeAll(t.fd(), " more", 5));
        EXPECT_EQ(upd::safefile::regularSize(t.fd()), 9u);
    }
    EXPECT_TRUE(tempsIn(app.path()).empty()) << "adopted and dropped: removed";
}

} // namespace
