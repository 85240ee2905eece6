// The update run against a server that misbehaves while sending a body: every case must end in a
// clear outcome for the file, with nothing installed that the publisher did not sign and nothing
// lost that was there before.

#include "CurlHttpClient.h"
#include "FaultSupport.h"
#include "support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <map>
#include <sodium.h>
#include <sys/stat.h>
#include <thread>

using namespace faults;

namespace {

const std::string kOldRecord = "[melvora.exe]\r\ndatetime=2020-1-1\r\n";
const std::string kUpdated = "MESSAGE 提示 程序已更新！";
const std::string kSomeFailed = "MESSAGE 错误提示 以下文件未能更新，请稍后再试：";
const std::string kHtmlPage = "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>\r\n";

std::string hexSize(std::size_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

class HostileServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        keys = makeKeys(dir.path() / "keys");
        // Big enough that one read does not take the whole body, small enough to stay quick.
        newB = randomBytes(300000, 2);
        writeFile(www / "melvora.exe", "new main");
        writeFile(www / "a.txt", "new a");
        writeFile(www / "b.txt", newB);
        writeFile(www / "c.txt", "new c");
        publish(www, "list", keys, "2021-3-4 5:06:07");

        makeAppFolder(app, "list", keys.publicKeyLine);
        writeFile(app / "update/update.ini", kOldRecord);
        writeFile(app / "melvora.exe", "old main");
        writeFile(app / "a.txt", "old a");
        writeFile(app / "b.txt", "old b");
        writeFile(app / "c.txt", "old c");
        writeFile(app / "update/b.txt", "older copy of b");
    }

    DriverResult run() { return runDriver(app, server.baseUrl()); }

    TempDir dir;
    fs::path www = dir.path() / "www";
    fs::path app = dir.path() / "app";
    Keys keys;
    std::string newB;
    FaultServer server { www };
};

using Fault = FaultServer::Fault;
using Reply = FaultServer::Reply;

enum class Outcome {
    Installed, // b.txt arrives whole and is installed
    Refused, // b.txt is fetched, but its size or hash keeps it out
    Lost, // the fetch of b.txt fails: the older copy in update/ stays
    NextRefused, // b.txt is installed; what follows it on the connection is taken for c.txt, and refused
};

struct BodyCase
{
    const char* name;
    const char* target;
    Fault fault;
    Outcome outcome;
};

