#include "InstallFiles.h"
#include "TreeBytes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <new>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using upd::FileDigest;
using upd::FileFault;
using upd::InstallItem;

namespace {

struct stat statOf(const fs::path& p)
{
    struct stat st
    {
    };
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

const std::string kJournal = "update/temp_files.lst";

mode_t umaskNow()
{
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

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

    TempDir app, outside;
};

TEST_F(InstallFilesTest, ReplacesWithBackupAndKeepsTheMode)
{
    const auto old = app.write("melvora.exe", "old program");
    fs::permissions(old, fs::perms(0750));
    const ino_t oldInode = statOf(old).st_ino;
    app.write("melvora.exe.bak", "older backup");

    const auto out = install({ fetched("melvora.exe", "new program") });
    ASSERT_TRUE(out[0].installed) << out[0].detail;
    EXPECT_EQ(app.read("melvora.exe"), "new program");
    EXPECT_EQ(statOf(old).st_mode & 07777, 0750u);
    // The backup is the old file itself, never copied nor written.
    EXPECT_EQ(app.read("melvora.exe.bak"), "old program");
    EXPECT_EQ(statOf(app.path() / "melvora.exe.bak").st_ino, oldInode);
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
        const ino_t inode = statOf(installed).st_ino;

        const auto out = install({ fetched("melvora.exe", "new program") });

        ASSERT_TRUE(out[0].installed) << c.label << ": " << out[0].detail;
        EXPECT_EQ(out[0].unchanged, c.unchanged) << c.label;
        EXPECT_EQ(app.read("melvora.exe"), "new program") << c.label;
        EXPECT_EQ(statOf(installed).st_ino == inode, c.unchanged) << c.label;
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

TEST_F(InstallFilesTest, NewFilesGetRunBitsOnlyWhenTheyLookRunnable)
{
    const mode_t mask = umaskNow();
    struct Case
    {
        std::string name, bytes;
        mode_t mode;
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
        EXPECT_EQ(statOf(app.path() / cases[i].name).st_mode & 07777, cases[i].mode) << cases[i].name;
        EXPECT_FALSE(app.exists(cases[i].name + ".bak")) << cases[i].name;
    }
}

// A name that cannot be installed leaves its installed file, and its backup, as they were.
TEST_F(InstallFilesTest, FailedNamesLeaveEverythingAsItWas)
{
    fs::create_directory_symlink(outside.path(), app.path() / "plugins");
    fs::create_directory_symlink(outside.path(), app.path() / "update" / "linked");
    fs::create_directories(app.path() / "linked");

    struct Case
    {
        const char* label;
        std::function<InstallItem()> item;
        FileFault fault;
    };
    const std::vector<Case> cases = {
        { "fetched copy differs from the list",
            [&] { return fetched("a.dat", "swapped bytes", std::string("listed bytes!")); }, FileFault::HashMismatch },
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
        { "fetched copy is a FIFO",
            [&] {
                ::mkfifo((app.path() / "update/a.dat").c_str(), 0644);
                return InstallItem { "a.dat", digestOf("x"), true };
            },
            FileFault::NotRegularFile },
        { "installed file is a FIFO",
            [&] {
                fs::remove(app.path() / "a.dat");
                ::mkfifo((app.path() / "a.dat").c_str(), 0644);
                return fetched("a.dat", "new");
            },
            FileFault::NotRegularFile },
        { "folder linked outside", [&] { return fetched("plugins/a.dll", "new"); }, FileFault::SymlinkedFolder },
        { "fetched below a linked folder",
            [&] {
                return InstallItem { "linked/a.dll", digestOf("x"), true };
            },
            FileFault::SymlinkedFolder },
    };
    for (const Case& c : cases) {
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
            EXPECT_FALSE(upd::safefile::isTempName(fs::path(f).filename().string())) << f << " throw at " << throwAt;
    }
}

} // namespace
