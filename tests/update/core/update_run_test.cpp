/*
 * Runs the whole updater against a fake server and a fake window, with real files in a temporary
 * program folder and real minisign signatures. The fixture writes a config and an old record, the
 * tests publish files and a signed list, and run() lets UpdateRun check, download, install and
 * record. Results are read from three places: the requests FakeHttp noted, the rows, messages and
 * log FakeView kept, and the files on disk. Order matters in the setup: files are published before
 * their list, because the list takes its sizes and hashes from them. The record in
 * update/update.ini decides what the next run does, so nearly each test ends by checking it.
 */
#include "FileDigest.h"
#include "Gbk.h"
#include "PathText.h"
#include "ProgramTree.h"
#include "SafeFile.h"
#include "SignedList.h"
#include "UpdateRun.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestPlatform.h"
#include "support/update/FakeHttp.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using upd::CheckResult;
using upd::Mark;
using upd::MsgIcon;
using upd::Phase;
using upd::RowFailure;

namespace {

constexpr const char* kUrl = "http://srv/dl/";
constexpr const char* kSubSys = "list";
constexpr const char* kListUrl = "http://srv/dl/list.htm";
const std::string kUpdated = "程序已更新！";
const std::string kSomeFailed = "以下文件未能更新，请稍后再试：";
const std::string kCheckFailed = "取得升级信息出错！";
const std::string kUpToDate = "程序已最新,不需要更新！如果依然搜不到歌曲,请到留言板发布此信息";

struct Message
{
    MsgIcon icon;
    std::string title;
    std::string text;
};

// Records every call the run makes on its window.
class FakeView : public upd::UpdateView
{
public:
    // `history` starts with the mark the row was added with and gets each later one, so a test can
    // tell a row that went Busy then Failed from one that was Done first and failed at the
    // install.
    struct Row
    {
        std::string text;
        Mark mark;
        std::vector<Mark> history;
    };

    void phaseChanged(Phase p) override
    {
        phase = p;
        // Indexed by the value of the phase, so the names must stand in the order of the Phase
        // enumerators.
        static const char* const names[] = { "check", "download", "install", "done" };
        log.push_back(std::string("phase ") + names[int(p)]);
    }
    void goToNextPage() override
    {
        // The page stops at 1, the last one. A second run on the same view therefore stays there
        // and logs "page 1" again.
        page = std::min(page + 1, 1);
        log.push_back("page " + std::to_string(page));
    }
    std::string urlBytes() const override { return url; }
    // Kept as given, so what the run writes back, such as an added slash, is what the next
    // urlBytes() returns.
    void setUrlBytes(const std::string& gbk) override { url = gbk; }
    void setGaugeMax(int max) override
    {
        gaugeMax = max;
        log.push_back("max " + std::to_string(max));
    }
    void setGaugePos(int pos) override
    {
        gaugePos = pos;
        log.push_back("pos " + std::to_string(pos));
    }
    void clearRows() override
    {
        rows.clear();
        log.push_back("clear");
    }
    int addRow(const std::string& text, Mark mark) override
    {
        rows.push_back({ text, mark, { mark } });
        log.push_back("row " + text);
        // A row's number is its position. It starts again at 0 after clearRows(), so numbers from
        // before a clear must not be used afterwards.
        return int(rows.size()) - 1;
    }
    void setRowMark(int row, Mark mark) override
    {
        // at() throws on a row that does not exist, so a wrong row number ends the test instead of
        // writing outside the vector.
        rows.at(std::size_t(row)).mark = mark;
        rows.at(std::size_t(row)).history.push_back(mark);
    }
    void rowFailed(int row, const std::string& name, const upd::RowFault& fault) override
    {
        // Holds the run to an order: the row must already be marked Failed when its reason
        // arrives, the name must be the one shown, and a row may fail once. `failures` is not
        // emptied by clearRows(), so a test that runs twice and expects failures starts the second
        // run with a new FakeView.
        EXPECT_EQ(rows.at(std::size_t(row)).mark, Mark::Failed);
        EXPECT_EQ(rows.at(std::size_t(row)).text, name);
        EXPECT_FALSE(failures.contains(row)) << "row " << row << " failed twice";
        failures[row] = fault.reason;
    }
    void checkFailed(const std::string& detail) override { checkFailure = detail; }
    void notice(const std::string& detail) override { notices.push_back(detail); }
    void message(MsgIcon icon, const std::string& title, const std::string& text) override
    {
        messages.push_back({ icon, title, text });
        // The hook runs before the message is logged, as if the box were still open. Tests use it
        // to look at the disk and at the folder's lock at the moment the user is told the outcome.
        if (onMessage)
            onMessage();
        log.push_back("message " + title);
    }
    void closeWindow() override { log.push_back("close"); }
    void quitNow() override { log.push_back("quit"); }
    void startProgram(const upd::ProgramStart& start) override
    {
        // Indexed by the value of `kind`, so this order must follow the enumerators of the start
        // kinds.
        static const char* const kinds[] = { "nothing", "execute", "open-file", "open-address" };
        log.push_back(std::string("start ") + kinds[int(start.kind)] + " " + start.target);
    }
    void pump() override { ++pumps; }

    std::vector<Mark> marks() const
    {
        std::vector<Mark> m;
        for (const auto& r : rows)
            m.push_back(r.mark);
        return m;
    }
    bool logged(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }

    int page = 0;
    std::string url = kUrl;
    int gaugeMax = 0, gaugePos = 0;
    std::vector<Row> rows;
    Phase phase = Phase::Check;
    std::map<int, RowFailure> failures; // row -> its one reason
    std::vector<Message> messages;
    std::string checkFailure;
    std::vector<std::string> notices;
    std::vector<std::string> log;
    std::function<void()> onMessage;
    int pumps = 0;
};

// A minisign key pair made once for all tests, plus signing of fixture bodies.
class Publisher
{
public:
    // Throws on failure because gtest's ASSERT macros return from the function and cannot be used
    // in a constructor. The folder is made first, since minisign writes both key files into it.
    explicit Publisher(const fs::path& dir)
        : m_dir(dir)
    {
        fs::create_directories(dir);
        if (testrun::run({ "minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.sec").string() })
            != 0)
            throw std::runtime_error("minisign -G failed");
        std::ifstream in(dir / "k.pub");
        // The second getline overwrites the first, so the comment line is dropped and the key line
        // stays.
        std::getline(in, m_publicKey); // untrusted comment
        std::getline(in, m_publicKey);
    }

    const std::string& publicKey() const { return m_publicKey; }

