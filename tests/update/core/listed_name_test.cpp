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

TEST(ListedNameTest, DisplayIsTheListedNameInUtf8)
{
    EXPECT_EQ(ListedName::map(kShuJu + "\\" + kBing).display, kShuJuUtf8 + "\\" + kBingUtf8);
    EXPECT_EQ(ListedName::map("..\\x").display, "..\\x");
    EXPECT_EQ(ListedName::map("a\xFF").display, "a\xEF\xBF\xBD"); // refused, still shown
}

TEST(ListedNameTest, LastPart)
{
    struct Case
    {
        std::string listed;
        std::string last;
    };
    const std::vector<Case> cases = {
        { "melvora.exe", "melvora.exe" },
        { "a\\b\\c.exe", "c.exe" },
        { "a/b", "b" },
        { "a\\b/c", "c" },
        { "dir\\" + kBing, kBing },
        { kBing, kBing },
        { kBing + "x", kBing + "x" },
        { "a\\", "" },
        { "", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ListedName::map(c.listed).lastPart(), c.last) << c.listed;
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
