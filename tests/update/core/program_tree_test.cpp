/*
 * Checks how folders below a program folder are opened, locked and journaled, and how temporaries
 * left by a killed run are swept. A ProgramTree holds a lock while it lives, and place() turns a
 * base and a relative path into an open folder and a leaf name. Folders opened for writing are
 * entered in update/temp_files.lst under the run's tag. A later tree's sweepTemporaries() reads
 * those records and removes files whose names carry the recorded tag. The fixture adds links to
 * folders in and outside the program folder, so that the tests can show they are refused.
 */
#include "NativeFile.h"
#include "ProgramTree.h"
#include "SafeFile.h"
#include "support/TempDir.h"
#include "support/TestPlatform.h"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using upd::FileError;
using upd::FileFault;
using upd::ProgramTree;
using Base = ProgramTree::Base;

namespace {

// Runs f and turns a thrown FileError into its fault, so that tables can compare faults as values;
// no exception gives nullopt. An exception of another type passes through and fails the test.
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
        // The update folder has to be there before a tree is made: the constructor throws Missing
        // without it and does not make it.
        fs::create_directories(app.path() / "update");
        fs::create_directories(outside.path());
        app.write("data/old.dat", "old");
        app.write("update/data/old.dat", "old");
        // Where links cannot be made these are left out, and tests that need them must look at
        // `linked` first. "inside" leads to a folder of the program itself, to show that a link is
        // refused wherever it leads.
        if (linked) {
            fs::create_directory_symlink(outside.path(), app.path() / "plugins");
            fs::create_directory_symlink(app.path() / "data", app.path() / "inside");
            fs::create_directory_symlink(outside.path(), app.path() / "update" / "plugins");
        }
        app.write("afile", "x");
    }

    const std::string noLinks = testplatform::cannotLink();
    // Initialised from noLinks, so it must stay declared after it: members are set up in order of
    // declaration.
    const bool linked = noLinks.empty();
    TempDir app, outside;
};

// One row for checkPlaces. An empty fault means that place() must succeed and give this leaf and
// folder; with a fault set, leaf and folder are not looked at.
struct PlaceCase
{
    const char* label;
    Base base;
    std::string relPath;
    bool create;
    std::optional<FileFault> fault;
    std::string leaf, folder;
};

// Runs the rows in order on the same folder on disk, so folders made by one row are still there
// for the next.
void checkPlaces(const TempDir& app, const std::vector<PlaceCase>& cases)
{
    for (const PlaceCase& c : cases) {
        // Made anew for each row and gone at its end, which gives up the lock; a second tree alive
        // at the same time would throw Busy.
        const ProgramTree tree(app.path());
        std::optional<ProgramTree::Place> place;
        const auto fault = faultOf([&] { place = tree.place(c.base, c.relPath, c.create); });
        EXPECT_EQ(fault, c.fault) << c.label;
        if (c.fault)
            continue;
        ASSERT_TRUE(place) << c.label;
        EXPECT_EQ(place->leaf, c.leaf) << c.label;
        // The folder comes back relative to its base, without doubled or dot separators:
        // "data//./new.dat" gives "data" and "new.dat", and a file directly in the base gives "".
        EXPECT_EQ(place->folder, c.folder) << c.label;
        // The descriptor is the folder the path names.
        const fs::path expected = (c.base == Base::Update ? app.path() / "update" : app.path()) / c.folder;
        const upd::UniqueFd viaPath = upd::native::openFolderPath(expected);
        ASSERT_TRUE(viaPath) << c.label;
        // Compares the identity of the two open folders and not their paths, so a descriptor
        // opened on some other folder is caught even when the text is right.
        const auto a = upd::native::infoOf(place->dir.get()), b = upd::native::infoOf(viaPath.get());
        ASSERT_TRUE(a && b) << c.label;
        EXPECT_EQ(a->id, b->id) << c.label;
    }
}

TEST_F(ProgramTreeTest, OpensFoldersBelowEitherBase)
{
    checkPlaces(app,
        {
            { "in the program folder", Base::Program, "melvora.exe", false, {}, "melvora.exe", "" },
            { "existing subfolder", Base::Program, "data/new.dat", false, {}, "new.dat", "data" },
            { "doubled and dot separators", Base::Program, "data//./new.dat", false, {}, "new.dat", "data" },
            { "missing folders made", Base::Program, "a/b/c/new.dat", true, {}, "new.dat", "a/b/c" },
            { "missing folders below update", Base::Update, "x/y/new.dat", true, {}, "new.dat", "x/y" },
            { "missing folder not made", Base::Program, "z/new.dat", false, FileFault::Missing, "", "" },
            { "a file on the way", Base::Program, "afile/a.dll", true, FileFault::NotAFolder, "", "" },
            { "parent part", Base::Program, "data/../../a.dll", true, FileFault::NotAFolder, "", "" },
        });
}

