#include "InstallFiles.h"
#include "NativeFile.h"
#include "TreeBytes.h"
#include "support/TempDir.h"
#include "support/TestPlatform.h"

#include <gtest/gtest.h>
#include <new>
#include <optional>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using upd::FileDigest;
using upd::FileFault;
using upd::InstallItem;

namespace {

// Which file `p` is (device and inode, or volume and file index).
upd::native::FileId idOf(const fs::path& p)
{
    const upd::native::PathFile f = upd::native::openForReading(p);
    const auto info = f.status == upd::native::Opened::Ok ? upd::native::infoOf(f.fd.get()) : std::nullopt;
    EXPECT_TRUE(info) << p;
    return info ? info->id : upd::native::FileId {};
}

// The permission bits of `p`, where files keep them; where they do not (Windows), `expected`:
// the cases check the bytes and the names there just the same.
unsigned modeOf(const fs::path& p, unsigned expected)
{
    if (!testplatform::cannotKeepModes().empty())
        return expected;
    return unsigned(fs::symlink_status(p).permissions()) & 07777;
}

const std::string kJournal = "update/temp_files.lst";

struct FailedCase
{
    const char* label;
    std::function<InstallItem()> item;
    FileFault fault;
};

class InstallFilesTest : public ::testing::Test
{
protected:
    void SetUp() override { fs::create_directories(app.path() / "update"); }

    // A name as the list gives it, its fetched copy in update/ holding `fetched`.
    InstallItem fetched(const std::string& name, const std::string& bytes, std::optional<std::string> listed = {})
    {
        app.write("update/" + name, bytes);
        return { name, digestOf(listed.value_or(bytes)), true };
    }

    std::vector<upd::InstallOutcome> install(const std::vector<InstallItem>& items,
        const upd::InstallLimits& limits = {}, const std::function<void()>& progress = {})
    {
        const upd::ProgramTree tree(app.path());
        return upd::installFiles(tree, items, progress, limits);
    }

    void expectLeftAsItWas(const std::vector<FailedCase>& cases);
    // A failure that comes after the folder was entered in the journal: the cases after it find
    // the journal there.
    FailedCase hashMismatch()
    {
        return { "fetched copy differs from the list",
            [this] { return fetched("a.dat", "swapped bytes", std::string("listed bytes!")); },
            FileFault::HashMismatch };
    }