const BodyCase kBodyCases[] = {
    { "ExtraBytesAfterContentLength", "/dl/b.txt",
        [](const auto& file) {
            return Reply { FaultServer::ok(*file) + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL" };
        },
        Outcome::Installed },
    { "ExtraBytesBeforeClose", "/dl/b.txt",
        [](const auto& file) {
            return Reply { FaultServer::ok(*file) + std::string(70000, 'X'), true };
        },
        Outcome::Installed },
    // An answer nobody asked for, arriving once the client has sent its next request: it is taken
    // for the answer to that request, c.txt's, and the list's size and hash refuse it.
    { "UnsolicitedAnswerOnKeptConnection", "/dl/b.txt",
        [](const auto& file) {
            Reply r { FaultServer::ok(*file), true };
            r.later = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
            r.pause = std::chrono::milliseconds(300);
            return r;
        },
        Outcome::NextRefused },
    { "ClosesMidChunk", "/dl/b.txt",
        [](const auto& file) {
            return Reply { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hexSize(file->size()) + "\r\n"
                    + file->substr(0, file->size() / 2),
                true };
        },
        Outcome::Lost },
    { "ClosesBeforeLastChunk", "/dl/b.txt",
        [](const auto& file) {
            return Reply { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hexSize(file->size()) + "\r\n"
                    + *file + "\r\n",
                true };
        },
        Outcome::Lost },
    { "ClosesShortOfContentLength", "/dl/b.txt",
        [](const auto& file) {
            return Reply { FaultServer::ok(*file).substr(0, FaultServer::ok(*file).size() - 1000), true };
        },
        Outcome::Lost },
    { "GarbageChunkSize", "/dl/b.txt",
        [](const auto& file) {
            return Reply { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + *file, true };
        },
        Outcome::Lost },
    { "HtmlErrorPageAsFile", "/dl/b.txt", [](const auto&) { return Reply { FaultServer::ok(kHtmlPage) }; },
        Outcome::Refused },
    // Files are checked against the signed list alone: their own signatures are not fetched.
    { "HtmlErrorPageAsSignature", "/dl/b.txt.minisig", [](const auto&) { return Reply { FaultServer::ok(kHtmlPage) }; },
        Outcome::Installed },
};

void PrintTo(const BodyCase& c, std::ostream* os)
{
    *os << c.name;
}

class BodyFaultTest : public HostileServerTest, public ::testing::WithParamInterface<BodyCase>
{
};

TEST_P(BodyFaultTest, GivesClearOutcomeAndLosesNothing)
{
    const BodyCase& c = GetParam();
    server.setFault(c.target, c.fault);
    const DriverResult r = run();
    SCOPED_TRACE(r.text());

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has("QUIT"));
    EXPECT_EQ(r.rows(), (std::vector<std::string> { "melvora.exe", "a.txt", "b.txt", "c.txt" }));
    // The others are untouched by b.txt's trouble, whatever happened to the connection.
    EXPECT_EQ(readFile(app / "melvora.exe"), "new main");
    EXPECT_EQ(readFile(app / "a.txt"), "new a");
    EXPECT_EQ(readFile(app / "c.txt"), c.outcome == Outcome::NextRefused ? "old c" : "new c");
    // Only what is installed gets a backup.
    const bool bInstalled = c.outcome == Outcome::Installed || c.outcome == Outcome::NextRefused;
    EXPECT_EQ(fs::exists(app / "b.txt.bak"), bInstalled);
    if (bInstalled) {
        EXPECT_EQ(readFile(app / "b.txt.bak"), "old b");
    }

    switch (c.outcome) {
    case Outcome::Installed:
        EXPECT_EQ(r.marks(), (std::vector<int> { 1, 1, 1, 1 }));
        EXPECT_TRUE(readFile(app / "b.txt") == newB) << "b.txt is not the served file byte for byte";
        EXPECT_TRUE(readFile(app / "update/b.txt") == newB);
        EXPECT_TRUE(r.has(kUpdated));
        EXPECT_EQ(readFile(app / "update/update.ini"), readFile(www / "list.htm"));
        break;
    case Outcome::Refused:
        EXPECT_EQ(r.marks(), (std::vector<int> { 1, 1, 2, 1 }));
        EXPECT_EQ(readFile(app / "b.txt"), "old b");
        EXPECT_TRUE(r.has("ICON warning"));
        EXPECT_TRUE(r.starting(kSomeFailed + "\\nb.txt（").size() == 1) << "no failure box naming b.txt";
        EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
        break;
    case Outcome::Lost:
        EXPECT_EQ(r.marks(), (std::vector<int> { 1, 1, 2, 1 }));
        EXPECT_EQ(readFile(app / "b.txt"), "old b");
        EXPECT_EQ(readFile(app / "update/b.txt"), "older copy of b");
        EXPECT_TRUE(r.has("ICON warning"));
        EXPECT_TRUE(r.starting(kSomeFailed + "\\nb.txt（").size() == 1) << "no failure box naming b.txt";
        EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
        break;
    case Outcome::NextRefused:
        EXPECT_EQ(r.marks(), (std::vector<int> { 1, 1, 1, 2 }));
        EXPECT_TRUE(readFile(app / "b.txt") == newB);
        EXPECT_TRUE(r.starting(kSomeFailed + "\\nc.txt（").size() == 1) << "no failure box naming c.txt";
        EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
        break;
    }

    // No partial download is left beside the files.
    std::set<std::string> expected { "update.ini", "temp_update.ini", "temp_files.lst", "melvora.exe", "a.txt",
        "b.txt" };
    if (c.outcome != Outcome::NextRefused)
        expected.insert("c.txt");
    if (c.outcome == Outcome::Installed)
        expected.insert("update.ini.minisig");
    EXPECT_EQ(filesBelow(app / "update"), expected);
}