    // The signature file for `body` as published under the name `fileName` (a last part).
    std::string sign(const std::string& fileName, const std::string& body) const
    {
        // Emptied for each signature, so no earlier file or signature of the same name is in the
        // way.
        const fs::path scratch = m_dir / "scratch";
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        // The name on disk matters: minisign's default comment carries it, and the list check
        // compares it with the list it asked for. Signing the same bytes under "radio.htm" gives a
        // signature for another list.
        const fs::path file = scratch / fileName;
        // The temporary stream closes at the end of the statement, so minisign reads the complete
        // body.
        std::ofstream(file, std::ios::binary) << body;
        if (testrun::run({ "minisign", "-S", "-s", (m_dir / "k.sec").string(), "-m", file.string() }) != 0)
            throw std::runtime_error("minisign -S failed");
        // += adds the ending to the name itself, giving "list.htm.minisig"; the / operator would
        // look for a file inside a folder called list.htm.
        std::ifstream in(fs::path(file) += ".minisig", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    fs::path m_dir;
    std::string m_publicKey;
};

// Keeps the order of the pairs, which the tests need: the first readable stamp decides the check,
// and rows and requests follow the list. Sizes and hashes are added later by withDigests().
std::string listOf(const std::vector<std::pair<std::string, std::string>>& sections)
{
    std::string text;
    for (const auto& [name, stamp] : sections)
        text += "[" + name + "]\r\ndatetime=" + stamp + "\r\n";
    return text;
}

// The stamp of the installed version in most tests. serveUpdate() dates its files 2021-1-1 by
// default, which is later, so an update is due.
const std::string kOldRecord = "[melvora.exe]\r\ndatetime=2020-1-1\r\n";

// Every file below `dir` with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& dir)
{
    std::map<std::string, std::string> out;
    // Folders and special files are skipped; only regular files have bytes to compare.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            // Relative names with forward slashes and in UTF-8, so the keys are the same on each
            // platform. The u8string is then copied into a plain string byte for byte.
            const std::u8string rel = e.path().lexically_relative(dir).generic_u8string();
            out[std::string(rel.begin(), rel.end())] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

// One program folder, server and window per test, with two key pairs shared by the whole suite.
// SetUp leaves an installation that can be updated: an executable start.sh, a config with the
// publisher's key and a record from 2020. A test changes what differs in its case, serves a list
// and calls run(), which may be repeated on the same state.
class UpdateRunTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Keys are made once per suite, as starting minisign for each test would only cost time.
        // Each pair gets its own folder; the tests that need a special comment sign with a/k.sec
        // directly.
        s_keys = new TempDir;
        s_publisher = new Publisher(s_keys->path() / "a");
        s_other = new Publisher(s_keys->path() / "b");
    }
    static void TearDownTestSuite()
    {
        // The publishers go first because their key files are inside s_keys, whose removal deletes
        // the folder.
        delete s_publisher;
        delete s_other;
        delete s_keys;
    }

    void SetUp() override
    {
        // The update folder has to be there beforehand, since the run does not create it and fails
        // its check without it.
        fs::create_directories(app / "update");
        writeApp("start.sh", "#!/bin/sh\n");
        fs::permissions(app / "start.sh", fs::perms(0755));
        writeConfig(s_publisher->publicKey(), startSh());
        writeApp("update/update.ini", kOldRecord);
    }

    void writeConfig(const std::string& key, const std::string& exe)
    {
        std::string text = "[zerv]\r\nSubSys=list\r\n";
        // An empty argument leaves the line out entirely, so a test gets a config without the
        // setting and not one with an empty value.
        if (!exe.empty())
            text += "exe=" + exe + "\r\n";
        if (!key.empty())
            text += "PublisherKey=" + key + "\r\n";
        // The server is written without its final slash while the window's address has one, so the
        // run has to treat both forms as the same place.
        text += "[update]\r\nmain=http://srv/dl\r\n";
        writeApp("zerv.ini", text);
    }

    void writeApp(const std::string& rel, const std::string& bytes) const
    {
        // `rel` uses forward slashes and UTF-8; pathOf turns it into a path for this system.
        // Missing parent folders are made, which means writing into update/ would also bring back
        // that folder.
        fs::create_directories((app / upd::pathOf(rel)).parent_path());
        std::ofstream(app / upd::pathOf(rel), std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string readApp(const std::string& rel) const
    {
        std::ifstream in(app / upd::pathOf(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool existsApp(const std::string& rel) const { return fs::exists(app / upd::pathOf(rel)); }

    // Serves a listed file; a list served later gives its size and hash.
    void publish(const std::string& listed, const std::string& body)
    {
        // The address is the name exactly as listed, backslashes and GBK bytes included. The body
        // is remembered under the same bytes, because that is how the list's section names are
        // looked up.
        http.serve(kUrl + listed, body);
        published[listed] = body;
    }

    // `text` with the size and hash of each published file in its section, as update-publish writes them.
    std::string withDigests(const std::string& text) const
    {
        std::string out;
        std::size_t start = 0;
        while (start < text.size()) {
            // The text is cut into lines with their CRLF kept, so everything already there is
            // copied unchanged. A last line without CRLF runs to the end of the text.
            const std::size_t eol = text.find("\r\n", start);
            const std::size_t end = eol == std::string::npos ? text.size() : eol + 2;
            const std::string line = text.substr(start, end - start);
            out += line;
            const std::string bare = line.substr(0, line.find("\r\n"));
            // A header needs at least one character between its brackets, so "[]" is passed over.
            if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
                // With "A" published as a.exe, the line "[a.exe]" is followed at once by "size=1"
                // and the hash, before the section's datetime. A section whose name was not
                // published gets neither, which some tests use on purpose.
                if (const auto it = published.find(bare.substr(1, bare.size() - 2)); it != published.end()) {
                    upd::DigestBuilder d;
                    d.add(it->second.data(), it->second.size());
                    const auto digest = d.finish();
                    out += "size=" + std::to_string(digest.size) + "\r\nblake2b=" + upd::digest::toHex(digest.blake2b)
                        + "\r\n";
                }
            }
            start = end;
        }
        return out;
    }

    // Serves the list answers, each with the published files' digests, and the signature of the
    // first; `list` becomes the first as served.
    void serveList(const std::vector<FakeHttp::Answer>& answers, const Publisher* signer = nullptr)
    {
        // An answer without a value stays without one and stands for a fetch that fails; the
        // others get their digests.
        std::vector<FakeHttp::Answer> served;
        for (const auto& a : answers)
            served.push_back(a ? FakeHttp::Answer(withDigests(*a)) : std::nullopt);
        // `list` holds the bytes as served, digests included, so tests compare the record and the
        // list copy with it and not with the text they passed in. It is empty when the first
        // answer is a failure.
        list = served.front().value_or("");
        http.serve(kListUrl, served);
        // One signature for the first answer, whatever later answers contain. A test can thus let
        // the second fetch differ from the bytes that were signed.
        http.serve(std::string(kListUrl) + ".minisig", (signer ? signer : s_publisher)->sign("list.htm", list));
    }

    // Publishes every file and serves their list.
    void serveUpdate(
        const std::vector<std::pair<std::string, std::string>>& files, const std::string& stamp = "2021-1-1")
    {
        std::vector<std::pair<std::string, std::string>> sections;
        for (const auto& [name, body] : files) {
            sections.push_back({ name, stamp });
            // Publishing comes before serveList(), which reads the digests from `published`. The
            // other way round the sections would go out without size and hash, and their files
            // would be refused.
            publish(name, body);
        }
        serveList({ listOf(sections) });
    }

    void run()
    {
        // A new UpdateRun each time, as for a new click, while the view, the server and the folder
        // keep their state. That makes a second call a real second run over what the first one
        // left.
        upd::UpdateRun r(view, http, appStr(), kSubSys);
        r.run();
        fileList = r.fileList();
    }
    std::string appStr() const { return app.string() + "/"; }
    std::string startSh() const { return (app / "start.sh").string(); }
    // The log entry of an executable file of the program folder started.
    // Windows starts programs by their extension: there a .sh is a file to open.
    std::string started(const std::string& rel) const
    {
        // The program is logged by its full normalised path, so the expected text is built the
        // same way from the folder and the relative name.
        return std::string(testplatform::cannotKeepModes().empty() ? "start execute " : "start open-file ")
            + upd::textOf((app / upd::pathOf(rel)).lexically_normal());
    }

    bool requested(const std::string& url) const
    {
        // Compares the complete address, so asking for "b.dat" is not satisfied by a request for
        // its signature.
        return std::find(http.requests.begin(), http.requests.end(), url) != http.requests.end();
    }

    static inline TempDir* s_keys = nullptr;
    static inline Publisher* s_publisher = nullptr;
    static inline Publisher* s_other = nullptr;

    TempDir root;
    // Built from `root`, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    fs::path app = root.path() / "app";
    FakeHttp http;
    FakeView view;
    std::map<std::string, std::string> published; // listed name -> body
    std::string list;
    std::vector<std::string> fileList;
};

// --- the check ---------------------------------------------------------------------------

enum class Outcome { Failed, UpToDate, Updated };

// `fetched` lists the file names in the order they must be asked for, and `recordReplaced` is kept
// apart from the outcome because a run can install files and still leave the record alone.
struct CheckCase
{
    const char* name;
    std::optional<std::string> record; // update/update.ini; nullopt: missing
    std::string list;
    Outcome outcome;
    std::vector<std::string> fetched; // listed files requested
    bool recordReplaced;
};

class CheckTest : public UpdateRunTest, public ::testing::WithParamInterface<CheckCase>
{
};

TEST_P(CheckTest, DecidesFromStamps)
{
    const CheckCase& c = GetParam();
    // SetUp already wrote a record, so it has to go before the case can have its own, or none.
    fs::remove(app / "update/update.ini");
    if (c.record)
        writeApp("update/update.ini", *c.record);
    // Each file is served whether or not the case lists it, so an unwanted request would succeed
    // and show up in `fetched`.
    for (const auto& name : { "a.exe", "b.dat", "c.dat" })
        publish(name, std::string("body of ") + name);
    serveList({ c.list });

    run();

    std::vector<std::string> fetched;
    // Leaves out the list, its signature and other signature requests, then cuts off the server's
    // address, so that names as listed remain.
    for (const auto& url : http.requests) {
        if (!url.starts_with(kListUrl) && !url.ends_with(".minisig"))
            fetched.push_back(url.substr(std::string(kUrl).size()));
    }
    EXPECT_EQ(fetched, c.fetched);
    ASSERT_FALSE(view.messages.empty());
    switch (c.outcome) {
    case Outcome::Failed:
        EXPECT_EQ(view.messages.back().text, kCheckFailed);
        EXPECT_EQ(view.messages.back().title, "错误提示");
        EXPECT_FALSE(view.logged("close"));
        EXPECT_FALSE(view.logged("quit"));
        break;
    case Outcome::UpToDate:
        EXPECT_EQ(view.messages.back().text, kUpToDate);
        EXPECT_EQ(view.messages.back().title, "提示");
        EXPECT_EQ(http.disconnects, 1);
        ASSERT_FALSE(view.log.empty());
        EXPECT_EQ(view.log.back(), "close");
        EXPECT_FALSE(view.logged("quit"));
        // An up-to-date run still saves the list it checked as the copy in temp_update.ini; the
        // record is not touched by that.
        EXPECT_EQ(readApp("update/temp_update.ini"), list);
        break;
    case Outcome::Updated:
        EXPECT_EQ(view.messages.back().text, kUpdated);
        EXPECT_EQ(view.log.back(), "quit");
        EXPECT_FALSE(view.logged("close"));
        break;
    }
    // Three results are possible: the record is the served list byte for byte, it is what it was
    // before, or it is still missing.
    if (c.recordReplaced)
        EXPECT_EQ(readApp("update/update.ini"), list);
    else if (c.record)
        EXPECT_EQ(readApp("update/update.ini"), *c.record);
    else
        EXPECT_FALSE(existsApp("update/update.ini"));
}

const std::string kRecord2020 = "[melvora.exe]\r\ndatetime=2020-1-1 12:00\r\n";

// Sections enough to fill more than the first part of a list that the check reads.
std::string manySections(const std::string& stamp)
{
    // With the stamp "2030-1-1" this makes 134890 bytes, and with "soon" 118890, so a section
    // added after it is found only by reading on.
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "[pad" + std::to_string(i) + ".dat]\r\ndatetime=" + stamp + "\r\n";
    return text;
}

// The first stamp that can be read decides for the whole list. Against 2020-1-1 12:00, a stamp of
// 12:00:01 is later, so b.dat dated 2000 is fetched along with a.exe. A section without a datetime
// counts as 1900-1-1 and does decide: against a missing record, also 1900, it is equal, and the
// 2021 stamp after it is not reached. If no stamp can be read the files are fetched but the record
// stays.
INSTANTIATE_TEST_SUITE_P(Stamps, CheckTest,
    ::testing::Values(CheckCase { "EqualStampIsUpToDate", kRecord2020, listOf({ { "a.exe", "2020-1-1 12:00:00" } }),
                          Outcome::UpToDate, {}, false },
        CheckCase { "EarlierStampIsUpToDate", kRecord2020, listOf({ { "a.exe", "2019-12-31" } }), Outcome::UpToDate, {},
            false },
        CheckCase { "LaterByOneSecond", kRecord2020,
            listOf({ { "a.exe", "2020-1-1 12:00:01" }, { "b.dat", "2000-1-1" } }), Outcome::Updated,
            { "a.exe", "b.dat" }, true },
        CheckCase { "UnreadableFirstStampThenLater", kRecord2020,
            listOf({ { "a.exe", "yesterday" }, { "b.dat", "2021-5-1" }, { "c.dat", "2000-1-1" } }), Outcome::Updated,
            { "a.exe", "b.dat", "c.dat" }, true },
        CheckCase { "UnreadableFirstStampThenEqual", kRecord2020,
            listOf({ { "a.exe", "2020-13-1" }, { "b.dat", "2020-1-1 12:00" } }), Outcome::UpToDate, {}, false },
        CheckCase { "NoStampParsesProceedsWithoutRecord", kRecord2020, listOf({ { "a.exe", "soon" }, { "b.dat", "" } }),
            Outcome::Updated, { "a.exe", "b.dat" }, false },
        CheckCase {
            "EmptyListProceedsWithoutRecord", kRecord2020, "; nothing listed\r\n", Outcome::Updated, {}, false },
        CheckCase { "MissingDatetimeCountsAs1900", std::nullopt,
            "[a.exe]\r\nsize=3\r\n[b.dat]\r\ndatetime=2021-1-1\r\n", Outcome::UpToDate, {}, false },
        CheckCase { "MissingDatetimeLaterThanEarlierRecord", "[melvora.exe]\r\ndatetime=1899-12-31\r\n",
            "[a.exe]\r\nsize=3\r\n", Outcome::Updated, { "a.exe" }, true },
        CheckCase { "MissingRecordIs1900", std::nullopt, listOf({ { "a.exe", "1900-1-1 0:00:01" } }), Outcome::Updated,
            { "a.exe" }, true },
        CheckCase { "RecordWithoutMainSectionIs1900", "[other.exe]\r\ndatetime=2030-1-1\r\n",
            listOf({ { "a.exe", "1900-1-1" } }), Outcome::UpToDate, {}, false },
        CheckCase { "UnparsableInstalledStampFails", "[melvora.exe]\r\ndatetime=garbage\r\n",
            listOf({ { "a.exe", "2021-1-1" } }), Outcome::Failed, {}, false },
        CheckCase { "MainSectionFarIntoTheRecord", manySections("2030-1-1") + kRecord2020,
            listOf({ { "a.exe", "2020-1-1 12:00:01" } }), Outcome::Updated, { "a.exe" }, true },
        CheckCase { "DecidingStampFarIntoTheList", kRecord2020,
            manySections("soon") + listOf({ { "a.exe", "2020-1-1 12:00" } }), Outcome::UpToDate, {}, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateRunTest, FailedSecondFetchLetsTheNextNameDecide)
{
    publish("a.exe", "A");
    publish("b.dat", "B");
    // a.exe is later than the record, so the list is fetched a second time and that fetch fails.
    // The decision then passes to b.dat, whose 2020-1-1 equals the record, and the run ends as up
    // to date without asking for a.exe.
    serveList({ listOf({ { "a.exe", "2021-1-1" }, { "b.dat", "2020-1-1" } }), std::nullopt });

    run();

    EXPECT_EQ(std::count(http.requests.begin(), http.requests.end(), kListUrl), 2);
    EXPECT_EQ(view.messages.back().text, kUpToDate);
    EXPECT_EQ(view.log.back(), "close");
    EXPECT_FALSE(requested(std::string(kUrl) + "a.exe"));
    EXPECT_EQ(readApp("update/update.ini"), kOldRecord);
}

// `typed` is the address before the check and `shown` the one the window holds after it;
// `requests` is the complete list of addresses asked for.
struct SlashCase
{
    const char* name;
    std::string typed;
    std::string record;
    std::string shown;
    std::vector<std::string> requests;
};

class SlashTest : public UpdateRunTest, public ::testing::WithParamInterface<SlashCase>
{
};

TEST_P(SlashTest, AppendsSlashOnceTheStampIsRead)
{
    const SlashCase& c = GetParam();
    writeApp("update/update.ini", c.record);
    view.url = c.typed;
    serveList({ listOf({ { "a.exe", "2020-1-1" } }) });
    // With an empty address field the added slash is all there is, so the list is asked for at
    // "/list.htm"; serving it there lets that case pass its check too.
    http.serve("/list.htm", list);
    http.serve("/list.htm.minisig", s_publisher->sign("list.htm", list));

    upd::UpdateRun r(view, http, appStr(), kSubSys);
    // Runs the check alone, so the requests end with the list and its signature.
    r.checkUpdateInfo();

    EXPECT_EQ(view.url, c.shown);
    EXPECT_EQ(http.requests, c.requests);
}

// The record's stamp is read before the address is touched. When it cannot be read the check ends
// there: the address stays without its slash and nothing is requested.
INSTANTIATE_TEST_SUITE_P(Url, SlashTest,
    ::testing::Values(SlashCase { "Appended", "http://srv/dl", kOldRecord, "http://srv/dl/",
                          { "http://srv/dl/list.htm", "http://srv/dl/list.htm.minisig" } },
        SlashCase { "AlreadyThere", "http://srv/dl/", kOldRecord, "http://srv/dl/",
            { "http://srv/dl/list.htm", "http://srv/dl/list.htm.minisig" } },
        SlashCase { "EmptyField", "", kOldRecord, "/", { "/list.htm", "/list.htm.minisig" } },
        SlashCase {
            "LeftAsTypedWhenStampBad", "http://srv/dl", "[melvora.exe]\r\ndatetime=x\r\n", "http://srv/dl", {} }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateRunTest, FailedListFetchStaysOnPageOneAndRunsAgain)
{
    writeApp("update/temp_update.ini", "old copy");
    // The first fetch of all fails, so the run never gets a list to save or verify.
    http.refuse(kListUrl);

    run();

    EXPECT_EQ(view.page, 1);
    EXPECT_EQ(view.phase, Phase::Check);
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].title, "错误提示");
    EXPECT_EQ(view.messages[0].text, kCheckFailed);
    EXPECT_FALSE(view.logged("quit"));
    EXPECT_FALSE(view.logged("close"));
    // An earlier copy of the list survives a failed fetch, and the loop below checks that the
    // temporary used for the new one is gone.
    EXPECT_EQ(readApp("update/temp_update.ini"), "old copy");
    for (const auto& [name, bytes] : filesBelow(app / "update"))
        EXPECT_FALSE(upd::safefile::isTempName(name)) << name; // the list's, removed again
    EXPECT_TRUE(fileList.empty());
    ASSERT_EQ(view.rows.size(), 1u);
    EXPECT_EQ(view.rows[0].text, "取得要升级的文件...");
    // The row for the list fetch stays Busy and no file row follows, since the rows for files are
    // made from a list that never came.
    EXPECT_EQ(view.rows[0].mark, Mark::Busy);

    // The server answers now: the second click runs the whole sequence again.
    serveUpdate({ { "a.exe", "new A" } });
    // Clearing the log alone keeps the page and the messages of the first run, so the second click
    // is seen on the same window.
    view.log.clear();
    run();

    EXPECT_EQ(view.page, 1);
    EXPECT_EQ(view.log.front(), "page 1");
    EXPECT_EQ(readApp("a.exe"), "new A");
    EXPECT_EQ(view.messages.back().text, kUpdated);
    EXPECT_EQ(view.log.back(), "quit");
}

TEST_F(UpdateRunTest, MissingUpdateFolderFailsTheCheckAndIsNotCreated)
{
    fs::remove_all(app / "update");
    serveUpdate({ { "a.exe", "new A" } });

    run();

    EXPECT_EQ(view.messages.back().text, kCheckFailed);
    // The signature is not asked for either: the list is saved before it is verified, and a failed
    // save ends the check.
    EXPECT_EQ(http.requests, (std::vector<std::string> { kListUrl })); // it is the saving that fails
    EXPECT_FALSE(existsApp("update"));
    EXPECT_FALSE(existsApp("a.exe"));
    EXPECT_EQ(view.phase, Phase::Check);
}

TEST_F(UpdateRunTest, RecordIsTheVerifiedListWrittenWithItsSignatureOnlyAfterTheFiles)
{
    serveUpdate({ { "a.exe", "A" }, { "b.dat", "B" } });
    // The hook runs at each request, the file downloads included, so a record written before the
    // last download would be caught.
    http.onRequest = [&](const std::string&) { EXPECT_EQ(readApp("update/update.ini"), kOldRecord); };

    run();

    http.onRequest = nullptr;
    EXPECT_EQ(std::count(http.requests.begin(), http.requests.end(), kListUrl), 2);
    EXPECT_EQ(readApp("update/temp_update.ini"), list);
    EXPECT_EQ(readApp("update/update.ini"), list);
    const auto key = upd::minisign::parsePublicKey(s_publisher->publicKey());
    // The record and its signature are checked as a pair: a time comes back only when the
    // signature file matches the bytes in update.ini.
    EXPECT_TRUE(upd::signedlist::recordSignedTime(*key, list, readApp("update/update.ini.minisig")));
}

// Each value is one way a list can fail its check; the switch in the test arranges it on top of a
// valid update.
enum class ListFault { OtherKey, Altered, NoSignature, OtherList, Rollback, Portal, NoContent };

struct ListFaultCase
{
    const char* name;
    ListFault fault;
    const char* why; // part of the reason given
};

class ListSignatureTest : public UpdateRunTest, public ::testing::WithParamInterface<ListFaultCase>
{
};

// A list that is not the publisher's, or older than the installed one, fails the check: nothing
// is fetched beyond it, and nothing changes but the list copy.
TEST_P(ListSignatureTest, FailsTheCheck)
{
    const ListFaultCase& c = GetParam();
    writeApp("a.exe", "old A");
    serveUpdate({ { "a.exe", "new A" } });
    const std::string sigUrl = std::string(kListUrl) + ".minisig";
    switch (c.fault) {
    case ListFault::OtherKey:
        // The bytes are a proper list, but signed with the second key pair, which the config does
        // not name.
        serveList({ list }, s_other);
        break;
    case ListFault::Altered:
        // The list changes after signing while the signature stays, so the key is right and the
        // bytes do not match.
        http.serve(kListUrl, list + "[evil.exe]\r\n");
        break;
    case ListFault::NoSignature:
        http.refuse(sigUrl);
        break;
    case ListFault::OtherList: {
        // Right key and right bytes, but the comment names radio.htm where list.htm was asked for.
        http.serve(sigUrl, s_publisher->sign("radio.htm", list));
        break;
    }
    case ListFault::Rollback: {
        // The installed record was signed later than the list now served.
        const std::string record = kOldRecord;
        const fs::path scratch = root.path() / "sign";
        fs::create_directories(scratch);
        // The signature is made over the bytes SetUp put into update.ini, so it is valid for the
        // installed record. Its time, 99999999999, is far later than the time minisign gave the
        // served list, and that makes the served list the older one.
        std::ofstream(scratch / "list.htm", std::ios::binary) << record;
        ASSERT_EQ(testrun::run({ "minisign", "-S", "-s", (s_keys->path() / "a/k.sec").string(), "-t",
                      "timestamp:99999999999\tfile:list.htm", "-m", (scratch / "list.htm").string() }),
            0);
        std::ifstream in(scratch / "list.htm.minisig", std::ios::binary);
        writeApp("update/update.ini.minisig", std::string(std::istreambuf_iterator<char>(in), {}));
        break;
    }
    case ListFault::Portal:
        // A page that answers each address with the same text: the fetches succeed, and the
        // signature then cannot be read as one.
        http.serve(kListUrl, "<html><body>Please log in</body></html>");
        http.serve(sigUrl, "<html><body>Please log in</body></html>");
        break;
    case ListFault::NoContent:
        http.serve(kListUrl, "");
        http.serve(sigUrl, "");
        break;
    }
    // Put there so the test can see that the list copy is replaced even when the list is then
    // refused; the saving comes before the verifying.
    writeApp("update/temp_update.ini", "old copy");

    run();

    EXPECT_EQ(view.messages.back().text, kCheckFailed);
    EXPECT_EQ(view.phase, Phase::Check);
    EXPECT_NE(view.checkFailure.find(c.why), std::string::npos) << view.checkFailure;
    // Exactly two requests: the check ends at the signature, with no second list fetch and no
    // file.
    EXPECT_EQ(http.requests, (std::vector<std::string> { kListUrl, sigUrl }));
    EXPECT_EQ(readApp("a.exe"), "old A");
    EXPECT_EQ(readApp("update/update.ini"), kOldRecord);
    EXPECT_NE(readApp("update/temp_update.ini"), "old copy");
    EXPECT_FALSE(view.logged("quit"));
}

INSTANTIATE_TEST_SUITE_P(Lists, ListSignatureTest,
    ::testing::Values(ListFaultCase { "OtherPublishersKey", ListFault::OtherKey, "another key" },
        ListFaultCase { "AlteredList", ListFault::Altered, "match" },
        ListFaultCase { "NoSignature", ListFault::NoSignature, "list.htm.minisig" },
        ListFaultCase { "AnotherSubsystemsList", ListFault::OtherList, "another list" },
        ListFaultCase { "Rollback", ListFault::Rollback, "rollback" },
        ListFaultCase { "PortalPage", ListFault::Portal, "malformed" },
        ListFaultCase { "NoContent", ListFault::NoContent, "malformed" }),
    [](const auto& info) { return std::string(info.param.name); });

// The floor is the time the record's own signature gives: one kept beside another record, however
// late it claims to be, sets none.
TEST_F(UpdateRunTest, RecordSignatureOfOtherBytesSetsNoFloor)
{
    const fs::path scratch = root.path() / "sign";
    fs::create_directories(scratch);
    // The signed bytes carry the stamp 2019-1-1 while the installed record is from 2020-1-1, so
    // this signature does not match the record beside which it is stored. The update must go
    // through in spite of its late time.
    std::ofstream(scratch / "list.htm", std::ios::binary) << "[melvora.exe]\r\ndatetime=2019-1-1\r\n";
    ASSERT_EQ(testrun::run({ "minisign", "-S", "-s", (s_keys->path() / "a/k.sec").string(), "-t",
                  "timestamp:99999999999\tfile:list.htm", "-m", (scratch / "list.htm").string() }),
        0);
    std::ifstream in(scratch / "list.htm.minisig", std::ios::binary);
    writeApp("update/update.ini.minisig", std::string(std::istreambuf_iterator<char>(in), {}));
    serveUpdate({ { "a.exe", "new A" } });

    run();

    EXPECT_EQ(view.messages.back().text, kUpdated) << view.checkFailure;
    EXPECT_EQ(readApp("a.exe"), "new A");
    EXPECT_EQ(readApp("update/update.ini"), list);
}

// Only the verified list says what a file must be: a section without a size and hash is never
// fetched, and fails with its reason.
TEST_F(UpdateRunTest, SectionWithoutSizeAndHashIsNeverFetched)
{
    publish("a.exe", "A");
    // Served directly and not through publish(), so the file is there to be fetched but its
    // section gets no size and hash.
    http.serve(std::string(kUrl) + "b.dat", "B");
    serveList({ listOf({ { "a.exe", "2021-1-1" }, { "b.dat", "2021-1-1" } }) });

    run();

    EXPECT_FALSE(requested(std::string(kUrl) + "b.dat"));
    EXPECT_EQ(view.failures, (std::map<int, RowFailure> { { 1, RowFailure::SignatureMismatch } }));
    EXPECT_EQ(readApp("a.exe"), "A");
    EXPECT_FALSE(existsApp("b.dat"));
    // a.exe was installed, but one failed file is enough to keep the old record, so the next run
    // finds the update still due.
    EXPECT_EQ(readApp("update/update.ini"), kOldRecord);
}

// Without a key nothing can be checked: the stamps still decide, but no file is fetched and the
// record stays.
TEST_F(UpdateRunTest, WithoutAKeyNothingIsFetched)
{
    writeConfig("", "start.sh");
    serveUpdate({ { "a.exe", "new A" } });
    run();
    // The list is fetched twice as in a normal update, but its signature is not asked for, as
    // there is no key to check it with.
    EXPECT_EQ(http.requests, (std::vector<std::string> { kListUrl, kListUrl }));
    // The missing key is reported on the file's row, not as a failed check.
    EXPECT_EQ(view.failures, (std::map<int, RowFailure> { { 0, RowFailure::NoKey } }));
    EXPECT_EQ(readApp("update/update.ini"), kOldRecord);
    EXPECT_FALSE(existsApp("update/update.ini.minisig"));
}

// The record is the list verified, whose files were installed, with its own signature, whatever
// the second fetch brings: the next run finds the installation up to date.
TEST_F(UpdateRunTest, SecondFetchOfOtherBytesStillRecordsTheVerifiedList)
{
    publish("melvora.exe", "M");
    publish("b.dat", "B");
    const std::string text = listOf({ { "melvora.exe", "2021-1-1" }, { "b.dat", "2021-1-1" } });
    // Three answers in order: the check's fetch, the second fetch with different bytes, and the
    // fetch of the next run below. The signature belongs to the first, and the third has the same
    // bytes.
    serveList({ text, text + "; other\r\n", text });

    run();

    EXPECT_EQ(std::count(http.requests.begin(), http.requests.end(), kListUrl), 2);
    EXPECT_EQ(view.messages.back().text, kUpdated);
    EXPECT_EQ(readApp("melvora.exe"), "M");
    EXPECT_EQ(readApp("update/update.ini"), list);
    const auto key = upd::minisign::parsePublicKey(s_publisher->publicKey());
    EXPECT_TRUE(upd::signedlist::recordSignedTime(*key, list, readApp("update/update.ini.minisig")));
    // The difference is told as a notice and not as a failure, so the outcome is still an update.
    ASSERT_EQ(view.notices.size(), 1u);
    EXPECT_NE(view.notices[0].find("differs"), std::string::npos) << view.notices[0];

    view = FakeView {};
    run();
    // The recorded list has a melvora.exe section dated 2021-1-1, so the same list served again is
    // equal and nothing is due.
    EXPECT_EQ(view.messages.back().text, kUpToDate);
    EXPECT_TRUE(view.notices.empty());
}

// --- one run at a time ------------------------------------------------------------------

const std::string kBusy = "另一个升级程序正在运行，请稍后再试";

// Another updater holds the folder: this one says so, asks nothing of the server, writes nothing,
// and ends.
TEST_F(UpdateRunTest, AnotherRunAtWorkChangesNothing)
{
    writeApp("a.exe", "old A");
    serveUpdate({ { "a.exe", "new A" } });
    {
        // A second ProgramTree on the same folder plays the other updater; it holds the lock until
        // the closing brace.
        const upd::ProgramTree other(app);
        // Taken after the lock, so a lock file belongs to both snapshots and does not count as a
        // change.
        const auto before = filesBelow(app); // on Windows the other run's lock is a file
        run();
        EXPECT_EQ(filesBelow(app), before);
    }

    EXPECT_TRUE(http.requests.empty());
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].title, "错误提示");
    EXPECT_EQ(view.messages[0].text, kBusy);
    EXPECT_NE(view.checkFailure.find("another"), std::string::npos) << view.checkFailure;
    EXPECT_EQ(view.log.back(), "quit");
    EXPECT_FALSE(view.logged("phase download"));
}

// Held from the check to the record, and let go however the run ends.
TEST_F(UpdateRunTest, TheFolderIsLockedFromTheCheckToTheRecord)
{
    // Tries to take the lock itself. If that works, the probe is destroyed at the end of the try
    // block and lets go at once, so asking does not block the run. Of the file errors only Busy
    // counts as locked.
    const auto busy = [&] {
        try {
            upd::ProgramTree probe(app);
        } catch (const upd::FileError& e) {
            return e.fault() == upd::FileFault::Busy;
        }
        return false;
    };
    serveUpdate({ { "melvora.exe", "new M" } });
    // Four requests are expected: the list, its signature, the list again and melvora.exe. The
    // count makes sure the lock was really looked at during each of them.
    int requests = 0;
    http.onRequest = [&](const std::string&) {
        ++requests;
        EXPECT_TRUE(busy());
    };
    // After an update the lock is already free when the outcome is told, with the record in place
    // by then. In the failed and the up-to-date run further down it is still held while the
    // message shows, and is free only after run() returns.
    view.onMessage = [&] {
        EXPECT_EQ(readApp("update/update.ini"), list);
        EXPECT_FALSE(busy());
    };
    run();
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(view.messages.back().text, kUpdated);

    // A failed check lets go too, and so does an up-to-date one.
    const std::string same = listOf({ { "melvora.exe", "2021-1-1" } });
    // The first answer set fails the check. The second has the stamp the update above recorded,
    // 2021-1-1, so it is equal and the run ends as up to date.
    for (const auto& answers : std::vector<std::vector<FakeHttp::Answer>> { { std::nullopt }, { same } }) {
        view = FakeView {};
        view.onMessage = [&] { EXPECT_TRUE(busy()); };
        serveList(answers);
        run();
        EXPECT_FALSE(busy());
        EXPECT_EQ(view.messages.back().text, answers[0] ? kUpToDate : kCheckFailed);
    }
}

// --- a clean update ----------------------------------------------------------------------

TEST_F(UpdateRunTest, CleanUpdateInstallsBacksUpAndStartsProgram)
{
    fs::create_directories(app / "update/data");
    writeApp("melvora.exe", "old main");
    writeApp("data/songs.dat", "old songs");
    // Modes other than the usual defaults, so that a new file put in place without taking over the
    // old bits would be noticed.
    fs::permissions(app / "melvora.exe", fs::perms(0750));
    fs::permissions(app / "data/songs.dat", fs::perms(0640));
    // Covers a replaced program, a replaced file in a subfolder listed with a backslash, and a
    // file that was not installed before.
    serveUpdate({ { "melvora.exe", "new main" }, { "data\\songs.dat", "new songs" }, { "readme.txt", "fresh" } });
    // The record is replaced only once every file is in place.
    view.onMessage = [&] {
        EXPECT_EQ(readApp("melvora.exe"), "new main");
        EXPECT_EQ(readApp("readme.txt"), "fresh");
    };

    run();

    EXPECT_EQ(fileList, (std::vector<std::string> { "melvora.exe", "data\\songs.dat", "readme.txt" }));
    EXPECT_EQ(readApp("melvora.exe"), "new main");
    EXPECT_EQ(readApp("data/songs.dat"), "new songs");
    EXPECT_EQ(readApp("readme.txt"), "fresh");
    EXPECT_EQ(readApp("melvora.exe.bak"), "old main");
    EXPECT_EQ(readApp("data/songs.dat.bak"), "old songs");
    // A backup is made from the file being replaced, so a file that is new to the installation has
    // none.
    EXPECT_FALSE(existsApp("readme.txt.bak"));
    if (testplatform::cannotKeepModes().empty()) {
        EXPECT_EQ(fs::status(app / "melvora.exe").permissions() & fs::perms::mask, fs::perms(0750));
        EXPECT_EQ(fs::status(app / "data/songs.dat").permissions() & fs::perms::mask, fs::perms(0640));
    }
    // The downloaded copy stays in the update folder after the install, under the same relative
    // path.
    EXPECT_EQ(readApp("update/data/songs.dat"), "new songs");
    EXPECT_EQ(readApp("update/update.ini"), list);

    // The request is the address plus the name exactly as listed.
    EXPECT_EQ(http.requests,
        (std::vector<std::string> { kListUrl, std::string(kListUrl) + ".minisig", kListUrl, "http://srv/dl/melvora.exe",
            "http://srv/dl/data\\songs.dat", "http://srv/dl/readme.txt" }));

    ASSERT_EQ(view.rows.size(), 3u);
    EXPECT_EQ(view.rows[1].text, "data\\songs.dat");
    // A row is shown unmarked first, then turns Busy and Done, with no second Done from the
    // install.
    for (const auto& row : view.rows)
        EXPECT_EQ(row.history, (std::vector<Mark> { Mark::None, Mark::Busy, Mark::Done }));
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].title, "提示");
    EXPECT_EQ(view.messages[0].text, kUpdated);
    EXPECT_EQ(view.messages[0].icon, MsgIcon::None);

    // The complete sequence of logged calls, compared entry by entry, so a new or moved call in
    // the run has to be entered here. The first "clear" belongs to the row for the list fetch and
    // the second makes room for the file rows. "max 2000" and "pos 1" come once per file. The
    // program is started after the message and just before the window quits.
    const std::vector<std::string> expected = {
        "page 1",
        "phase check",
        "max 100",
        "pos 0",
        "clear",
        "row 取得要升级的文件...",
        "clear",
        "pos 0",
        "row melvora.exe",
        "row data\\songs.dat",
        "row readme.txt",
        "phase download",
        "max 2000",
        "pos 1",
        "max 2000",
        "pos 1",
        "max 2000",
        "pos 1",
        "pos 2000",
        "phase install",
        "message 提示", // still in the install's phase while the outcome is told
        "phase done",
        started("start.sh"),
        "quit",
    };
    EXPECT_EQ(view.log, expected);
}

// Listed in GBK, installed under their UTF-8 names.
TEST_F(UpdateRunTest, ChineseNamesInstallUnderTheirUtf8Names)
{
    const std::string utf8Song = "歌曲.dat";
    // The section name and the address carry these GBK bytes, while the file on disk is looked for
    // under the UTF-8 name. The conversion gives an optional, read here without a check because
    // the name is known to have a GBK form.
    const std::string gbkSong = *upd::gbk::fromUtf8(utf8Song);
    const std::string gbkData = "data\\" + *upd::gbk::fromUtf8("数据.dat");
    fs::create_directories(app / "update/data");
    fs::create_directories(app / "data");
    serveUpdate({ { gbkSong, "songs" }, { gbkData, "data" } });

    run();

    EXPECT_EQ(readApp(utf8Song), "songs");
    EXPECT_EQ(readApp("data/数据.dat"), "data");
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].text, kUpdated);
}

