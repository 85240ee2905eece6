#include "ListedName.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using upd::ListedName;

namespace {

// 昞 is GBK 95 5C: its trail byte has the value of "\".
const std::string kBing = "\x95\x5C";
const std::string kBingUtf8 = "\xE6\x98\x9E";
// 数据 (data)
const std::string kShuJu = "\xCA\xFD\xBE\xDD";
const std::string kShuJuUtf8 = "\xE6\x95\xB0\xE6\x8D\xAE";

TEST(ListedNameTest, MapsOrRefuses)
{
    struct Case
    {
        std::string listed;
        std::string relPath; // empty: refused
    };
    const std::vector<Case> cases = {
        { "melvora.exe", "melvora.exe" }, { "data\\a.dat", "data/a.dat" }, { "data/a.dat", "data/a.dat" },
        { "data\\sub\\a.dat", "data/sub/a.dat" }, { kShuJu + "\\a.dat", kShuJuUtf8 + "/a.dat" },
        { kBing + ".txt", kBingUtf8 + ".txt" }, { "dir\\" + kBing, "dir/" + kBingUtf8 },
        { kBing + "\\x", kBingUtf8 + "/x" }, { kBing + "..", kBingUtf8 + ".." }, // one part "昞..", not "\" and ".."
        { "...", "..." }, { "a\\..b", "a/..b" }, { "a\\.\\b", "a/./b" }, { "..", "" }, { "..\\x", "" }, { "../x", "" },
        { "a\\..\\b", "" }, { "a\\..", "" }, { "a/../../b", "" }, { "\\abs", "" }, { "/abs", "" },
        { "\\\\server\\share\\x", "" }, { "C:\\x", "" }, { "C:x", "" }, { "c:/x", "" }, { "a\\b:c", "" }, { "", "" },
        { std::string("a\0b", 3), "" }, { "\xD6", "" }, // lead byte without its trail
        { "a\xFF\xFF.dat", "" }, // not GBK
        { "\x81\x20", "" }, // trail byte out of range
    };
    for (const Case& c : cases) {
        const ListedName n = ListedName::map(c.listed);
        EXPECT_EQ(n.listed, c.listed);
        EXPECT_EQ(n.refused, c.relPath.empty()) << c.listed;
        EXPECT_EQ(n.relPath, c.relPath) << c.listed;
    }
}

// Within one list, names that would land on the updater's own files, or on each other's, are
// refused; the others map as they would alone.
TEST(ListedNameTest, ListRefusesTheUpdatersOwnFiles)
{
    struct Case
    {
        std::vector<std::string> list;
        std::vector<const char*> why; // per name: nullptr accepted, else part of the reason
    };
    const std::vector<Case> cases = {
        { { "melvora.exe", "data\\a.dat", "update.txt", "update\\new.dat" }, { nullptr, nullptr, nullptr, nullptr } },
        { { "update.ini", "UPDATE.INI", ".\\update.ini", "temp_update.ini", "a\\.\\..\\update.ini" },
            { "record", "record", "record", "record", "out of the program" } },
        { { "update\\update.ini", "Update\\Temp_Update.ini", "update\\\\update.ini", ".\\update\\.\\update.ini" },
            { "installed over", "installed over", "installed over", "installed over" } },
        { { "a.dll.minisig", "update.ini.minisig", "update\\update.ini.minisig", "x.MINISIG" },
            { "signature", "signature", "signature", "signature" } },
        { { "melvora.exe", "melvora.exe.bak", "MELVORA.EXE.BAK", "other.bak", "data\\x", "data\\x.bak" },
            { nullptr, "backup", "backup", nullptr, nullptr, "backup" } },
        // the backup's name comes first: still the backup of a listed file
        { { "a.bak", "a" }, { "backup", nullptr } },
        { { "a.dll", "update\\a.dll", "update\\b.dll" }, { nullptr, "download", nullptr } },
        { { "a.dll", ".\\a.dll", "A.DLL", "b\\\\c", "b\\c" },
            { nullptr, "same file", "same file", nullptr, "same file" } },
        { { ".", ".\\", "a", "..\\x" }, { "no file", "no file", nullptr, "out of the program" } },
        { { "\xFF" }, { "GBK" } },
        { { "temp_files.lst", "update\\temp_files.lst", "temp_files.lst.txt" }, { "journal", "journal", nullptr } },
        { { "temp_partials.lst", "update\\temp_partials.lst" }, { "journal", "journal" } },
        // A file in the form of the updater's temporaries, which a sweep may take for one a killed
        // run left; the old form and near misses are names like any other.
        { { ".a.dll.~upd.0123456789abcdef.0", "data\\.b.~upd.fedcba9876543210.12", ".C.~UPD.0123456789ABCDEF.3",
              ".a.dll.tmp-1-1", ".a.~upd.0123456789abcdef", "a.~upd.0123456789abcdef.0" },
            { "temporary", "temporary", "temporary", nullptr, nullptr, nullptr } },
    };
    for (const auto& c : cases) {
        const auto names = ListedName::mapList(c.list);
        ASSERT_EQ(names.size(), c.list.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(c.list[i]);
            EXPECT_EQ(names[i].listed, c.list[i]);
            EXPECT_EQ(names[i].refused, c.why[i] != nullptr) << names[i].why;
            if (c.why[i]) {
                EXPECT_TRUE(names[i].relPath.empty());
                EXPECT_NE(names[i].why.find(c.why[i]), std::string::npos) << names[i].why;
            } else {
                EXPECT_EQ(names[i].relPath, ListedName::map(c.list[i]).relPath);
                EXPECT_TRUE(names[i].why.empty());
            }
        }
    }
}

TEST(ListedNameTest, DisplayIsTheListedNameInUtf8)
{
    EXPECT_EQ(ListedName::map(kShuJu + "\\" + kBing).display, kShuJuUtf8 + "\\" + kBingUtf8);
    EXPECT_EQ(ListedName::map("..\\x").display, "..\\x");
    EXPECT_EQ(ListedName::map("a\xFF").display, "a\xEF\xBF\xBD"); // refused, still shown
}

} // namespace
