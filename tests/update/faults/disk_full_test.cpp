// The update run when the disk fills up: a file-size limit on update-driver stands in for a full
// disk, so a large download fails part way through its write.

#include "FaultSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace faults;

namespace {

const std::string kOldRecord = "[melvora.exe]\r\ndatetime=2020-1-1\r\n";
constexpr std::size_t kLimit = 4u << 20;
const std::string kLimitEnv = "UPDATE_DRIVER_FSIZE=" + std::to_string(kLimit);

// Frames a body as HTTP chunks of up to 64 KiB, each preceded by its size in hex. An 8 MiB body
// gives 128 chunks, each headed "10000"; an empty body gives only the terminating zero chunk.
std::string chunked(const std::string& body)
{
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t piece = 65536;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

struct LimitCase
{
    const char* name;
    FaultServer::Fault fault; // how big.dat is sent; empty: as a file with its length
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

const LimitCase kCases[] = {
    { "WithLength", {} },
    { "WithoutLength",
        [](const auto& file) {
            // With no length in the header, only the closing of the connection marks the end of
            // the body.
            return FaultServer::Reply { "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + *file, true };
        } },
    { "Chunked", [](const auto& file) { return FaultServer::Reply { chunked(*file) }; } },
};

class DiskFullTest : public ::testing::TestWithParam<LimitCase>
{
protected:
    void SetUp() override
    {
        keys = makeKeys(dir.path() / "keys");
        // The limit must fall between the two sizes: 1 MiB < 4 MiB < 8 MiB. Otherwise the download
        // would not be cut off, or the old copy would be over the limit too. A failure here skips
        // the test body.
        ASSERT_GT(newBig.size(), kLimit);
        ASSERT_LT(oldBig.size(), kLimit);

        writeFile(www / "melvora.exe", "new main");
        writeFile(www / "big.dat", newBig);
        writeFile(www / "small.txt", "new small");
        publish(www, "list", keys, "2021-3-4 5:06:07");

        makeAppFolder(app, "list", keys.publicKeyLine);
        writeFile(app / "update/update.ini", kOldRecord);
        writeFile(app / "melvora.exe", "old main");
        writeFile(app / "small.txt", "old small");
        writeFile(app / "big.dat", oldBig);
        // What an earlier run fetched of the old release.
        writeFile(app / "update/big.dat", oldBig);
    }

    TempDir dir;
    // www and app are built from dir, and server from www, so the declaration order matters.
    fs::path www = dir.path() / "www";
    fs::path app = dir.path() / "app";
    Keys keys;
    std::string oldBig = randomBytes(1u << 20, 12);
    std::string newBig = randomBytes(8u << 20, 11);
    FaultServer server { www };
};

TEST_P(DiskFullTest, LargeDownloadFailsAndOlderCopiesStayWhole)
{
    // An empty fault tests false, so the server sends the file normally.
    if (GetParam().fault)
        server.setFault("/dl/big.dat", GetParam().fault);

    // The limit is passed to this run alone; the second run starts without it.
    const DriverResult r = runDriver(app, server.baseUrl(), { kLimitEnv });
    SCOPED_TRACE(r.text());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has("QUIT"));
    EXPECT_EQ(r.rows(), (std::vector<std::string> { "melvora.exe", "big.dat", "small.txt" }));
    // One mark per row, in the order above: 2 is the failed big.dat, and small.txt after it still
    // installs.
    EXPECT_EQ(r.marks(), (std::vector<int> { 1, 2, 1 }));
    EXPECT_TRUE(r.has("ICON warning"));
    EXPECT_TRUE(r.has("MESSAGE 错误提示 以下文件未能更新，请稍后再试：\\nbig.dat（无法写入文件）"));
    // Fatal on a mismatch, because the next check indexes the first element.
    ASSERT_EQ(r.starting("FAIL ").size(), 1u);
    // Rows count from zero, so 1 is big.dat.
    EXPECT_TRUE(r.starting("FAIL ")[0].starts_with("FAIL 1 cannot write: ")) << r.starting("FAIL ")[0];

    EXPECT_EQ(fileHash(app / "big.dat"), bytesHash(oldBig));
    EXPECT_EQ(fileHash(app / "update/big.dat"), bytesHash(oldBig));
    // Not installed, so not backed up either.
    EXPECT_FALSE(fs::exists(app / "big.dat.bak"));
    EXPECT_EQ(readFile(app / "small.txt"), "new small");
    EXPECT_EQ(readFile(app / "melvora.exe"), "new main");
    // Not replaced, so the next run tries again.
    EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
    // The cut-off download left no temporary behind.
    EXPECT_EQ(filesBelow(app),
        (std::set<std::string> { "zerv.ini", "melvora.exe", "melvora.exe.bak", "big.dat", "small.txt", "small.txt.bak",
            "update/update.ini", "update/temp_update.ini", "update/temp_files.lst", "update/melvora.exe",
            "update/big.dat", "update/small.txt" }));

    // With room again, the next run finishes the update.
    const DriverResult again = runDriver(app, server.baseUrl());
    SCOPED_TRACE(again.text());
    // The record stayed old, so all three rows come up again, including the two already installed.
    EXPECT_EQ(again.marks(), (std::vector<int> { 1, 1, 1 }));
    EXPECT_TRUE(again.has("MESSAGE 提示 程序已更新！"));
    EXPECT_EQ(fileHash(app / "big.dat"), bytesHash(newBig));
    EXPECT_EQ(readFile(app / "update/update.ini"), readFile(www / "list.htm"));
}

// The case name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Limit, DiskFullTest, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

} // namespace