TEST_F(UpdateRunTest, ProgramNameIsDecodedAndEmptyStartsNothing)
{
    writeApp("启动.sh", "#!/bin/sh\n");
    fs::permissions(app / upd::pathOf("启动.sh"), fs::perms(0755));
    // The config holds the program's path in GBK, so it is converted on the way in; the started
    // entry is compared in UTF-8.
    writeConfig(s_publisher->publicKey(), *upd::gbk::fromUtf8(upd::textOf(app / upd::pathOf("启动.sh"))));
    serveUpdate({ { "a.exe", "A" } });
    run();
    EXPECT_TRUE(view.logged(started("启动.sh")));

    // The second run updates again although the stamps did not change: the record now lists a.exe
    // alone, and a record without a melvora.exe section counts as 1900. That is why the run gets
    // as far as the point where a program would be started.
    writeConfig(s_publisher->publicKey(), "");
    serveUpdate({ { "a.exe", "A" } });
    view.log.clear();
    run();
    for (const auto& entry : view.log)
        EXPECT_FALSE(entry.starts_with("start"));
    EXPECT_EQ(view.log.back(), "quit");
}

// "exe" is read after the copies, so a shipped zerv.ini that names another program starts that one.
TEST_F(UpdateRunTest, ShippedConfigNamesTheProgramStarted)
{
    writeApp("other.sh", "#!/bin/sh\n");
    fs::permissions(app / "other.sh", fs::perms(0755));
    // The shipped config repeats the key and the server, since it replaces the whole file and not
    // just its "exe" line.
    const std::string shipped = "[zerv]\r\nSubSys=list\r\nexe=" + (app / "other.sh").string()
        + "\r\nPublisherKey=" + s_publisher->publicKey() + "\r\n[update]\r\nmain=http://srv/dl\r\n";
    serveUpdate({ { "a.exe", "A" }, { "zerv.ini", shipped } });

    run();

    EXPECT_EQ(readApp("zerv.ini"), shipped);
    EXPECT_TRUE(view.logged(started("other.sh")));
    EXPECT_FALSE(view.logged(started("start.sh")));
}

