/*
 * Checks that configuration text is read into GBK values whether it comes as GBK or as UTF-8 with
 * a byte order mark. A table of byte strings goes through Config::parse, and further tests look up
 * server addresses by name and load zerv.ini from a folder. Expected values are built with gbk(),
 * so the source can hold readable UTF-8.
 */
#include "Config.h"
#include "Gbk.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string gbk(const std::string& utf8)
{
    // Dereferenced unchecked, so the text passed in must have a GBK form; the case with an emoji
    // adds its "?" by hand for that reason.
    return *upd::gbk::fromUtf8(utf8);
}

// The UTF-8 byte order mark; with it in front, parse converts the text and sets fromUtf8.
const std::string kBom = "\xEF\xBB\xBF";

struct Expected
{
    std::string subSys, exe, key;
    std::vector<std::pair<std::string, std::string>> servers; // GBK bytes
    bool fromUtf8 = false;
};

struct Case
{
    // Becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores, and must be unique in the table.
    const char* name;
    std::string bytes;
    Expected expected;
};

class ConfigParse : public ::testing::TestWithParam<Case>
{
};

TEST_P(ConfigParse, ReadsEveryValueInGbk)
{
    const Case& c = GetParam();
    const upd::Config config = upd::Config::parse(c.bytes);
    EXPECT_EQ(config.subSys, c.expected.subSys);
    EXPECT_EQ(config.exe, c.expected.exe);
    EXPECT_EQ(config.publisherKey, c.expected.key);
    // Copied into plain pairs so that one comparison checks names, addresses, their order and
    // their number.
    std::vector<std::pair<std::string, std::string>> servers;
    for (const auto& s : config.servers)
        servers.push_back({ s.name, s.address });
    EXPECT_EQ(servers, c.expected.servers);
    EXPECT_EQ(config.fromUtf8, c.expected.fromUtf8);
}

// The second address contains "=" itself, which shows that only the first one in a line splits
// name from value.
const std::string kGbkFile = gbk("[zerv]\r\nSubSys=melvora\r\nexe=启动.sh\r\nPublisherKey=RWQkey\r\n"
                                 "[update]\r\n电信=http://a.example/\r\nbackup=http://b.example/?x=1=2\r\n");
const Expected kGbkValues { "melvora", gbk("启动.sh"), "RWQkey",
    { { gbk("电信"), "http://a.example/" }, { "backup", "http://b.example/?x=1=2" } } };

// The marked file has the same text as the GBK one and must give the same values, with only
// fromUtf8 different. A character without a GBK form becomes one "?", a mark alone still sets the
// flag, and a name with nothing after "=" stays in the list with an empty address.
INSTANTIATE_TEST_SUITE_P(Files, ConfigParse,
    ::testing::Values(Case { "Gbk", kGbkFile, kGbkValues },
        Case { "Utf8WithMark",
            kBom
                + "[zerv]\r\nSubSys=melvora\r\nexe=启动.sh\r\nPublisherKey=RWQkey\r\n"
                  "[update]\r\n电信=http://a.example/\r\nbackup=http://b.example/?x=1=2\r\n",
            { kGbkValues.subSys, kGbkValues.exe, kGbkValues.key, kGbkValues.servers, true } },
        // Without the mark the bytes are GBK, whatever they look like.
        Case { "Utf8WithoutMarkStaysBytes", "[update]\n电信=http://a.example/\n",
            { "", "", "", { { "电信", "http://a.example/" } }, false } },
        Case { "MarkWithNoGbkForm", kBom + "[update]\n电信😀=http://a.example/\n",
            { "", "", "", { { gbk("电信") + "?", "http://a.example/" } }, true } },
        Case { "MarkOnly", kBom, { "", "", "", {}, true } },
        Case { "OtherLetterCaseAndQuotes", "[ZERV]\nsubsys=\"M\"\nEXE=run\n[Update]\nA=\nB=http://b/\n",
            { "M", "run", "", { { "A", "" }, { "B", "http://b/" } }, false } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigTest, AddressOfANameDefaultsToHttp)
{
    const upd::Config config = upd::Config::parse(kGbkFile);
    EXPECT_EQ(config.addressOf(gbk("电信")), "http://a.example/");
    // Names are matched without regard to letter case: the file says "backup".
    EXPECT_EQ(config.addressOf("BACKUP"), "http://b.example/?x=1=2");
    // An unknown name gives the bare scheme, not an empty text.
    EXPECT_EQ(config.addressOf("gone"), "http://");
    EXPECT_EQ(
        upd::Config::parse(kBom + "[update]\n电信=http://u.example/\n").addressOf(gbk("电信")), "http://u.example/");
}

TEST(ConfigTest, LoadsFromTheProgramFolder)
{
    TempDir dir;
    EXPECT_TRUE(upd::Config::load(dir.str()).servers.empty()); // no file: empty

    dir.write("zerv.ini", kBom + "[zerv]\nSubSys=网通\n");
    EXPECT_EQ(upd::Config::load(dir.str()).subSys, gbk("网通"));

    // The file has to go first, as a folder cannot be made under a name still in use.
    std::filesystem::remove(dir.path() / "zerv.ini");
    std::filesystem::create_directory(dir.path() / "zerv.ini");
    EXPECT_TRUE(upd::Config::load(dir.str()).subSys.empty()); // a folder reads as no file
}

} // namespace
