#include "ProgramTree.h"
#include "SafeFile.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using upd::FileError;
using upd::FileFault;
using upd::ProgramTree;
using Base = ProgramTree::Base;

namespace {

std::optional<FileFault> faultOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const FileError& e) {
        return e.fault();
    }
    return std::nullopt;
}

class ProgramTreeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(app.path() / "update");
        fs::create_directories(outside.path());
        app.write("data/old.dat", "old");
        app.write("update/data/old.dat", "old");
        fs::create_directory_symlink(outside.path(), app.path() / "plugins");
        fs::create_directory_symlink(app.path() / "data", app.path() / "inside");
        fs::create_directory_symlink(outside.path(), app.path() / "update" / "plugins");
        app.write("afile", "x");
    }

    TempDir app, outside;
};

TEST_F(ProgramTreeTest, OpensFoldersBelowEitherBaseNeverThroughALink)
{
    struct Case
    {
        const char* label;
        Base base;
        std::string relPath;
        bool create;
        std::optional<FileFault> fault;
        std::string leaf, folder;
    };
    const std::vector<Case> cases = {
        { "in the program folder", Base::Program, "melvora.exe", false, {}, "melvora.exe", "" },
        { "existing subfolder", Base::Program, "data/new.dat", false, {}, "new.dat", "data" },
        { "doubled and dot separators", Base::Program, "data//./new.dat", false, {}, "new.dat", "data" },
        { "missing folders made", Base::Program, "a/b/c/new.dat", true, {}, "new.dat", "a/b/c" },
        { "missing folders below update", Base::Update, "x/y/new.dat", true, {}, "new.dat", "x/y" },
        { "missing folder not made", Base::Program, "z/new.dat", false, FileFault::Missing, "", "" },
        { "folder linked outside", Base::Program, "plugins/a.dll", true, FileFault::SymlinkedFolder, "", "" },
        { "folder linked inside", Base::Program, "inside/a.dll", true, FileFault::SymlinkedFolder, "", "" },
        { "linked folder below update", Base::Update, "plugins/a.dll", true, FileFault::SymlinkedFolder, "", "" },
        { "deeper below a linked folder", Base::Program, "plugins/new/a.dll", true, FileFault::SymlinkedFolder, "",
            "" },
        { "a file on the way", Base::Program, "afile/a.dll", true, FileFault::NotAFolder, "", "" },
        { "parent part", Base::Program, "data/../../a.dll", true, FileFault::NotAFolder, "", "" },
    };
    for (const Case& c : cases) {
        const ProgramTree tree(app.path());
        std::optional<ProgramTree::Place> place;
        const auto fault = faultOf([&] { place = tree.place(c.base, c.relPath, c.create); });
        EXPECT_EQ(fault, c.fault) << c.label;
        if (c.fault)
            continue;
        ASSERT_TRUE(place) << c.label;
        EXPECT_EQ(place->leaf, c.leaf) << c.label;
        EXPECT_EQ(place->folder, c.folder) << c.label;
        // The descriptor is the folder the path names.
        struct stat viaFd, viaPath;
        ASSERT_EQ(::fstat(place->dir.get(), &viaFd), 0);
        const fs::path expected = (c.base == Base::Update ? app.path() / "update" : app.path()) / c.folder;
        ASSERT_EQ(::stat(expected.c_str(), &viaPath), 0) << c.label;
        EXPECT_EQ(viaFd.st_ino, viaPath.st_ino) << c.label;
    }
    EXPECT_TRUE(fs::is_empty(outside.path())) << "something was made outside the program folder";
}

TEST_F(ProgramTreeTest, TheUpdateFolderIsNeverMade)
{
    fs::remove_all(app.path() / "update");
    EXPECT_EQ(faultOf([&] { ProgramTree tree(app.path()); }), FileFault::Missing);
    EXPECT_FALSE(fs::exists(app.path() / "update"));

    fs::create_directory_symlink(outside.path(), app.path() / "update");
    EXPECT_EQ(faultOf([&] { ProgramTree tree(app.path()); }), FileFault::SymlinkedFolder);
}