// The user left while a request waited: nothing more is fetched, copied, written or told.
TEST_F(UpdateRunTest, StoppedRequestEndsTheRunAtOnce)
{
    // Stops once at the very first request and once in the middle of the downloads, after a.exe
    // has arrived.
    for (const std::string& where : { std::string(kListUrl), std::string(kUrl) + "b.dat" }) {
        SCOPED_TRACE(where);
        writeApp("a.exe", "old A");
        writeApp("update/update.ini", kOldRecord);
        serveUpdate({ { "a.exe", "new A" }, { "b.dat", "B" }, { "c.dat", "C" } });
        http.stopAt = where;
        view = FakeView {};
        http.requests.clear();

        upd::UpdateRun r(view, http, appStr(), kSubSys);
        r.run();

        EXPECT_TRUE(r.stopped());
        EXPECT_EQ(http.requests.back(), where);
        EXPECT_TRUE(view.messages.empty());
        EXPECT_FALSE(view.logged("phase install"));
        EXPECT_FALSE(view.logged("quit"));
        EXPECT_FALSE(view.logged("close"));
        EXPECT_TRUE(view.failures.empty());
        // a.exe had been fetched when b.dat was stopped, and still the old one is in place with no
        // backup: installing starts only after the downloads have ended.
        EXPECT_EQ(readApp("a.exe"), "old A");
        EXPECT_FALSE(existsApp("a.exe.bak"));
        EXPECT_EQ(readApp("update/update.ini"), kOldRecord);
    }
}