TEST_F(ProgramTreeTest, OpensNoFolderThroughALink)
{
    if (!linked)
        GTEST_SKIP() << noLinks;
    checkPlaces(app,
        {
            { "folder linked outside", Base::Program, "plugins/a.dll", true, FileFault::SymlinkedFolder, "", "" },
            { "folder linked inside", Base::Program, "inside/a.dll", true, FileFault::SymlinkedFolder, "", "" },
            { "linked folder below update", Base::Update, "plugins/a.dll", true, FileFault::SymlinkedFolder, "", "" },
            { "deeper below a linked folder", Base::Program, "plugins/new/a.dll", true, FileFault::SymlinkedFolder, "",
                "" },
        });
    // A refusal alone would not show this: with create set, "plugins/new/a.dll" could have made
    // "new" behind the link before the fault was thrown.
    EXPECT_TRUE(fs::is_empty(outside.path())) << "something was made outside the program folder";
}

TEST_F(ProgramTreeTest, TheUpdateFolderIsNeverMade)
{
    // Takes the links below update away with it, but not what they lead to, since remove_all does
    // not follow links.
    fs::remove_all(app.path() / "update");
    EXPECT_EQ(faultOf([&] { ProgramTree tree(app.path()); }), FileFault::Missing);
    EXPECT_FALSE(fs::exists(app.path() / "update"));

    if (!linked)
        GTEST_SKIP() << noLinks;
    // The name is taken by a link to a real folder now, so the fault must change from Missing to
    // SymlinkedFolder.
    fs::create_directory_symlink(outside.path(), app.path() / "update");
    EXPECT_EQ(faultOf([&] { ProgramTree tree(app.path()); }), FileFault::SymlinkedFolder);
}