INSTANTIATE_TEST_SUITE_P(Body, BodyFaultTest, ::testing::ValuesIn(kBodyCases),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// A list of 50,000 sections: the run goes through all of them and its memory stays small.
TEST_F(HostileServerTest, HugeListCompletesInLittleMemory)
{
    constexpr int kSections = 50000;
    // melvora.exe as published, then names the server does not have (and the list no digest for).
    const std::string published = readFile(www / "list.htm");
    std::string list = published.substr(0, published.find("[a.txt]"));
    for (int i = 1; i < kSections; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.dat", i);
        list += std::string("[") + name + "]\r\ndatetime=2021-3-4 5:06:07\r\n";
    }
    writeFile(www / "list.htm", list);
    signList(www, "list", keys, std::time(nullptr));

    const DriverResult r = run();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has("QUIT"));
    const auto marks = r.marks();
    ASSERT_EQ(marks.size(), std::size_t(kSections));
    EXPECT_EQ(marks[0], 1);
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 2), kSections - 1); // no size and hash listed
    EXPECT_EQ(r.rows()[kSections - 1], "f49999.dat");
    EXPECT_EQ(readFile(app / "melvora.exe"), "new main");
    EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
    const auto warnings = r.starting(kSomeFailed);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(kSomeFailed + "\\nf00001.dat（签名校验失败）\\nf00002.dat（"));
    // The box names the first 20 and counts the rest; every failure is on standard output.
    EXPECT_TRUE(warnings[0].ends_with("\\n……等" + std::to_string(kSections - 21) + "个文件")) << warnings[0];
    EXPECT_EQ(r.starting("FAIL ").size(), std::size_t(kSections - 1));
    // The list twice, its signature, and the one file it binds: nothing is asked for that the list
    // does not bind.
    EXPECT_EQ(server.requests().size(), std::size_t(4));

    // A few tens of bytes per name; the limit leaves room for the libraries, not for copies of the list.
    const long limitKiB = sanitized() ? 1024 * 1024 : 64 * 1024;
    std::printf("peak RSS of update-driver with %d sections: %ld KiB\n", kSections, r.maxRssKiB);
    EXPECT_GT(r.maxRssKiB, 0);
    EXPECT_LT(r.maxRssKiB, limitKiB);
}

// ---- Attacks on the release as a whole ----
//
// The release as published is the only source of bytes the updater may leave below the program
// folder: after every attack each file there is what it was, the publisher's bytes for its own
// name (or, as a backup, the file it replaced), or the list copy, which keeps whatever was served.
// Nothing is written outside the program folder, the version record changes only with a clean
// install, and the run ends with a message.

constexpr std::int64_t kOldSigned = 1000, kNewSigned = 2000;
const std::string kCheckFailedMessage = "MESSAGE 错误提示 取得升级信息出错！";

struct Snapshot
{
    std::map<std::string, std::optional<std::string>> hashes; // relative path -> hash (nullopt: not a regular file)

    static Snapshot of(const fs::path& dir)
    {
        Snapshot s;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_symlink()) {
                it.disable_recursion_pending(); // what a link leads to is looked at where it is
                continue;
            }
            const std::string rel = it->path().lexically_relative(dir).string();
            // A huge (sparse) file is known by its size and time, not read through.
            if (it->is_regular_file() && it->file_size() > (std::uintmax_t(64) << 20))
                s.hashes[rel] = "large " + std::to_string(it->file_size()) + " "
                    + std::to_string(it->last_write_time().time_since_epoch().count());
            else if (it->is_regular_file())
                s.hashes[rel] = fileHash(it->path());
            else if (!it->is_directory())
                s.hashes[rel] = std::nullopt;
        }
        return s;
    }
    std::optional<std::string> at(const std::string& rel) const
    {
        const auto it = hashes.find(rel);
        return it == hashes.end() ? std::nullopt : it->second;
    }
};

enum class Expect {
    CheckFails, // "取得升级信息出错！", nothing fetched past the list, the wizard stays
    SomeRefused, // the named rows fail, the others install; the record stays
};

class AttackTest;

struct AttackCase
{
    const char* name;
    std::function<void(AttackTest&)> attack;
    Expect expect;
    const char* why; // in the CHECK-FAILED line, or in each failed row's FAIL line
    std::vector<std::string> failedRows; // SomeRefused: the rows that must fail
    std::set<std::string> attackerWrites = {}; // paths below the program folder a local attacker writes
    long maxRssKiB = 0; // when set, the run's peak memory stays below it
};