TEST_F(UpdateRunTest, EmptyListUpdatesNothingAndStartsProgram)
{
    // An empty list with a valid signature passes the check. With no section there is no stamp to
    // decide from and no second fetch, so the run goes on with nothing to install and leaves the
    // record as it is.
    serveList({ "" });

    run();

    EXPECT_TRUE(view.rows.empty());
    EXPECT_EQ(http.requests, (std::vector<std::string> { kListUrl, std::string(kListUrl) + ".minisig" }));
    EXPECT_EQ(view.messages.back().text, kUpdated);
    EXPECT_TRUE(view.logged(started("start.sh")));
    EXPECT_EQ(view.log.back(), "quit");
    EXPECT_EQ(readApp("update/update.ini"), kOldRecord);
}

// --- failures in the pass and the install ------------------------------------------------

TEST_F(UpdateRunTest, FailedFetchKeepsRedCrossAndIsReported)
{
    writeApp("b.dat", "old B");
    serveUpdate({ { "a.exe", "A" }, { "b.dat", "B" }, { "c.dat", "C" } });
    // One failed file does not stop the pass: c.dat, listed after it, is still fetched and
    // installed.
    http.refuse(std::string(kUrl) + "b.dat");

    run();

    EXPECT_EQ(view.marks(), (std::vector<Mark> { Mark::Done, Mark::Failed, Mark::Done }));
    EXPECT_EQ(view.rows[1].history, (std::vector<Mark> { Mark::None, Mark::Busy, Mark::Failed }));
    EXPECT_EQ(view.failures, (std::map<int, RowFailure> { { 1, RowFailure::Connection } }));
    EXPECT_FALSE(requested(std::string(kUrl) + "b.dat.minisig"));
    EXPECT_EQ(readApp("a.exe"), "A");
    EXPECT_EQ(readApp("b.dat"), "old B");
    EXPECT_EQ(readApp("c.dat"), "C");
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].icon, MsgIcon::Warning);
    EXPECT_EQ(view.messages[0].title, "错误提示");
    // One line per failed file under the heading, the name followed by its reason in full-width
    // brackets.
    EXPECT_EQ(view.messages[0].text, kSomeFailed + "\nb.dat（连接服务器失败）");
    EXPECT_EQ(readApp("update/update.ini"), kOldRecord);
    EXPECT_TRUE(view.logged(started("start.sh")));
    EXPECT_EQ(view.log.back(), "quit");
}