TEST_F(ProgramTreeTest, OpensOnlyRegularFilesAndNeverBlocks)
{
    const fs::path dir = app.path() / "data";
    fs::create_directory(dir / "folder");
    const upd::UniqueFd folder = upd::native::openFolderPath(dir);
    struct Case
    {
        std::string leaf;
        std::optional<FileFault> fault;
    };
    const auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            upd::UniqueFd fd;
            // A plain open of a fifo for reading waits until someone opens it for writing, so a
            // call that blocks would hang the test here. The links are refused as well, even the
            // one that leads to a regular file in the same folder.
            EXPECT_EQ(faultOf([&] { fd = ProgramTree::openRegular(folder.get(), c.leaf); }), c.fault) << c.leaf;
            if (!c.fault) {
                char buf[4] = {};
                // The buffer has room for four bytes and the file holds "old", so 3 shows that the
                // descriptor reads the right file to its end.
                EXPECT_EQ(upd::native::readSome(fd.get(), buf, sizeof buf), 3) << c.leaf;
            }
        }
    };
    // Run before the skip below, so that these cases are checked on platforms without fifos too.
    check({ { "old.dat", {} }, { "folder", FileFault::NotRegularFile }, { "missing", FileFault::Missing } });

    if (const std::string why = testplatform::cannotMakeFifos(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(testplatform::makeFifo(dir / "fifo"));
    fs::create_symlink(dir / "old.dat", dir / "link");
    fs::create_symlink("/dev/zero", dir / "device");
    check({ { "fifo", FileFault::NotRegularFile }, { "link", FileFault::NotRegularFile },
        { "device", FileFault::NotRegularFile } });
}

TEST_F(ProgramTreeTest, OneTreeAtATime)
{
    {
        // The inner block ends this tree's life; the lock goes with it, and the same folder can be
        // opened again below.
        const ProgramTree running(app.path());
        EXPECT_EQ(faultOf([&] { ProgramTree second(app.path()); }), FileFault::Busy);
    }
    EXPECT_EQ(faultOf([&] { ProgramTree again(app.path()); }), std::nullopt);
}

// User files in any shape, the old temporary form's and ours made by hand among them.
const std::vector<std::string> kUserFiles = {
    ".budget.xls.tmp-2024-06",
    "data/.notes.txt.tmp-1-1",
    "update/.settings.ini.tmp-" + std::to_string(::getpid()) + "-0",
    "update/data/.old.dat.tmp-4242-3",
    ".melvora.exe.~upd.0123456789abcdef.0",
    "data/.old.dat.~upd.fedcba9876543210.12",
};

// The journal's raw text. A record is the run's tag, a space, the folder relative to the program
// folder and a closing NUL; the program folder itself is the empty name.
std::string journal(const TempDir& app)
{
    return app.read("update/temp_files.lst");
}

TEST_F(ProgramTreeTest, FoldersHandedOutForWritingAreJournaledFirst)
{
    const std::string tag = upd::safefile::tempTag();
    {
        const ProgramTree tree(app.path());
        tree.place(Base::Program, "melvora.exe", false);
        tree.place(Base::Program, "data/old.dat", false);
        // (On Windows the journal is there from the start: it holds the lock.)
        EXPECT_EQ(journal(app), "") << "reading enters nothing";
        tree.place(Base::Program, "a/b/new.dat", true);
        // The NUL is added as a char, since one inside a string literal would end the text there.
        EXPECT_EQ(journal(app), tag + " a/b" + '\0');
        tree.place(Base::Program, "a/b/other.dat", true);
        tree.place(Base::Update, "x.dat", true);
        tree.place(Base::Program, "update/y.dat", true); // the same folder
        tree.place(Base::Update, "data/z.dat", true);
        tree.place(Base::Program, "top.dat", true);
    }
    // Records stand in the order of first writing, one for each folder. The second file in a/b
    // adds nothing, "update/y.dat" from the program base meets the record of "x.dat" from the
    // update base, and "top.dat" gives the record with the empty folder.
    EXPECT_EQ(
        journal(app), tag + " a/b" + '\0' + tag + " update" + '\0' + tag + " update/data" + '\0' + tag + " " + '\0');
}

// A batch's folders are opened once each; one opened to read is still entered in the journal
// before it is handed out for writing.
TEST_F(ProgramTreeTest, KeptFoldersAreOpenedOnceAndJournaledWhenWritten)
{
    const std::string tag = upd::safefile::tempTag();
    const ProgramTree tree(app.path());
    // Passed to each place() call of the batch, it keeps the folders already opened, so a later
    // file in the same folder gets the same handle.
    ProgramTree::Folders folders;
    const auto read = tree.place(Base::Program, "data/old.dat", false, folders);
    EXPECT_EQ(read.leaf, "old.dat");
    EXPECT_EQ(journal(app), "") << "reading enters nothing";
    const auto written = tree.place(Base::Program, "data/new.dat", true, folders);
    EXPECT_EQ(written.dir, read.dir) << "the folder kept";
    EXPECT_EQ(written.leaf, "new.dat");
    // The folder was already kept from reading, so finding it there must not skip the journal: the
    // record is written when the folder is first asked for with create set.
    EXPECT_EQ(journal(app), tag + " data" + '\0');
    const auto fetched = tree.place(Base::Update, "data/old.dat", false, folders);
    EXPECT_NE(fetched.dir, read.dir) << "the same path below the other base";
    const auto made = tree.place(Base::Program, "a/b/c.dat", true, folders);
    EXPECT_TRUE(fs::is_directory(app.path() / "a" / "b"));
    // The three are data, update/data and a/b. The journal below has two records, because
    // update/data was opened for reading alone.
    EXPECT_EQ(folders.size(), 3u);
    EXPECT_EQ(journal(app), tag + " data" + '\0' + tag + " a/b" + '\0');
    EXPECT_EQ(faultOf([&] { tree.place(Base::Program, "afile/x.dat", false, folders); }), FileFault::NotAFolder);
    if (linked) {
        EXPECT_EQ(
            faultOf([&] { tree.place(Base::Program, "plugins/x.dat", true, folders); }), FileFault::SymlinkedFolder);
    }
    EXPECT_EQ(folders.size(), 3u) << "nothing kept of a refused place";
    // The handle is the folder's: a file made through it is there.
    bool exists = false;
    EXPECT_TRUE(upd::native::createNewAt(made.dir, "c.dat", 0644, exists));
    EXPECT_TRUE(fs::is_regular_file(app.path() / "a" / "b" / "c.dat"));
}

// What a run killed after making its temporaries left: every one of them goes with the next
// tree's sweep, and nothing else does, whatever its name.
TEST_F(ProgramTreeTest, SweepRemovesOnlyWhatTheJournalNames)
{
    for (const auto& f : kUserFiles)
        app.write(f, "the user's");
    std::vector<std::string> left;
    // Carries this run's tag and the right form, but "other" is never passed to place(), so no
    // record names it and the sweep must leave it.
    const std::string elsewhere = "other/" + upd::safefile::tempName("x");
    {
        // Stands in for the killed run: it goes out of scope without a sweep, so the lock is given
        // up while the journal and the temporaries stay.
        const ProgramTree killed(app.path());
        for (const auto& [base, rel] : std::vector<std::pair<Base, std::string>> { { Base::Program, "melvora.exe" },
                 { Base::Program, "data/old.dat" }, { Base::Update, "temp_update.ini" },
                 { Base::Update, "data/old.dat" }, { Base::Program, "data/old.dat.bak" } }) {
            // The create flag is what enters the folder in the journal; without it the sweep would
            // not look there. The five files lie in four folders.
            const ProgramTree::Place p = killed.place(base, rel, true);
            const std::string name = upd::safefile::tempName(p.leaf);
            const std::string where
                = (base == Base::Update ? "update/" : "") + (p.folder.empty() ? "" : p.folder + "/");
            app.write(where + name, "half written");
            left.push_back(where + name);
        }
        // Ours in form and tag, but in a folder the run never wrote to.
        app.write(elsewhere, "the user's copy");
        // The constructor throws, so the sweep is not reached and the running tree keeps its
        // temporaries.
        EXPECT_EQ(faultOf([&] { ProgramTree(app.path()).sweepTemporaries(); }), FileFault::Busy);
    }
    for (const auto& f : left)
        ASSERT_TRUE(app.exists(f)) << f;
    // A folder in our form is not a file of ours.
    fs::create_directory(app.path() / "data" / upd::safefile::tempName("dir"));

    ProgramTree(app.path()).sweepTemporaries();

    for (const auto& f : left)
        EXPECT_FALSE(app.exists(f)) << f;
    // Two of these have our form and lie in journaled folders, but with tags that no record there
    // names. Form and folder are not enough: the tag must match too.
    for (const auto& f : kUserFiles)
        EXPECT_EQ(app.read(f), "the user's") << f;
    EXPECT_TRUE(app.exists(elsewhere));
    EXPECT_EQ(journal(app), "");
}

// The journal is only ever trusted to name folders below the program folder, reached without a
// link; a record cut short by a kill names nothing.
TEST_F(ProgramTreeTest, SweepFollowsNoRecordOutOfTheTree)
{
    const std::string tag = "00112233445566aa";
    // A well-formed name under the tag that the records use, so that whether a copy is removed
    // depends on its folder's record alone.
    const std::string ours = ".f.~upd." + tag + ".1";
    for (const auto& where : { outside.path() / ours, app.path() / "data" / ours, app.path() / "update" / ours })
        std::ofstream(where) << "x";
    // In turn: a linked folder, a path through the parent, an absolute path, a link below update,
    // a record without a tag, a folder that does not exist, the one good record, and a last one
    // without its NUL. The good one comes after the bad ones, so the sweep has to go on past them.
    const std::string records = tag + " plugins" + '\0' + tag + " ../" + outside.path().filename().string() + '\0' + tag
        + " " + outside.path().string() + '\0' + tag + " update/plugins" + '\0' + "garbage" + '\0' + tag
        + " missing/folder" + '\0' + tag + " update" + '\0' + tag + " dat";
    app.write("update/temp_files.lst", records);

    ProgramTree(app.path()).sweepTemporaries();

    EXPECT_TRUE(fs::exists(outside.path() / ours));
    EXPECT_TRUE(app.exists("data/" + ours)) << "cut short: names no folder";
    // Shows that the sweep did run; without it the two checks above would also hold for a sweep
    // that did nothing.
    EXPECT_FALSE(app.exists("update/" + ours));
}

TEST(TempNameTest, RecognisesOnlyItsOwnForm)
{
    std::string tag;
    const std::string made = upd::safefile::tempName("melvora.exe");
    ASSERT_TRUE(upd::safefile::isTempName(made, &tag)) << made;
    EXPECT_EQ(tag, upd::safefile::tempTag());
    EXPECT_EQ(tag.size(), 16u);
    // The same leaf in the same run gives a new name, so two temporaries for one file do not
    // collide.
    EXPECT_NE(upd::safefile::tempName("melvora.exe"), made);
    // A leaf of 255 characters leaves no room for the dots, the tag and the number, so the name
    // must be shortened and still be recognised.
    EXPECT_TRUE(upd::safefile::isTempName(upd::safefile::tempName(std::string(255, 'n'))));
    EXPECT_LE(upd::safefile::tempName(std::string(255, 'n')).size(), 255u);
    for (const std::string& other : kUserFiles) {
        // For a name without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole
        // name is taken.
        const std::string leaf = other.substr(other.rfind('/') + 1);
        EXPECT_EQ(upd::safefile::isTempName(leaf), leaf.find(".~upd.") != std::string::npos) << other;
    }
    // Near misses: no leaf, no number, a tag of 15 digits, upper case digits, a letter after the
    // number, a tag too long, no leading dot, and another temporary form.
    for (const char* other : { "melvora.exe", ".melvora.exe", ".~upd.0123456789abcdef.0", "..~upd.0123456789abcdef.0",
             ".a.~upd.0123456789abcdef.", ".a.~upd.0123456789abcde.1", ".a.~upd.0123456789ABCDEF.1",
             ".a.~upd.0123456789abcdef.1x", ".a.~upd.0123456789abcdefg.1", "a.~upd.0123456789abcdef.1", ".a.tmp-1-2" })
        EXPECT_FALSE(upd::safefile::isTempName(other)) << other;
}

} // namespace