TEST_F(ProgramTreeTest, OpensOnlyRegularFilesAndNeverBlocks)
{
    const fs::path dir = app.path() / "data";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    fs::create_symlink(dir / "old.dat", dir / "link");
    fs::create_symlink("/dev/zero", dir / "device");
    fs::create_directory(dir / "folder");

    const upd::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    struct Case
    {
        std::string leaf;
        std::optional<FileFault> fault;
    };
    for (const Case& c : std::vector<Case> { { "old.dat", {} }, { "fifo", FileFault::NotRegularFile },
             { "link", FileFault::NotRegularFile }, { "device", FileFault::NotRegularFile },
             { "folder", FileFault::NotRegularFile }, { "missing", FileFault::Missing } }) {
        upd::UniqueFd fd;
        EXPECT_EQ(faultOf([&] { fd = ProgramTree::openRegular(folder.get(), c.leaf); }), c.fault) << c.leaf;
        if (!c.fault) {
            // Blocking again, as a plain open would be.
            EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << c.leaf;
            char buf[4] = {};
            EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 3) << c.leaf;
        }
    }
}

TEST_F(ProgramTreeTest, SweepRemovesTemporariesOfEndedRunsOnly)
{
    const std::string other = "4242";
    const std::string self = std::to_string(::getpid());
    const std::vector<std::string> stale = {
        ".melvora.exe.tmp-" + other + "-0",
        "data/.big.dat.tmp-" + other + "-17",
        "data/.big.dat.bak.tmp-" + other + "-3",
        "data/.big.dat.tmp-1-0",
        "update/.temp_update.ini.tmp-" + other + "-1",
        "update/data/.big.dat.tmp-" + other + "-2",
    };
    const std::vector<std::string> kept = {
        ".melvora.exe.tmp-" + self + "-0", // this run's own
        "data/.big.dat.tmp-" + other, // not our pattern
        "data/big.dat.tmp-" + other + "-0",
        "other/.x.tmp-" + other + "-0", // a folder no listed name touches
    };
    const auto write = [&] {
        for (const auto& f : stale)
            app.write(f, "left by a kill");
        for (const auto& f : kept)
            app.write(f, "keep");
    };
    write();
    // A folder with our pattern's name is not a file of ours.
    fs::create_directory(app.path() / ("data/.dir.tmp-" + other + "-0"));
    const std::vector<std::string> touched { "melvora.exe", "data/big.dat", "plugins/a.dll", "missing/x" };

    {
        // While another run has the tree open, its files may be in the making.
        const ProgramTree running(app.path());
        ProgramTree(app.path()).sweepStaleTemps(touched);
        for (const auto& f : stale)
            EXPECT_TRUE(app.exists(f)) << f;
    }

    ProgramTree(app.path()).sweepStaleTemps(touched);
    for (const auto& f : stale)
        EXPECT_FALSE(app.exists(f)) << f;
    for (const auto& f : kept)
        EXPECT_TRUE(app.exists(f)) << f;
    EXPECT_TRUE(fs::is_directory(app.path() / ("data/.dir.tmp-" + other + "-0")));
}

TEST(TempNameTest, RecognisesOnlyItsOwnPattern)
{
    pid_t pid = 0;
    const std::string made = upd::safefile::tempName("melvora.exe");
    ASSERT_TRUE(upd::safefile::isTempName(made, &pid));
    EXPECT_EQ(pid, ::getpid());
    EXPECT_TRUE(upd::safefile::isTempName(upd::safefile::tempName(std::string(255, 'n'))));
    for (const char* other : { "melvora.exe", ".melvora.exe", ".tmp-1-2", "..tmp-1-2", ".a.tmp-1-", ".a.tmp--2",
             ".a.tmp-x-2", ".a.tmp-1-2x", "a.tmp-1-2" })
        EXPECT_FALSE(upd::safefile::isTempName(other)) << other;
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