    TempDir app, outside;
};

TEST_F(InstallFilesTest, ReplacesWithBackupAndKeepsTheMode)
{
    const auto old = app.write("melvora.exe", "old program");
    fs::permissions(old, fs::perms(0750));
    const auto oldId = idOf(old);
    app.write("melvora.exe.bak", "older backup");

    const auto out = install({ fetched("melvora.exe", "new program") });
    ASSERT_TRUE(out[0].installed) << out[0].detail;
    EXPECT_EQ(app.read("melvora.exe"), "new program");
    EXPECT_EQ(modeOf(old, 0750), 0750u);
    // The backup is the old file itself, never copied nor written.
    EXPECT_EQ(app.read("melvora.exe.bak"), "old program");
    EXPECT_EQ(idOf(app.path() / "melvora.exe.bak"), oldId);
    EXPECT_EQ(filesBelow(app.path()),
        (std::set<std::string> { "melvora.exe", "melvora.exe.bak", "update/melvora.exe", kJournal }));
}

// A run cut off between its backups and its renames leaves NAME.bak as a second name of NAME.
TEST_F(InstallFilesTest, ABackupThatIsAlreadyTheInstalledFileStays)
{
    const auto installed = app.write("melvora.exe", "old program");
    fs::create_hard_link(installed, app.path() / "melvora.exe.bak");
    const auto out = install({ fetched("melvora.exe", "new program") });
    ASSERT_TRUE(out[0].installed) << out[0].detail;
    EXPECT_EQ(app.read("melvora.exe"), "new program");
    EXPECT_EQ(app.read("melvora.exe.bak"), "old program");
    EXPECT_EQ(filesBelow(app.path()),
        (std::set<std::string> { "melvora.exe", "melvora.exe.bak", "update/melvora.exe", kJournal }));
}

// The fetched copy and the installed file stay two files: what rewrites one in place (a tool
// writing into update/, the program writing its own data file) leaves the other as it was.
TEST_F(InstallFilesTest, TheFetchedCopyStaysAFileOfItsOwn)
{
    app.write("songs.dat", "old songs");
    ASSERT_TRUE(install({ fetched("songs.dat", "new songs") })[0].installed);
    EXPECT_NE(idOf(app.path() / "songs.dat"), idOf(app.path() / "update/songs.dat"));

    app.write("update/songs.dat", "unchecked"); // in place, as TempDir writes
    EXPECT_EQ(app.read("songs.dat"), "new songs");
    app.write("songs.dat", "played songs");
    EXPECT_EQ(app.read("update/songs.dat"), "unchecked");
    EXPECT_EQ(app.read("songs.dat.bak"), "old songs");
}

// The backup is the version before the release: a file that already is the listed one, as a run
// killed after its rename leaves it, is neither backed up again nor copied.
TEST_F(InstallFilesTest, AFileThatIsTheListedOneAlreadyStaysWithItsBackup)
{
    struct Case
    {
        const char* label;
        std::string installed;
        std::optional<std::string> backup; // NAME.bak before the run
        bool unchanged;
    };
    const std::vector<Case> cases = {
        { "listed bytes, older backup", "new program", "old program", true },
        { "listed bytes, no backup", "new program", std::nullopt, true },
        { "same size, other bytes", "new progrAm", "older backup", false },
        { "other size", "old program!", "older backup", false },
    };
    for (const Case& c : cases) {
        fs::remove(app.path() / "melvora.exe.bak");
        const auto installed = app.write("melvora.exe", c.installed);
        if (c.backup)
            app.write("melvora.exe.bak", *c.backup);
        const auto id = idOf(installed);

        const auto out = install({ fetched("melvora.exe", "new program") });

        ASSERT_TRUE(out[0].installed) << c.label << ": " << out[0].detail;
        EXPECT_EQ(out[0].unchanged, c.unchanged) << c.label;
        EXPECT_EQ(app.read("melvora.exe"), "new program") << c.label;
        EXPECT_EQ(idOf(installed) == id, c.unchanged) << c.label;
        if (c.unchanged) {
            EXPECT_EQ(app.exists("melvora.exe.bak"), c.backup.has_value()) << c.label;
            if (c.backup) {
                EXPECT_EQ(app.read("melvora.exe.bak"), *c.backup) << c.label;
            }
        } else {
            EXPECT_EQ(app.read("melvora.exe.bak"), c.installed) << c.label;
        }
    }
}

// What the download found is trusted only for the file it read, untouched since. Trusted, a file
// that now holds the listed bytes is replaced like any other, so the cases tell reads apart.
TEST_F(InstallFilesTest, AFileFoundNotListedIsReadAgainOnlyWhenTouchedSince)
{
    using upd::native::FileInfo;
    struct Case
    {
        const char* label;
        std::function<void(FileInfo&)> since; // what happened after the download read the file
        bool readAgain;
    };
    const fs::path installed = app.path() / "melvora.exe";
    const std::vector<Case> cases = {
        { "untouched", [](FileInfo&) {}, false },
        { "written to", [](FileInfo& then) { --then.changed; }, true },
        { "of another size then", [](FileInfo& then) { ++then.size; }, true },
        { "another file under the name",
            [&](FileInfo&) {
                app.write("other", "new program");
                fs::rename(app.path() / "other", installed);
            },
            true },
        { "change time not known", [](FileInfo& then) { then.changed = 0; }, true },
    };
    for (const Case& c : cases) {
        fs::remove(app.path() / "melvora.exe.bak");
        app.write("melvora.exe", "new program"); // the listed bytes, which a read would find
        std::optional<FileInfo> then;
        {
            // Closed again before the case's step: Windows renames nothing over an open file.
            const upd::native::PathFile f = upd::native::openForReading(installed);
            if (f.status == upd::native::Opened::Ok)
                then = upd::native::infoOf(f.fd.get());
        }
        ASSERT_TRUE(then) << c.label;
        const bool platformTells = then->changed != 0; // not on Windows: there every file is read
        c.since(*then);

        InstallItem item = fetched("melvora.exe", "new program");
        item.knownNotListed = &*then;
        const auto out = install({ item });

        ASSERT_TRUE(out[0].installed) << c.label << ": " << out[0].detail;
        EXPECT_EQ(out[0].unchanged, c.readAgain || !platformTells) << c.label;
        EXPECT_EQ(app.exists("melvora.exe.bak"), !c.readAgain && platformTells) << c.label;
        EXPECT_EQ(app.read("melvora.exe"), "new program") << c.label;
    }
}

TEST_F(InstallFilesTest, NewFilesGetRunBitsOnlyWhenTheyLookRunnable)
{
    const unsigned mask = upd::native::creationMask();
    struct Case
    {
        std::string name, bytes;
        unsigned mode;
    };
    const std::vector<Case> cases = {
        { "run.sh", "#!/bin/sh\necho hi\n", 0777 & ~mask },
        { "tools/melvora",
            std::string("\x7f"
                        "ELF\x02\x01\x01",
                7),
            0777 & ~mask },
        { "readme.txt", "# not a script", 0666 & ~mask },
        { "half.bin", "#", 0666 & ~mask },
        { "elfish",
            "\x7f"
            "EL",
            0666 & ~mask },
        { "empty", "", 0666 & ~mask },
    };
    std::vector<InstallItem> items;
    for (const auto& c : cases)
        items.push_back(fetched(c.name, c.bytes));
    const auto out = install(items);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(out[i].installed) << cases[i].name << ": " << out[i].detail;
        EXPECT_EQ(app.read(cases[i].name), cases[i].bytes) << cases[i].name;
        EXPECT_EQ(modeOf(app.path() / cases[i].name, cases[i].mode), cases[i].mode) << cases[i].name;
        EXPECT_FALSE(app.exists(cases[i].name + ".bak")) << cases[i].name;
    }
}