// The signature text with the legacy algorithm and made-up signature bytes, under the real key id:
// all a forger has.
std::string forgedLegacySignature(const std::string& real)
{
    const std::size_t l1 = real.find('\n'), l2 = real.find('\n', l1 + 1);
    const std::string line = real.substr(l1 + 1, l2 - l1 - 1);
    unsigned char raw[74] = {};
    std::size_t len = 0;
    if (sodium_base642bin(
            raw, sizeof raw, line.data(), line.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || len != sizeof raw)
        throw std::runtime_error("not a signature line: " + line);
    raw[1] = 'd';
    for (std::size_t i = 10; i < sizeof raw; ++i)
        raw[i] = static_cast<unsigned char>(i * 31);
    char b64[sodium_base64_ENCODED_LEN(74, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    return real.substr(0, l1 + 1) + b64 + real.substr(l2);
}

class AttackTest : public ::testing::TestWithParam<AttackCase>
{
public:
    void SetUp() override
    {
        keys = makeKeys(dir.path() / "keys");
        // v1, signed first; v2, the release now on the server.
        writeRelease(v1, "v1");
        publish(v1, "list", keys, "2020-6-1", kOldSigned);
        writeRelease(v2, "v2");
        publish(v2, "list", keys, "2021-3-4 5:06:07", kNewSigned);
        fs::copy(v2, www, fs::copy_options::recursive);

        makeAppFolder(app, "list", keys.publicKeyLine);
        for (const char* sub : { "update/tools", "update/plugins", "tools", "plugins" })
            fs::create_directories(app / sub);
        writeFile(app / "update/update.ini", kOldRecord);
        for (const auto& [name, bytes] : releaseFiles("v0"))
            writeFile(app / name, bytes);
        writeFile(outside / "keep.txt", "outside the program folder");
    }

    static std::vector<std::pair<std::string, std::string>> releaseFiles(const std::string& version)
    {
        return {
            { "melvora.exe", "main " + version },
            { "a.txt", "a " + version },
            // of one size in each release, so that only the hash tells them apart
            { "b.txt", version == "v0" ? "b v0" : randomBytes(300000, version == "v2" ? 2 : 1) },
            { "tools/a.dll", "dll for tools " + version },
            { "plugins/a.dll", "dll for plugs " + version },
        };
    }
    static void writeRelease(const fs::path& at, const std::string& version)
    {
        for (const auto& [name, bytes] : releaseFiles(version))
            writeFile(at / name, bytes);
    }

    // The program folder as it would be after installing v2 cleanly.
    void installV2()
    {
        for (const auto& [name, bytes] : releaseFiles("v2"))
            writeFile(app / name, bytes);
        writeFile(app / "update/update.ini", readFile(v2 / "list.htm"));
        writeFile(app / "update/update.ini.minisig", readFile(v2 / "list.htm.minisig"));
    }
    void serveRelease(const fs::path& release)
    {
        fs::remove_all(www);
        fs::copy(release, www, fs::copy_options::recursive);
    }
    // Appends `sections` to the served list and signs it anew with `signer`.
    void resignList(const std::string& sections, const Keys& signer, std::int64_t signedTime)
    {
        writeFile(www / "list.htm", readFile(www / "list.htm") + sections);
        signList(www, "list", signer, signedTime);
    }

    bool allowed(const std::string& rel, const std::optional<std::string>& hash) const
    {
        if (before.hashes.contains(rel) && before.at(rel) == hash)
            return true;
        if (!hash)
            return false;
        if (rel == "update/temp_update.ini" || rel == "update/temp_files.lst")
            return true;
        if (rel == "update/update.ini")
            return hash == fileHash(www / "list.htm");
        if (rel == "update/update.ini.minisig")
            return hash == fileHash(www / "list.htm.minisig");
        const std::string served = rel.starts_with("update/") ? rel.substr(7) : rel;
        if (fs::is_regular_file(www / served) && hash == fileHash(www / served))
            return true;
        return rel.ends_with(".bak") && before.at(rel.substr(0, rel.size() - 4)) == hash;
    }

    TempDir dir;
    fs::path v1 = dir.path() / "v1";
    fs::path v2 = dir.path() / "v2";
    fs::path www = dir.path() / "www";
    fs::path app = dir.path() / "app";
    fs::path outside = dir.path() / "outside";
    Keys keys;
    Snapshot before;
    FaultServer server { www };
};

void PrintTo(const AttackCase& c, std::ostream* os)
{
    *os << c.name;
}

TEST_P(AttackTest, NothingUnverifiedLands)
{
    const AttackCase& c = GetParam();
    c.attack(*this);
    before = Snapshot::of(app);
    const Snapshot outsideBefore = Snapshot::of(outside);
    const std::string record = readFile(app / "update/update.ini");
    const std::string recordSignature = readFile(app / "update/update.ini.minisig");

    const DriverResult r = runDriver(app, server.baseUrl());
    SCOPED_TRACE(r.text());

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    // The outcome, for the log: what the run said went wrong.
    for (const auto& line : r.lines)
        if (line.starts_with("CHECK-FAILED ") || line.starts_with("FAIL "))
            std::printf("%s: %s\n", c.name, line.c_str());
    const Snapshot after = Snapshot::of(app);
    for (const auto& [rel, hash] : after.hashes)
        if (!c.attackerWrites.contains(rel)) {
            EXPECT_TRUE(allowed(rel, hash)) << rel << ": not what the publisher signed for it";
        }
    EXPECT_EQ(Snapshot::of(outside).hashes, outsideBefore.hashes) << "written outside the program folder";

    switch (c.expect) {
    case Expect::CheckFails: {
        EXPECT_TRUE(r.has(kCheckFailedMessage));
        const auto failed = r.starting("CHECK-FAILED ");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_NE(failed[0].find(c.why), std::string::npos) << failed[0];
        EXPECT_FALSE(r.has("QUIT"));
        EXPECT_FALSE(r.has("PHASE download"));
        for (const auto& req : server.requests())
            EXPECT_TRUE(req.target.starts_with("/dl/list.htm")) << req.target << " was fetched";
        break;
    }
    case Expect::SomeRefused: {
        EXPECT_TRUE(r.has("QUIT"));
        EXPECT_TRUE(r.has("ICON warning"));
        const auto rows = r.rows();
        const auto marks = r.marks();
        ASSERT_EQ(rows.size(), marks.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool shouldFail = std::find(c.failedRows.begin(), c.failedRows.end(), rows[i]) != c.failedRows.end();
            EXPECT_EQ(marks[i], shouldFail ? 2 : 1) << rows[i];
            if (shouldFail) {
                const auto fail = r.starting("FAIL " + std::to_string(i) + " ");
                ASSERT_EQ(fail.size(), 1u) << rows[i];
                EXPECT_NE(fail[0].find(c.why), std::string::npos) << fail[0];
            }
        }
        for (const auto& name : c.failedRows) {
            EXPECT_NE(std::find(rows.begin(), rows.end(), name), rows.end()) << name << " is not listed";
            if (std::string_view(c.why) == "refused name") {
                for (const auto& req : server.requests())
                    EXPECT_NE(req.target, "/dl/" + name) << "a refused name was fetched";
            }
        }
        break;
    }
    }
    if (c.maxRssKiB) {
        std::printf("peak RSS of update-driver (%s): %ld KiB\n", c.name, r.maxRssKiB);
        EXPECT_LT(r.maxRssKiB, sanitized() ? 16 * c.maxRssKiB : c.maxRssKiB);
    }
    // Never a clean install here: the record stays as it was.
    EXPECT_EQ(readFile(app / "update/update.ini"), record);
    EXPECT_EQ(readFile(app / "update/update.ini.minisig"), recordSignature);
}

const AttackCase kAttacks[] = {
    // Someone else's release, signed with their own key, or not signed at all.
    { "ArbitraryInstall",
        [](AttackTest& t) {
            const Keys theirs = makeKeys(t.dir.path() / "their-keys");
            writeFile(t.www / "melvora.exe", "evil main");
            publish(t.www, "list", theirs, "2030-1-1", kNewSigned + 1);
        },
        Expect::CheckFails, "another key", {} },
    { "UnsignedList", [](AttackTest& t) { fs::remove(t.www / "list.htm.minisig"); }, Expect::CheckFails,
        "list.htm.minisig", {} },
    // An older signed list whose stamps happen to read later than the installed ones.
    { "RollbackOfTheList",
        [](AttackTest& t) {
            t.installV2();
            publish(t.v1, "list", t.keys, "2030-1-1", kOldSigned);
            t.serveRelease(t.v1);
        },
        Expect::CheckFails, "rollback", {} },
    // An older signed list with its older stamps: it would say "up to date" for ever.
    { "FreezeByAnOldList",
        [](AttackTest& t) {
            t.installV2();
            t.serveRelease(t.v1);
        },
        Expect::CheckFails, "rollback", {} },
    { "PortalPageAsTheList",
        [](AttackTest& t) {
            const auto portal = [](const auto&) {
                return FaultServer::Reply { FaultServer::ok("<html><body>Sign in to the network</body></html>") };
            };
            t.server.setFault("/dl/list.htm", portal);
            t.server.setFault("/dl/list.htm.minisig", portal);
        },
        Expect::CheckFails, "malformed", {} },
    { "NoContentAsTheList",
        [](AttackTest& t) {
            const auto empty = [](const auto&) { return FaultServer::Reply { "HTTP/1.1 204 No Content\r\n\r\n" }; };
            t.server.setFault("/dl/list.htm", empty);
            t.server.setFault("/dl/list.htm.minisig", empty);
        },
        Expect::CheckFails, "malformed", {} },
    // A list that never ends is cut off in memory.
    { "EndlessList",
        [](AttackTest& t) {
            t.server.setFault("/dl/list.htm", [](const auto&) {
                FaultServer::Reply r { "HTTP/1.1 200 OK\r\n\r\n[melvora.exe]\r\n" };
                r.later = std::string(1 << 16, ';');
                r.endless = true;
                return r;
            });
        },
        Expect::CheckFails, "longer than", {}, {}, 256 * 1024 },
    // The publisher's own key over a list naming the updater's files: each such row is refused
    // and never fetched, so no served bytes reach the record, the list copy or a backup.
    { "ListNameCollision",
        [](AttackTest& t) {
            std::string sections;
            for (const std::string name :
                { "update.ini", ".\\update.ini", "temp_update.ini", "melvora.exe.bak", "a.txt.minisig" }) {
                const std::string evil = "[melvora.exe]\r\ndatetime=9999-1-1\r\n";
                if (!name.ends_with(".minisig")) // a.txt's own signature stays as published
                    writeFile(t.www / name, evil);
                sections += "[" + name + "]\r\ndatetime=2021-3-4\r\nsize=" + std::to_string(evil.size())
                    + "\r\nblake2b=" + bytesHash(evil) + "\r\n";
            }
            t.resignList(sections, t.keys, kNewSigned);
        },
        Expect::SomeRefused, "refused name",
        { "update.ini", ".\\update.ini", "temp_update.ini", "melvora.exe.bak", "a.txt.minisig" } },
    // Bytes the publisher signed, but for an older release or for another name.
    { "RollbackOfOneFile", [](AttackTest& t) { writeFile(t.www / "b.txt", readFile(t.v1 / "b.txt")); },
        Expect::SomeRefused, "mismatch", { "b.txt" } },
    { "MixAndMatchAcrossFolders",
        [](AttackTest& t) { writeFile(t.www / "plugins/a.dll", readFile(t.v2 / "tools/a.dll")); }, Expect::SomeRefused,
        "mismatch", { "plugins\\a.dll" } },
    { "EndlessBody",
        [](AttackTest& t) {
            t.server.setFault("/dl/b.txt", [](const auto&) {
                FaultServer::Reply r { "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" };
                r.later = std::string(1 << 16, 'X');
                r.endless = true;
                return r;
            });
        },
        Expect::SomeRefused, "size", { "b.txt" } },
    // A forged legacy signature needs only the key id; the huge file it claims is left in update/
    // by "an earlier run" (sparse: nothing is written), and this run cannot fetch b.txt.
    { "ForgedLegacySignatureOnAHugeFile",
        [](AttackTest& t) {
            writeFile(t.app / "update/b.txt", "");
            fs::resize_file(t.app / "update/b.txt", std::uintmax_t(3) << 30);
            writeFile(t.app / "update/b.txt.minisig", forgedLegacySignature(readFile(t.v2 / "list.htm.minisig")));
            t.server.setFault("/dl/b.txt", [](const auto&) { return FaultServer::Reply { FaultServer::notFound() }; });
        },
        Expect::SomeRefused, "", { "b.txt" }, {}, 64 * 1024 },
    // plugins/ leads out of the program folder.
    { "SymlinkedFolder",
        [](AttackTest& t) {
            fs::remove_all(t.app / "plugins");
            fs::create_directories(t.outside / "plugins");
            fs::create_directory_symlink(t.outside / "plugins", t.app / "plugins");
        },
        Expect::SomeRefused, "", { "plugins\\a.dll" } },
    { "FifoInstalled",
        [](AttackTest& t) {
            fs::remove(t.app / "a.txt");
            ASSERT_EQ(::mkfifo((t.app / "a.txt").c_str(), 0600), 0);
        },
        Expect::SomeRefused, "", { "a.txt" } },
};

INSTANTIATE_TEST_SUITE_P(Attacks, AttackTest, ::testing::ValuesIn(kAttacks),
    [](const ::testing::TestParamInfo<AttackCase>& info) { return std::string(info.param.name); });

// A local process swaps update/b.txt for its own bytes over and over while the run verifies and
// installs it: what is installed is the publisher's b.txt or the old one, never the swapped-in bytes.
TEST_F(AttackTest, VerifyThenSwapRaceInstallsNoSwappedBytes)
{
    const std::string evil = "swapped in by a local process";
    const std::string oldB = readFile(app / "b.txt");
    const std::string newB = readFile(v2 / "b.txt");
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE(attempt);
        writeFile(app / "b.txt", oldB);
        writeFile(app / "update/update.ini", kOldRecord);
        fs::remove(app / "update/update.ini.minisig");
        std::atomic<bool> stop { false };
        std::thread swapper([&] {
            const fs::path temp = app / "update/.swap";
            for (unsigned n = 0; !stop; ++n) {
                writeFile(temp, evil + std::to_string(n));
                std::error_code ec;
                fs::rename(temp, app / "update/b.txt", ec);
            }
        });
        const DriverResult r = runDriver(app, server.baseUrl());
        stop = true;
        swapper.join();
        ASSERT_TRUE(r.exited) << r.text();
        const std::string installed = readFile(app / "b.txt");
        EXPECT_TRUE(installed == newB || installed == oldB) << "installed b.txt: " << installed.substr(0, 40);
        EXPECT_TRUE(r.has("QUIT")) << r.text();
    }
}

// Straight on the client: whatever a server sends beyond the announced length never becomes the
// answer to the next request on the connection.
TEST(ExcessBytes, NeverAnswerTheNextRequest)
{
    TempDir dir;
    writeFile(dir.path() / "big", randomBytes(300000, 7));
    writeFile(dir.path() / "small", "small");
    writeFile(dir.path() / "next", "the real next answer");
    FaultServer server(dir.path());
    const std::string junk = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
    for (const std::string name : { "big", "small" })
        server.setFault(
            "/dl/" + name, [junk](const auto& file) { return FaultServer::Reply { FaultServer::ok(*file) + junk }; });

    upd::CurlHttpClient http;
    for (const std::string name : { "big", "small" }) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(http.get(server.baseUrl() + name) == readFile(dir.path() / name));
        EXPECT_EQ(http.get(server.baseUrl() + "next"), "the real next answer");
        EXPECT_EQ(http.get(server.baseUrl() + "next"), "the real next answer");
        // The spoiled connection went; the clean one after it was kept.
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 3u);
        const auto& last = requests[requests.size() - 1];
        const auto& first = requests[requests.size() - 3];
        EXPECT_NE(requests[requests.size() - 2].connection, first.connection);
        EXPECT_EQ(last.connection, requests[requests.size() - 2].connection);
    }
}

} // namespace
