/*
 * Runs upd::fetchVerified against a scripted local server and checks that a file below update/ is
 * replaced only by bytes with the listed size and hash. Each table row gives a path, a server
 * answer, the listed bytes and the expected outcome. The test prepares a folder tree, takes a
 * snapshot, fetches, and compares the tree with the snapshot when the fetch should fail.
 */
#include "CurlHttpClient.h"
#include "FileSink.h"
#include "TreeBytes.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <optional>
#include <set>

namespace fs = std::filesystem;
using upd::FileDigest;
using upd::FileFault;

namespace {

struct FetchCase
{
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters and digits only.
    const char* name;
    std::string relPath;
    std::string answer; // empty: no connection is expected
    std::string listed; // the bytes the list describes
    std::optional<FileFault> fault; // nullopt: taken, or an HTTP failure when `httpFails`
    bool httpFails = false;
};

// GoogleTest finds this by argument lookup and prints the name; without it a failure would dump
// the raw bytes of the struct.
void PrintTo(const FetchCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kBody = "the listed bytes";

// Several megabytes: read back while they arrive, over many writes and buffers.
std::string large(char flipAt = 0)
{
    std::string s(5u << 20, '\0');
    // A fixed non-zero seed makes every call give the same bytes, so large() and large(1) differ
    // in one bit only. A zero seed would stay zero through all the shifts.
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    // Third byte from the end: the size and nearly all the content agree, so only a hash over the
    // whole body finds the change.
    if (flipAt)
        s[s.size() - 3] ^= flipAt;
    return s;
}

const FetchCase kCases[] = {
    { "Taken", "melvora.exe", ScriptedHttpServer::ok(kBody), kBody, {} },
    { "IntoNewFolders", "data/new/x.dat", ScriptedHttpServer::ok(kBody), kBody, {} },
    { "ChunkedTaken", "melvora.exe",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nthe listed bytes\r\n0\r\n\r\n", kBody, {} },
    { "LargeTaken", "melvora.exe", ScriptedHttpServer::ok(large()), large(), {} },
    { "LargeFlippedNearTheEnd", "melvora.exe", ScriptedHttpServer::ok(large(1)), large(), FileFault::HashMismatch },
    { "OtherBytesSameSize", "melvora.exe", ScriptedHttpServer::ok("THE LISTED BYTES"), kBody, FileFault::HashMismatch },
    { "Shorter", "melvora.exe", ScriptedHttpServer::ok("the listed"), kBody, FileFault::SizeMismatch },
    { "OneByteLonger", "melvora.exe", ScriptedHttpServer::ok(kBody + "!"), kBody, FileFault::TooLong },
    // A body without an end: refused once it passes the listed size, not when the server stops.
    { "EndlessBody", "melvora.exe", "HTTP/1.1 200 OK\r\n\r\n" + std::string(8u << 20, 'e'), kBody, FileFault::TooLong },
    { "NotFound", "melvora.exe", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", kBody, {}, true },
    { "LinkedFolderBelowUpdate", "linked/x.dat", "", kBody, FileFault::SymlinkedFolder },
};

class FetchVerifiedTest : public ::testing::TestWithParam<FetchCase>
{
protected:
    ScriptedHttpServer server;
    upd::CurlHttpClient client;
    TempDir app, outside;
};

TEST_P(FetchVerifiedTest, OnlyTheListedBytesReplaceTheOldCopy)
{
    const FetchCase& c = GetParam();
    fs::create_directories(app.path() / "update");
    std::error_code linkError;
    // The error_code form does not throw, so where links cannot be made only the link case is
    // skipped and the others still run.
    fs::create_directory_symlink(outside.path(), app.path() / "update/linked", linkError);
    if (linkError && c.fault == FileFault::SymlinkedFolder)
        GTEST_SKIP() << "symbolic links cannot be made here (" << linkError.message() << ")";
    const bool taken = !c.fault && !c.httpFails;
    if (!c.answer.empty())
        server.addConnection({ { c.answer, true } });
    const fs::path target = app.path() / "update" / c.relPath;
    if (c.relPath == "melvora.exe")
        app.write("update/melvora.exe", "older copy");
    // Taken after the link and the older copy are in place, so both belong to the state a failed
    // fetch has to leave.
    const auto before = filesBelow(app.path());

    std::optional<FileFault> fault;
    bool httpFailed = false;
    try {
        upd::fetchVerified(client, upd::ProgramTree(app.path()), server.url("/x"), c.relPath, digestOf(c.listed));
    } catch (const upd::FileError& e) {
        fault = e.fault();
    } catch (const upd::HttpError&) {
        httpFailed = true;
    }
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(httpFailed, c.httpFails);
    if (taken) {
        EXPECT_EQ(app.read("update/" + c.relPath), c.listed);
    } else {
        auto after = filesBelow(app.path());
        after.erase("update/temp_files.lst"); // where the folder was entered before the fetch
        EXPECT_EQ(after, before) << "a temporary file or a new copy was left";
        if (c.relPath == "melvora.exe") {
            EXPECT_EQ(app.read("update/melvora.exe"), "older copy");
        }
    }
    // A path through a link has to be refused before the server is dialled, hence no connection
    // for that case.
    EXPECT_EQ(server.connectionCount(), c.answer.empty() ? 0 : 1);
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

INSTANTIATE_TEST_SUITE_P(Answers, FetchVerifiedTest, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<FetchCase>& info) { return std::string(info.param.name); });

} // namespace
