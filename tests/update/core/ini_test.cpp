/*
 * Checks how upd::IniFile turns INI bytes into sections, keys and values, using text built in
 * memory and, towards the end, real files in a temporary folder. Most texts are written with LF
 * and go through withEachEnding, so one expected result has to hold for three kinds of line end.
 * The tests then ask the parsed object through readString, sectionLines, sections and hasSection,
 * which have to agree on names, letter case, repeats and the length limit. Files on disk go
 * through readList, which separates a missing file (reads as empty) from one that exists but
 * cannot be opened (throws).
 */
#include "IniFile.h"
#include "ListIntake.h"
#include "support/TempDir.h"

#include <cctype>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using upd::IniFile;

namespace {

using Lines = std::vector<std::string>;

// GBK for 电信, 网通, 数据 and 中 (two bytes each).
const std::string kDianXin = "\xB5\xE7\xD0\xC5";
const std::string kWangTong = "\xCD\xF8\xCD\xA8";
const std::string kShuJu = "\xCA\xFD\xBE\xDD";
const std::string kZhong = "\xD6\xD0";

// The text as written with LF line ends, then with CRLF and with lone CRs: files written on
// Windows, or by an editor that ends lines with CR, read alike.
std::vector<std::pair<const char*, std::string>> withEachEnding(const std::string& lf)
{
    // Working byte by byte does not harm GBK text: a trail byte is 0x40 or above, so it cannot be
    // mistaken for LF. A CR already in the text is kept, so "[s]\r\r\n" becomes "[s]\r\r\r\n" in
    // the CRLF form and "[s]\r\r\r" in the CR form; cases with their own CRs must expect the same
    // result from all of these.
    std::string crlf, cr;
    for (char ch : lf) {
        // Both branches have to be std::string, since one adds two bytes and the other adds one.
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        cr += ch == '\n' ? '\r' : ch;
    }
    return { { "LF", lf }, { "CRLF", crlf }, { "CR", cr } };
}

struct ReadCase
{
    // Also becomes the test's name, so labels must stay distinct once everything but letters and
    // digits is turned into an underscore.
    const char* label;
    // A std::string rather than a C string, so that the text can hold a NUL. The case that does so
    // passes the length 12 explicitly; without it the literal would stop at "k=ab".
    std::string ini;
    std::string section;
    std::string key;
    // "DEF" here means the lookup found nothing and handed back the default. No case uses DEF as a
    // stored value, so the two cannot be confused, and an empty string means the key was found
    // with an empty value.
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.label;
}

class ReadStringTest : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(ReadStringTest, GivesValueOrDefault)
{
    const ReadCase& c = GetParam();
    for (const auto& [ending, text] : withEachEnding(c.ini))
        EXPECT_EQ(IniFile::parse(text).readString(c.section, c.key, "DEF"), c.expected)
            << c.label << " (" << ending << ")";
}

// Many cases come in pairs that fix both sides of a rule, such as a quote pair removed and a
// mismatched one kept. For "CR inside a header leaves no header", the text splits into "[t]",
// "[s", "]" and "k=v", so k still belongs to t. When adding bytes, mind that a hex escape swallows
// every hex digit after it: kZhong is joined to "ABC" with + because in one literal the A would
// become part of the escape.
INSTANTIATE_TEST_SUITE_P(Cases, ReadStringTest,
    ::testing::Values(ReadCase { "plain", "[zerv]\nSubSys=list\n", "zerv", "SubSys", "list" },
        ReadCase {
            "equals sign kept in value", "[update]\nsrv=http://h/p?a=b=c\n", "update", "srv", "http://h/p?a=b=c" },
        ReadCase { "section in other case", "[Zerv]\nSubSys=list\n", "ZERV", "SubSys", "list" },
        ReadCase { "key in other case", "[zerv]\nSubSys=list\n", "zerv", "subSYS", "list" },
        ReadCase { "missing section", "[zerv]\nSubSys=list\n", "update", "SubSys", "DEF" },
        ReadCase { "missing key", "[zerv]\nSubSys=list\n", "zerv", "exe", "DEF" },
        ReadCase { "empty file", "", "zerv", "exe", "DEF" },
        ReadCase { "empty value is not missing", "[zerv]\nexe=\n", "zerv", "exe", "" },
        ReadCase { "blanks around key and value", "[zerv]\n \t exe \t=  a b \t \n", "zerv", "exe", "a b" },
        ReadCase { "blanks around the asked names", "[zerv]\nexe=x\n", " zerv ", "\texe ", "x" },
        ReadCase { "indented section header", "  [zerv]  \nexe=x\n", "zerv", "exe", "x" },
        ReadCase { "text after the bracket", "[zerv] ; note\nexe=x\n", "zerv", "exe", "x" },
        ReadCase { "last bracket closes", "[a]b]\nk=v\n", "a]b", "k", "v" },
        ReadCase { "bracket line without close is a key", "[zerv]\n[k=v\n", "zerv", "[k", "v" },
        ReadCase { "double quotes", "[s]\nk=\"  padded  \"\n", "s", "k", "  padded  " },
        ReadCase { "single quotes", "[s]\nk='x'\n", "s", "k", "x" },
        ReadCase { "only one pair removed", "[s]\nk=\"\"x\"\"\n", "s", "k", "\"x\"" },
        ReadCase { "inner quote kept", "[s]\nk=\"a\"b\"\n", "s", "k", "a\"b" },
        ReadCase { "mismatched quotes kept", "[s]\nk=\"x'\n", "s", "k", "\"x'" },
        ReadCase { "lone quote kept", "[s]\nk=\"\n", "s", "k", "\"" },
        ReadCase { "empty quotes", "[s]\nk=\"\"\n", "s", "k", "" },
        ReadCase { "inline semicolon is value", "[s]\nk=v ; not a comment\n", "s", "k", "v ; not a comment" },
        ReadCase { "comment line is not a key", "[s]\n;k=v\n", "s", "k", "DEF" },
        ReadCase { "key without equals hides a later value", "[s]\nk\nk=v\n", "s", "k", "DEF" },
        ReadCase { "first of repeated keys", "[s]\nk=1\nK=2\n", "s", "k", "1" },
        ReadCase { "first of repeated sections", "[s]\nk=1\n[S]\nk=2\n", "s", "k", "1" },
        ReadCase { "repeated section adds no keys", "[s]\na=1\n[s]\nb=2\n", "s", "b", "DEF" },
        ReadCase { "lines before any section", "k=v\n[s]\n", "", "k", "DEF" },
        ReadCase { "unnamed section is never found", "[]\nk=v\n", "", "k", "DEF" },
        ReadCase { "empty key asked", "[s]\n=v\n", "s", "", "DEF" },
        ReadCase { "NUL ends the value", std::string("[s]\nk=ab\0cd\n", 12), "s", "k", "ab" },
        ReadCase { "last line without newline", "[s]\nk=v", "s", "k", "v" },
        // a CR ends a line wherever it stands, also between LF-ended ones
        ReadCase { "CR inside a line ends it", "[s]\nk=a\rb=c\n", "s", "b", "c" },
        ReadCase { "CR inside a line cuts the value", "[s]\nk=a\rb=c\n", "s", "k", "a" },
        ReadCase { "CR after a section header", "[s]\rk=v\n", "s", "k", "v" },
        ReadCase { "CR inside a header leaves no header", "[t]\n[s\r]\nk=v\n", "t", "k", "v" },
        ReadCase { "CR before LF is one line end", "[s]\r\r\nk=v\r\n", "s", "k", "v" },
        ReadCase { "blanks inside the brackets", "[ zerv ]\nexe=x\n", "zerv", "exe", "x" },
        ReadCase { "tab, VT and FF inside the brackets", "[\t\v\fzerv \t\v\f]\nexe=x\n", "zerv", "exe", "x" },
        ReadCase { "blanks inside a name kept", "[ my zerv ]\nexe=x\n", "my zerv", "exe", "x" },
        ReadCase { "blank-only name is never found", "[ \t\v\f ]\nk=v\n", " ", "k", "DEF" },
        ReadCase { "blank-only name ends the section before", "[s]\nk=1\n[ \t ]\nj=2\n", "s", "j", "DEF" },
        // U+3000, the ideographic space (A1 A1 in GBK), is a character of the name
        ReadCase { "ideographic space not trimmed", "[\xA1\xA1zerv]\nexe=x\n", "zerv", "exe", "DEF" },
        ReadCase { "ideographic space kept in the name", "[ \xA1\xA1zerv ]\nexe=x\n", "\xA1\xA1zerv", "exe", "x" },
        ReadCase { "GBK key and value byte for byte", "[update]\n" + kDianXin + "=http://h/" + kShuJu + "\n", "update",
            kDianXin, "http://h/" + kShuJu },
        // 丄 (81 41) and 乤 (81 61) differ only by a trail byte that looks like 'A'/'a'
        ReadCase { "GBK trail bytes are not folded", "[s]\n\x81\x41=1\n", "s", "\x81\x61", "DEF" },
        ReadCase { "GBK name with ASCII letters folded", "[s]\n" + kZhong + "ABC=1\n", "s", kZhong + "abc", "1" },
        // 乚 is 81 5D: its trail byte is not the closing bracket
        ReadCase { "GBK trail byte like a bracket", "[a\x81\x5D]\nk=v\n", "a\x81\x5D", "k", "v" },
        // section names: long ASCII runs fold eight bytes at a time, GBK characters byte by byte
        ReadCase { "long section name in another case", "[Data_File_0001.DAT]\nk=v\n", "data_file_0001.dat", "k", "v" },
        ReadCase { "section trail bytes are not folded", "[ABCDEFGH\x81\x41]\nk=v\n", "abcdefgh\x81\x61", "k", "DEF" },
        ReadCase {
            "section letters after GBK folded", "[ABCDEFGH\x81\x41XYZ]\nk=v\n", "abcdefgh\x81\x41xyz", "k", "v" }),
    [](const auto& info) {
        std::string name;
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char may hold. "text after the bracket" becomes "text_after_the_bracket"; GoogleTest
        // rejects names with blanks or punctuation.
        for (const char* p = info.param.label; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The limit counts bytes of the value after its quotes are removed, and it holds alike for a value
// read by name, a value in a section line and the caller's default.
TEST(IniFileTest, ValueIsCutAt2047Bytes)
{
    struct Case
    {
        const char* label;
        std::string value;
        std::string expected;
    };
    const std::string ascii(3000, 'x');
    std::string gbk;
    // 1500 characters of two bytes make 3000 bytes. Because 2047 is odd, a cut there would split
    // the 1024th character, so 1023 whole ones remain, 2046 bytes. With "a" in front the same 1023
    // characters end exactly at 2047, and the full limit is used.
    for (int i = 0; i < 1500; ++i)
        gbk += kZhong;
    const std::vector<Case> cases = {
        { "exactly the limit", ascii.substr(0, 2047), ascii.substr(0, 2047) },
        { "one over", ascii.substr(0, 2048), ascii.substr(0, 2047) },
        { "far over", ascii, ascii.substr(0, 2047) },
        { "quotes removed before the cut", "\"" + ascii.substr(0, 2047) + "\"", ascii.substr(0, 2047) },
        // 2047 would end inside a two-byte character
        { "never half a character", gbk, gbk.substr(0, 2046) },
        { "one byte then characters", "a" + gbk, "a" + gbk.substr(0, 2046) },
    };
    for (const Case& c : cases) {
        const IniFile ini = IniFile::parse("[s]\nk=" + c.value + "\n");
        EXPECT_EQ(ini.readString("s", "k", ""), c.expected) << c.label;
        // The key and the equals sign do not count towards the limit: a full value gives a line of
        // 2049 bytes here.
        EXPECT_EQ(ini.sectionLines("s"), Lines { "k=" + c.expected }) << c.label;
    }
    // An IniFile made without parsing has no sections, so this lookup falls back to the default,
    // which is cut as well.
    EXPECT_EQ(IniFile().readString("s", "k", ascii), ascii.substr(0, 2047)) << "default";
}

// A section is listed under its first spelling with the blanks around the name removed, and later
// headers that differ in case or outer blanks add nothing. So "[Melvora.EXE]" and
// "[\tMELVORA.exe\f]" both fold into "melvora.exe". Unnamed and blank-only headers are left out,
// as are the two lines at the end that lack a closing bracket; the CR splits "[b.dat\r]" into
// "[b.dat" and "]".
TEST(IniFileTest, SectionsInFileOrderEachOnce)
{
    const std::string text = "k=before\n"
                             "[melvora.exe]\n"
                             "[data\\b.dat]\n"
                             "[]\n"
                             "[ \t\v\f ]\n"
                             "[Melvora.EXE]\n"
                             "[ spaced ]\n"
                             "[\tMELVORA.exe\f]\n"
                             "["
        + kShuJu
        + "\\a.dat]\n"
          "[data\\B.dat]\n"
          "[\xA1\xA1wide]\n"
          "[a.dat\n"
          "[b.dat\r]\n";
    for (const auto& [ending, bytes] : withEachEnding(text)) {
        const IniFile ini = IniFile::parse(bytes);
        // The parentheses around the list keep the macro from taking its commas as argument
        // separators.
        EXPECT_EQ(
            ini.sections(), (Lines { "melvora.exe", "data\\b.dat", "spaced", kShuJu + "\\a.dat", "\xA1\xA1wide" }))
            << ending;
        EXPECT_TRUE(ini.hasSection("MELVORA.exe")) << ending;
        EXPECT_TRUE(ini.hasSection("spaced")) << ending; // listed and found by the same name
        EXPECT_FALSE(ini.hasSection("a.dat")) << ending;
        EXPECT_FALSE(ini.hasSection("b.dat")) << ending;
    }
    EXPECT_TRUE(IniFile().sections().empty());
}

// The profile functions stop at 16384 bytes of names; every section must still be read.
TEST(IniFileTest, TwentyThousandSectionsAllRead)
{
    constexpr int kCount = 20000;
    std::string text;
    Lines expected;
    std::size_t nameBytes = 0;
    for (int i = 0; i < kCount; ++i) {
        const std::string name = "dir\\file" + std::to_string(i) + ".dat";
        expected.push_back(name);
        // The extra byte stands for the terminator that follows each name in the list the profile
        // functions return.
        nameBytes += name.size() + 1;
        text += "[" + name + "]\ndatetime=2006-3-14 9:" + std::to_string(i % 60) + "\n";
    }
    // Guards the test itself: the names add up to 348890 bytes against the 163840 asked for, so a
    // reader that stopped at the old limit could not pass.
    ASSERT_GT(nameBytes, 16384u * 10);
    // each ending in one pass over the text, also CR-only, where no LF is ever found
    for (const auto& [ending, bytes] : withEachEnding(text)) {
        const IniFile ini = IniFile::parse(bytes);
        EXPECT_EQ(ini.sections(), expected) << ending;
        // A step of 997 samples 21 sections, from 0 to 19940. It shares no factor with 60, so each
        // sampled section has a different minute and a value taken from another sample would show.
        for (int i = 0; i < kCount; i += 997)
            EXPECT_EQ(ini.readString(expected[std::size_t(i)], "datetime", ""), "2006-3-14 9:" + std::to_string(i % 60))
                << ending;
        // The very last section, asked for in another case: 19999 % 60 is 19.
        EXPECT_EQ(ini.readString("DIR\\FILE19999.DAT", "DATETIME", ""), "2006-3-14 9:19") << ending;
    }
}

TEST(IniFileTest, SectionLines)
{
    struct Case
    {
        const char* label;
        std::string ini;
        std::string section;
        Lines expected;
    };
    const std::vector<Case> cases = {
        { "config order kept",
            "[zerv]\nSubSys=x\n[update]\n" + kWangTong + "=http://b/\n" + kDianXin + "=http://a/\nzz=http://c/\n",
            "update", { kWangTong + "=http://b/", kDianXin + "=http://a/", "zz=http://c/" } },
        { "value with equals sign", "[update]\nsrv = http://h/p?a=b \n", "update", { "srv=http://h/p?a=b" } },
        { "empty value", "[update]\nsrv=\n", "update", { "srv=" } },
        { "quotes removed", "[update]\nsrv=\"http://h/\"\n", "update", { "srv=http://h/" } },
        { "repeated key gives the first value", "[s]\nk=1\nx=2\nK=3\n", "s", { "k=1", "x=2", "K=1" } },
        { "comments, blank lines and bare keys left out", "[s]\n;c=1\n\nbare\n=v\na=1\n", "s", { "a=1" } },
        { "first of repeated sections", "[s]\na=1\n[t]\nb=2\n[S]\nc=3\n", "S", { "a=1" } },
        { "section in other case", "[Update]\na=1\n", "UPDATE", { "a=1" } },
        { "section absent", "[zerv]\nexe=a\n", "update", {} },
        { "empty section", "[update]\n[zerv]\nexe=a\n", "update", {} },
        { "CR inside a line", "[update]\na=1\rb=2\n", "update", { "a=1", "b=2" } },
        { "blanks inside the brackets", "[\tupdate ]\na=1\n", "update", { "a=1" } },
        { "blank-only section", "[update]\na=1\n[ ]\nb=2\n", "update", { "a=1" } },
    };
    for (const Case& c : cases)
        for (const auto& [ending, text] : withEachEnding(c.ini))
            EXPECT_EQ(IniFile::parse(text).sectionLines(c.section), c.expected) << c.label << " (" << ending << ")";
}

// Short sections are scanned, long ones indexed; both must follow the same rules.
TEST(IniFileTest, LongAndShortSectionsLookUpAlike)
{
    // Beside the header and the comment line there are five fixed lines, so the sections hold 5,
    // 10, 11, 12, 55 and 505 lines. The fillers stand between the first and the repeated keys,
    // which keeps the duplicates far apart in the long sections.
    for (const int filler : { 0, 5, 6, 7, 50, 500 }) {
        std::string text = "[s]\nBare\nDup=first\n";
        for (int i = 0; i < filler; ++i)
            text += "key" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
        text += "bare=hidden\nDUP=second\n;Note=x\nLast = 'q' \n";
        const IniFile ini = IniFile::parse(text);
        EXPECT_EQ(ini.readString("s", "dup", ""), "first") << filler;
        // "Bare" has no equals sign but still counts as the first key of that name, so
        // "bare=hidden" further down is not reached.
        EXPECT_EQ(ini.readString("s", "BARE", "DEF"), "DEF") << filler;
        EXPECT_EQ(ini.readString("s", "note", "DEF"), "DEF") << filler;
        EXPECT_EQ(ini.readString("s", "LAST", ""), "q") << filler;
        EXPECT_EQ(ini.readString("s", "missing", "DEF"), "DEF") << filler;
        // Without fillers there is no last one to ask for; the name would come out as "KEY-1".
        if (filler > 0) {
            EXPECT_EQ(ini.readString("s", "KEY" + std::to_string(filler - 1), ""), "v" + std::to_string(filler - 1));
        }
        const Lines lines = ini.sectionLines("s");
        // The four are Dup, bare, DUP and Last; "Bare" has no equals sign and ";Note" is a
        // comment. This has to be an ASSERT, since the lines below index back from the end and
        // would run out of range on a short list.
        ASSERT_EQ(lines.size(), std::size_t(filler) + 4) << filler;
        EXPECT_EQ(lines.front(), "Dup=first");
        EXPECT_EQ(lines[lines.size() - 3], "bare="); // its value is read by name, and "Bare" has none
        EXPECT_EQ(lines[lines.size() - 2], "DUP=first");
        EXPECT_EQ(lines.back(), "Last=q");
    }
}

// A list on disk as the run takes it: read once, then parsed.
IniFile readList(const std::filesystem::path& file)
{
    // The record is gone once this returns, while the tests go on reading the result, so the
    // IniFile must not refer to bytes held by the record.
    upd::InstalledRecord record(file);
    return IniFile::parse(record.whole());
}

TEST(IniFileTest, AFileReadsAsItsTextAndAMissingOneAsEmpty)
{
    TempDir dir;
    const std::string text = "[zerv]\nSubSys=" + kShuJu + "\n[update]\n" + kDianXin + "=http://a/\n";
    // Each pass writes the same zerv.ini again, and the last one leaves it in place for the
    // missing-file checks below.
    for (const auto& [ending, bytes] : withEachEnding(text)) {
        const IniFile ini = readList(dir.write("zerv.ini", bytes));
        EXPECT_EQ(ini.readString("zerv", "SubSys", ""), kShuJu) << ending;
        EXPECT_EQ(ini.sectionLines("update"), Lines { kDianXin + "=http://a/" }) << ending;
        EXPECT_EQ(ini.sections(), (Lines { "zerv", "update" })) << ending;
    }

    // a folder where the file should be cannot be opened as one, so it reads as missing
    std::filesystem::create_directories(dir.path() / "folder.ini" / "inside");
    // Four ways to be missing: no such name, no such folder, a path that runs through a file (the
    // zerv.ini left by the loop above), and a folder in place of the file.
    for (const char* missing : { "none.ini", "update/update.ini", "zerv.ini/inside", "folder.ini" }) {
        const IniFile empty = readList(dir.path() / missing);
        EXPECT_TRUE(empty.sections().empty()) << missing;
        EXPECT_EQ(empty.readString("melvora.exe", "datetime", "1900-1-1"), "1900-1-1") << missing;
    }
}

// An existing file that cannot be opened must not pass for an empty list, or the caller would go
// on as if nothing had been recorded.
TEST(IniFileTest, AFileThatCannotBeOpenedThrows)
{
    TempDir dir;
    // a link to itself exists, but is no file and no folder
    std::error_code ec;
    // The target is relative and is resolved in the link's own folder, so it leads back to itself
    // and opening it fails. The error_code overload reports a refusal, as on systems where making
    // links needs a privilege, without throwing, so the test can be skipped.
    std::filesystem::create_symlink("loop.ini", dir.path() / "loop.ini", ec);
    if (ec)
        GTEST_SKIP() << "symbolic links cannot be made here (" << ec.message() << ")";
    // Types derived from std::runtime_error, such as std::system_error, satisfy this too.
    EXPECT_THROW(readList(dir.path() / "loop.ini"), std::runtime_error);
}

} // namespace