// A file the chosen server lacks or serves altered comes from the other servers of zerv.ini, in
// their order; one that none serves right fails with the first reason and names every server asked.
TEST_F(UpdateRunTest, FilesComeFromTheOtherServersWhenTheChosenOneFails)
{
    // Three servers, the chosen one written without its final slash and the others with it. The
    // names main, second and third are the ones the failure text lists.
    writeApp("zerv.ini",
        "[zerv]\r\nSubSys=list\r\nPublisherKey=" + s_publisher->publicKey()
            + "\r\n[update]\r\nmain=http://srv/dl\r\nsecond=http://two/dl/\r\nthird=http://three/dl/\r\n");
    writeApp("c.dat", "old C");
    serveUpdate({ { "a.exe", "A" }, { "b.dat", "B" }, { "c.dat", "C" }, { "d.dat", "D" } });
    http.refuse(std::string(kUrl) + "b.dat"); // no answer from the chosen server
    http.serve("http://two/dl/b.dat", "B");
    // c.dat is wrong in size on the first server (7 bytes) and on the second ("CC", 2 bytes),
    // where the list says 1, and comes right from the third. d.dat is wrong on the first two and
    // not served by the third, so it fails with the size mismatch found first, not with the last
    // server's missing answer.
    http.serve(std::string(kUrl) + "c.dat", "altered");
    http.serve("http://two/dl/c.dat", "CC");
    http.serve("http://three/dl/c.dat", "C");
    http.serve(std::string(kUrl) + "d.dat", "altered");
    http.serve("http://two/dl/d.dat", "wrong");

    run();

    EXPECT_EQ(view.marks(), (std::vector<Mark> { Mark::Done, Mark::Done, Mark::Done, Mark::Failed }));
    EXPECT_EQ(view.failures, (std::map<int, RowFailure> { { 3, RowFailure::SizeMismatch } }));
    EXPECT_EQ(readApp("b.dat"), "B");
    EXPECT_EQ(readApp("c.dat"), "C");
    EXPECT_EQ(readApp("c.dat.bak"), "old C");
    EXPECT_FALSE(existsApp("d.dat"));
    // The other servers are asked only for files that failed: not for a.exe, which the first
    // served right, and not for the list or its signature.
    EXPECT_FALSE(requested("http://two/dl/a.exe"));
    EXPECT_FALSE(requested("http://two/dl/list.htm"));
    EXPECT_FALSE(requested("http://two/dl/list.htm.minisig"));
    const std::vector<std::string> dAsked { std::string(kUrl) + "d.dat", "http://two/dl/d.dat",
        "http://three/dl/d.dat" };
    // std::search finds the three addresses only when they stand next to each other and in this
    // order, so no other request may come between them.
    EXPECT_TRUE(
        std::search(http.requests.begin(), http.requests.end(), dAsked.begin(), dAsked.end()) != http.requests.end());
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].text, kSomeFailed + "\nd.dat（文件大小不符；已尝试：main、second、third）");
    EXPECT_EQ(readApp("update/update.ini"), kOldRecord);

    // Served right by the second alone, the release installs and is recorded.
    view = FakeView();
    http.serve("http://two/dl/d.dat", "D");
    run();
    EXPECT_EQ(view.messages.back().text, kUpdated);
    EXPECT_EQ(readApp("d.dat"), "D");
    EXPECT_EQ(readApp("update/update.ini"), list);
}