// A name that cannot be installed leaves its installed file, and its backup, as they were.
void InstallFilesTest::expectLeftAsItWas(const std::vector<FailedCase>& cases)
{
    for (const FailedCase& c : cases) {
        fs::remove(app.path() / "update/a.dat");
        fs::remove(app.path() / "a.dat");
        app.write("a.dat", "installed");
        app.write("a.dat.bak", "older backup");
        const InstallItem item = c.item();
        auto before = filesBelow(app.path());
        before.insert(kJournal);

        const auto out = install({ item });
        EXPECT_FALSE(out[0].installed) << c.label;
        EXPECT_EQ(out[0].fault, c.fault) << c.label << ": " << out[0].detail;
        EXPECT_FALSE(out[0].detail.empty()) << c.label;
        if (fs::is_regular_file(fs::symlink_status(app.path() / "a.dat"))) {
            EXPECT_EQ(app.read("a.dat"), "installed") << c.label;
        }
        EXPECT_EQ(app.read("a.dat.bak"), "older backup") << c.label;
        EXPECT_EQ(filesBelow(app.path()), before) << c.label;
        EXPECT_TRUE(fs::is_empty(outside.path())) << c.label;
    }
}

TEST_F(InstallFilesTest, FailedNamesLeaveEverythingAsItWas)
{
    expectLeftAsItWas({
        hashMismatch(),
        { "fetched copy of another size", [&] { return fetched("a.dat", "short", std::string("longer")); },
            FileFault::SizeMismatch },
        { "no listed digest",
            [&] {
                auto i = fetched("a.dat", "bytes");
                i.digest.reset();
                return i;
            },
            FileFault::NoDigest },
        { "no fetched copy",
            [&] {
                return InstallItem { "a.dat", digestOf("x"), true };
            },
            FileFault::Missing },
    });
}

TEST_F(InstallFilesTest, FifosAreNeitherInstalledNorReplaced)
{
    if (const std::string why = testplatform::cannotMakeFifos(); !why.empty())
        GTEST_SKIP() << why;
    expectLeftAsItWas({
        hashMismatch(),
        { "fetched copy is a FIFO",
            [&] {
                testplatform::makeFifo(app.path() / "update/a.dat");
                return InstallItem { "a.dat", digestOf("x"), true };
            },
            FileFault::NotRegularFile },
        { "installed file is a FIFO",
            [&] {
                fs::remove(app.path() / "a.dat");
                testplatform::makeFifo(app.path() / "a.dat");
                return fetched("a.dat", "new");
            },
            FileFault::NotRegularFile },
    });
}