// A copy an earlier run left in the update folder installs when it is the listed file; one of
// another release does not.
TEST_F(UpdateRunTest, EarlierCopyIsInstalledAfterFailedFetchWhenItMatchesTheList)
{
    writeApp("b.dat", "installed B");
    writeApp("c.dat", "installed C");
    // "B" is byte for byte what the list will describe, while "earlier C" differs from "C" in size
    // and hash.
    writeApp("update/b.dat", "B");
    writeApp("update/c.dat", "earlier C");
    serveUpdate({ { "a.exe", "A" }, { "b.dat", "B" }, { "c.dat", "C" } });
    http.refuse(std::string(kUrl) + "b.dat");
    http.refuse(std::string(kUrl) + "c.dat");

    run();

    EXPECT_EQ(readApp("b.dat"), "B");
    EXPECT_EQ(readApp("b.dat.bak"), "installed B");
    EXPECT_EQ(readApp("c.dat"), "installed C");
    // No backup either: a copy that does not match the list is dropped before the installed file
    // is touched.
    EXPECT_FALSE(existsApp("c.dat.bak"));
    // The fetches failed all the same: reported, and the record stays for another try.
    EXPECT_EQ(view.marks(), (std::vector<Mark> { Mark::Done, Mark::Failed, Mark::Failed }));
    EXPECT_EQ(view.messages.back().text, kSomeFailed + "\nb.dat（连接服务器失败）\nc.dat（连接服务器失败）");
    EXPECT_EQ(readApp("update/update.ini"), kOldRecord);
}

TEST_F(UpdateRunTest, MissingSubfoldersAreMadeForTheDownloadAndTheInstall)
{
    // Neither update/data/new nor data/new exists at the start, so both have to be made from the
    // listed name.
    serveUpdate({ { "data\\new\\x.dat", "X" }, { "a.exe", "A" } });

    run();

    EXPECT_EQ(readApp("update/data/new/x.dat"), "X");
    EXPECT_EQ(readApp("data/new/x.dat"), "X");
    EXPECT_EQ(view.marks(), (std::vector<Mark> { Mark::Done, Mark::Done }));
    EXPECT_EQ(view.messages.back().text, kUpdated);
}

TEST_F(UpdateRunTest, FailedInstallIsReported)
{
    // Fetched fine, but what is installed under the name is a FIFO, which is never opened.
    if (const std::string why = testplatform::cannotMakeFifos(); !why.empty())
        GTEST_SKIP() << why;
    fs::create_directories(app / "tools");
    // Opening a FIFO normally waits until the other end is opened too, so code that opened it to
    // compare or back it up would hang here instead of failing.
    ASSERT_TRUE(testplatform::makeFifo(app / "tools/t.exe"));
    serveUpdate({ { "tools\\t.exe", "T" }, { "a.exe", "A" } });

    run();

    EXPECT_EQ(readApp("update/tools/t.exe"), "T");
    EXPECT_TRUE(fs::is_fifo(app / "tools/t.exe"));
    EXPECT_FALSE(existsApp("tools/t.exe.bak"));
    EXPECT_EQ(view.marks(), (std::vector<Mark> { Mark::Failed, Mark::Done }));
    // The row reached Done with the download and was turned to Failed by the install, so a
    // finished download is not the last word on a row.
    EXPECT_EQ(view.rows[0].history, (std::vector<Mark> { Mark::None, Mark::Busy, Mark::Done, Mark::Failed }));
    EXPECT_EQ(view.failures, (std::map<int, RowFailure> { { 0, RowFailure::CannotWrite } }));
    EXPECT_EQ(view.messages.back().text, kSomeFailed + "\ntools\\t.exe（无法写入文件）");
    EXPECT_EQ(readApp("update/update.ini"), kOldRecord);
}

TEST_F(UpdateRunTest, RecordThatCannotBeWrittenIsReportedNotUpdated)
{
    // A folder where the record belongs reads as no record, so the files install; the record
    // cannot follow them, and saying "updated" would have every later run install again unasked.
    fs::remove(app / "update/update.ini");
    fs::create_directory(app / "update/update.ini");
    serveUpdate({ { "a.exe", "A" } });

    run();

    EXPECT_EQ(readApp("a.exe"), "A");
    EXPECT_TRUE(fs::is_directory(app / "update/update.ini"));
    // The file's own row stays Done, because the file is in place; the failure belongs to the
    // record, which has no row and appears in the message text alone.
    EXPECT_EQ(view.marks(), (std::vector<Mark> { Mark::Done }));
    ASSERT_FALSE(view.messages.empty());
    EXPECT_EQ(view.messages.back().text, kSomeFailed + "\nupdate\\update.ini（无法写入文件）");
}

struct RefusedCase
{
    const char* name;
    std::string listed;
};

class RefusedNameTest : public UpdateRunTest, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(RefusedNameTest, IsNeverFetchedNorWrittenOutside)
{
    const std::string& bad = GetParam().listed;
    writeApp("a.exe", "old A");
    publish("a.exe", "A");
    // The refused name is served all the same, so a request for it would succeed and be seen, and
    // bytes written under it could be found on disk.
    http.serve(kUrl + bad, "evil");
    http.serve(kUrl + bad + ".minisig", "evil");
    serveList({ listOf({ { "a.exe", "2021-1-1" }, { bad, "2021-1-1" } }) });

    run();

    for (const auto& url : http.requests)
        EXPECT_EQ(url.find("evil"), std::string::npos) << url;
    // The refusal concerns that one section: a.exe from the same list is fetched and installed.
    EXPECT_EQ(view.marks(), (std::vector<Mark> { Mark::Done, Mark::Failed }));
    EXPECT_EQ(view.failures, (std::map<int, RowFailure> { { 1, RowFailure::RefusedName } }));
    EXPECT_EQ(readApp("a.exe"), "A");
    // Nothing appeared beside the program folder.
    std::vector<std::string> outside;
    // Looks one level above the program folder, where "..\evil.exe" would have landed. The next
    // loop searches inside the folder, for names that were bent into something allowed.
    for (const auto& e : fs::directory_iterator(root.path()))
        outside.push_back(e.path().filename().string());
    EXPECT_EQ(outside, std::vector<std::string> { "app" });
    for (const auto& e : fs::recursive_directory_iterator(app))
        EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
    ASSERT_FALSE(view.messages.empty());
    EXPECT_EQ(view.messages.back().icon, MsgIcon::Warning);
    // No retry can mend a refused name: the box says so.
    EXPECT_EQ(view.messages.back().text,
        "升级服务器的文件列表有误，再试也无法更新。请与软件发布者联系。以下文件未能更新：\n" + view.rows[1].text
            + "（文件名无效）");
    EXPECT_EQ(readApp("update/update.ini"), kOldRecord);
}

// "update\..\..\evil.exe" goes one level down and two up, so it ends beside the program folder
// although it begins inside it. Both kinds of slash are covered, as are a drive letter and a byte
// sequence that is not GBK.
INSTANTIATE_TEST_SUITE_P(Names, RefusedNameTest,
    ::testing::Values(RefusedCase { "Parent", "..\\evil.exe" },
        RefusedCase { "DeepParent", "update\\..\\..\\evil.exe" }, RefusedCase { "ForwardParent", "../evil.exe" },
        RefusedCase { "LeadingBackslash", "\\tmp\\evil.exe" }, RefusedCase { "LeadingSlash", "/tmp/evil.exe" },
        RefusedCase { "Drive", "C:\\evil.exe" }, RefusedCase { "InvalidGbk", "evil\x81.exe" },
        // what the next run's sweep would take for a temporary a killed run left
        RefusedCase { "TemporaryForm", "data\\.evil.dat.~upd.0123456789abcdef.0" }),
    [](const auto& info) { return std::string(info.param.name); });

// The first three alter what the server sends for b.dat, the last two what the config gives as the
// key.
enum class Tamper { File, Longer, Shorter, NoKey, BadKey };

struct TamperCase
{
    const char* name;
    Tamper tamper;
    std::vector<Mark> marks;
    std::string box; // the failure box's text
    RowFailure reason;
};

class SignatureTest : public UpdateRunTest, public ::testing::WithParamInterface<TamperCase>
{
};

TEST_P(SignatureTest, UnverifiedFilesAreNotInstalled)
{
    const TamperCase& c = GetParam();
    writeApp("a.exe", "old A");
    writeApp("b.dat", "old B");
    serveUpdate({ { "a.exe", "new A" }, { "b.dat", "new B" } });
    const std::string b = std::string(kUrl) + "b.dat";
    switch (c.tamper) {
    case Tamper::File:
        // "new b" is as long as "new B", 5 bytes, so the size check passes and only the hash can
        // tell them apart.
        http.serve(b, "new b");
        break;
    case Tamper::Longer:
        // 14 bytes where the list says 5, and 3 in the next case: too long and too short are both
        // told as a wrong size, not as a wrong hash.
        http.serve(b, "new B, altered");
        break;
    case Tamper::Shorter:
        http.serve(b, "new");
        break;
    case Tamper::NoKey:
        writeConfig("", startSh());
        break;
    case Tamper::BadKey:
        // Text that does not parse as a key is treated like no key at all, so the marks, reason
        // and message are the same as for NoKey.
        writeConfig("RWQnotakey", startSh());
        break;
    }

    run();

    EXPECT_EQ(view.marks(), c.marks);
    // The reason is looked up for the failed rows alone; the marks were compared just above, so
    // the rows and the case agree by now.
    for (std::size_t i = 0; i < c.marks.size(); ++i) {
        if (c.marks[i] == Mark::Failed) {
            EXPECT_EQ(view.failures[int(i)], c.reason) << i;
        }
    }
    // With a usable key an altered b.dat does not hold back a.exe. Without one neither file can be
    // checked, and both old files stay.
    EXPECT_EQ(readApp("a.exe"), c.marks[0] == Mark::Done ? "new A" : "old A");
    EXPECT_EQ(readApp("b.dat"), "old B");
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].icon, MsgIcon::Warning);
    EXPECT_EQ(view.messages[0].title, "错误提示");
    EXPECT_EQ(view.messages[0].text, c.box);
    EXPECT_EQ(readApp("update/update.ini"), kOldRecord);
    // The program is started even after failures, since the old files are still in place.
    EXPECT_TRUE(view.logged(started("start.sh")));
    EXPECT_EQ(view.log.back(), "quit");
}

// The rows follow the list, a.exe first and b.dat second.
const std::vector<Mark> kSecondFailed = { Mark::Done, Mark::Failed };
const std::vector<Mark> kBothFailed = { Mark::Failed, Mark::Failed };

// Trying again cannot supply a missing key, so the heading names the setting in zerv.ini and not
// the usual advice to try later. The file lines below it keep the usual form.
const std::string kNoKeyBoth
    = "配置文件 zerv.ini 中没有可用的发布者公钥（PublisherKey），无法校验下载的文件。"
      "请与软件发布者联系。以下文件未能更新：\na.exe（缺少发布者公钥）\nb.dat（缺少发布者公钥）";

INSTANTIATE_TEST_SUITE_P(Tampering, SignatureTest,
    ::testing::Values(TamperCase { "TamperedFile", Tamper::File, kSecondFailed, kSomeFailed + "\nb.dat（文件内容不符）",
                          RowFailure::HashMismatch },
        TamperCase { "LongerFile", Tamper::Longer, kSecondFailed, kSomeFailed + "\nb.dat（文件大小不符）",
            RowFailure::SizeMismatch },
        TamperCase { "ShorterFile", Tamper::Shorter, kSecondFailed, kSomeFailed + "\nb.dat（文件大小不符）",
            RowFailure::SizeMismatch },
        TamperCase { "NoKey", Tamper::NoKey, kBothFailed, kNoKeyBoth, RowFailure::NoKey },
        TamperCase { "BadKey", Tamper::BadKey, kBothFailed, kNoKeyBoth, RowFailure::NoKey }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