TEST_F(InstallFilesTest, NothingGoesThroughALinkedFolder)
{
    if (const std::string why = testplatform::cannotLink(); !why.empty())
        GTEST_SKIP() << why;
    fs::create_directory_symlink(outside.path(), app.path() / "plugins");
    fs::create_directory_symlink(outside.path(), app.path() / "update" / "linked");
    fs::create_directories(app.path() / "linked");
    expectLeftAsItWas({
        hashMismatch(),
        { "folder linked outside", [&] { return fetched("plugins/a.dll", "new"); }, FileFault::SymlinkedFolder },
        { "fetched below a linked folder",
            [&] {
                return InstallItem { "linked/a.dll", digestOf("x"), true };
            },
            FileFault::SymlinkedFolder },
    });
}

// Past a few megabytes the copy is read back while it is made.
TEST_F(InstallFilesTest, LargeFilesAreCheckedAsTheyAreCopied)
{
    std::string bytes(20u << 20, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    std::string flipped = bytes;
    flipped[flipped.size() - 5] ^= 1;
    app.write("big.dat", "old");
    const auto out = install({ fetched("big.dat", flipped, bytes), fetched("other.dat", bytes) });
    EXPECT_EQ(out[0].fault, FileFault::HashMismatch) << out[0].detail;
    EXPECT_EQ(app.read("big.dat"), "old");
    ASSERT_TRUE(out[1].installed) << out[1].detail;
    EXPECT_EQ(app.read("other.dat"), bytes);
}

TEST_F(InstallFilesTest, NamesThatMayNotBeInstalledAreNotTouched)
{
    app.write("a.dat", "installed");
    auto item = fetched("a.dat", "new");
    item.installable = false;
    const auto out = install({ item, fetched("b.dat", "new b") });
    EXPECT_FALSE(out[0].installed);
    EXPECT_FALSE(out[0].fault);
    EXPECT_EQ(app.read("a.dat"), "installed");
    EXPECT_FALSE(app.exists("a.dat.bak"));
    EXPECT_TRUE(out[1].installed);
}

TEST_F(InstallFilesTest, BatchesInstallEveryNameInNewFolders)
{
    std::vector<InstallItem> items;
    for (int i = 0; i < 7; ++i) {
        const std::string name = "data/set" + std::to_string(i % 3) + "/f" + std::to_string(i);
        app.write(name, "old " + std::to_string(i));
        items.push_back(fetched(name, "new " + std::to_string(i)));
    }
    items.push_back(fetched("new/deeper/g", "added"));
    int calls = 0;
    const auto out = install(items, { 3, 1u << 30, 200 }, [&] { ++calls; });
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_TRUE(out[i].installed) << items[i].relPath << ": " << out[i].detail;
        EXPECT_EQ(app.read(items[i].relPath), i < 7 ? "new " + std::to_string(i) : "added");
    }
    EXPECT_EQ(app.read("data/set1/f4.bak"), "old 4");
    EXPECT_GE(calls, int(items.size()));
}

// No failure leaves the install, out of memory included: the names not installed by then stay
// old, and no temporary file is left.
TEST_F(InstallFilesTest, AThrowingProgressHandlerEndsTheInstallWithFilesWhole)
{
    std::vector<InstallItem> items;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "f" + std::to_string(i);
        app.write(name, "old");
        items.push_back(fetched(name, "new"));
    }
    for (int throwAt = 1; throwAt <= 6; ++throwAt) {
        for (int i = 0; i < 4; ++i)
            app.write("f" + std::to_string(i), "old");
        int calls = 0;
        std::vector<upd::InstallOutcome> out;
        EXPECT_NO_THROW(out = install(items, { 2, 1u << 30, 200 }, [&] {
            if (++calls == throwAt)
                throw std::bad_alloc();
        }));
        for (int i = 0; i < 4; ++i) {
            const std::string name = "f" + std::to_string(i);
            EXPECT_EQ(app.read(name), out[i].installed ? "new" : "old") << name << " throw at " << throwAt;
            EXPECT_TRUE(out[i].installed || out[i].fault) << name;
        }
        for (const auto& f : filesBelow(app.path()))
            EXPECT_FALSE(upd::safefile::isTempName(f.substr(f.rfind('/') + 1))) << f << " throw at " << throwAt;
    }
}

} // namespace
