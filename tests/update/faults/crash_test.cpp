// The update run killed with SIGKILL at seeded moments of the check, the downloads, the copies and
// the renames, and run again on what each kill left, which may be killed in turn. After every kill
// each file must be whole (its old or its new version, byte for byte), every backup the version
// before the release, the version record the old one or, only once every file is new, the new one,
// and the user's files as they were. The run that finally ends must leave every file new, every
// file the release changed backed up as it was before, and nothing of its own behind.

#include "FaultSupport.h"
#include "support/TempDir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <tuple>

using namespace faults;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKillPoints = 200;
constexpr int kSmallFiles = 40;
constexpr auto kTimeCap = std::chrono::seconds(900);
const std::string kUpdated = "MESSAGE 提示 程序已更新！";

enum class Phase { Check, Download, Install, Ended };

const char* phaseName(Phase p)
{
    switch (p) {
    case Phase::Check:
        return "check";
    case Phase::Download:
        return "download";
    case Phase::Install:
        return "install";
    case Phase::Ended:
        break;
    }
    return "ended";
}

// How far a run got, from the lines it wrote before it died.
Phase reached(const DriverResult& r)
{
    if (r.exited || !r.starting("MESSAGE ").empty())
        return Phase::Ended;
    if (r.has("PHASE install"))
        return Phase::Install;
    if (r.has("PHASE download"))
        return Phase::Download;
    return Phase::Check;
}

// Moments of the install seen on disk rather than in the driver's output: the first copy waiting
// beside an installed file of the program folder itself (its batch is being written and checked),
// and the first rename into place, that of melvora.exe, the list's first name.
enum class OnDisk { Staged, Renaming };

ino_t inodeOf(const fs::path& p)
{
    struct stat st
    {
    };
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool seenOnDisk(const fs::path& app, OnDisk what, ino_t mainBefore)
{
    if (what == OnDisk::Renaming)
        return inodeOf(app / "melvora.exe") != mainBefore;
    std::error_code ec;
    for (auto it = fs::directory_iterator(app, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (isTemporary(it->path().filename().string()))
            return true;
    }
    return false;
}

// Reads the driver's output until `what` shows on disk (true), or the install ends without it.
bool waitOnDisk(DriverProcess& p, const fs::path& app, OnDisk what, std::chrono::milliseconds limit)
{
    const ino_t mainBefore = inodeOf(app / "melvora.exe");
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (seenOnDisk(app, what, mainBefore))
            return true;
        for (const auto& line : p.lines()) {
            if (line == "PHASE done" || line == "QUIT" || line == "CLOSE" || line.starts_with("MESSAGE"))
                return false;
        }
        p.drainUntil(Clock::now() + std::chrono::microseconds(500));
    }
    return false;
}

std::uint64_t seed()
{
    const char* text = std::getenv("FAULTS_SEED");
    return text ? std::strtoull(text, nullptr, 10) : 20260101;
}

class CrashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        keys = makeKeys(dir.path() / "keys");
        std::mt19937_64 sizes(seed());
        std::uniform_int_distribution<std::size_t> size(512u << 10, 1536u << 10);

        const fs::path old = dir.path() / "old";
        std::uint64_t contentSeed = 1;
        auto both = [&](const std::string& name, std::size_t oldSize, std::size_t newSize) {
            writeFile(old / name, randomBytes(oldSize, contentSeed++));
            writeFile(www / name, randomBytes(newSize, contentSeed++));
        };
        both("melvora.exe", 300000, 310000);
        // One past the size from which copies are checked as they are written.
        both("part1.bin", 9u << 20, 9u << 20);
        for (int i = 2; i <= 4; ++i)
            both("part" + std::to_string(i) + ".bin", size(sizes), size(sizes));
        both("data/songs.dat", 1u << 20, 1u << 20);
        // Many small files too, so that renaming a batch into place takes long enough to be cut.
        for (int i = 0; i < kSmallFiles; ++i)
            both("small/f" + std::to_string(i) + ".txt", 100 + i, 200 + i);
        writeFile(www / "added.txt", "only in the new release");
        // Files the release leaves as they were: never backed up, never copied.
        for (const std::string same : { "same.txt", "data/same.dat" }) {
            const std::string bytes = randomBytes(5000, contentSeed++);
            writeFile(old / same, bytes);
            writeFile(www / same, bytes);
        }
        publish(old, "list", keys, "2020-1-1");
        publish(www, "list", keys, "2021-3-4 5:06:07");

        names = { "melvora.exe", "added.txt", "data/songs.dat", "same.txt", "data/same.dat" };
        for (int i = 1; i <= 4; ++i)
            names.push_back("part" + std::to_string(i) + ".bin");
        for (int i = 0; i < kSmallFiles; ++i)
            names.push_back("small/f" + std::to_string(i) + ".txt");
        for (const auto& n : names) {
            oldVersion[n] = fileHash(old / n);
            newVersion[n] = fileHash(www / n);
        }
        oldList = readFile(old / "list.htm");
        newList = readFile(www / "list.htm");

        // The installation as the old release left it, its downloads still in update/, backups of
        // an earlier release beside some files, and files of the user's.
        makeAppFolder(pristine, "list", keys.publicKeyLine);
        writeFile(pristine / "update/update.ini", oldList);
        for (const auto& n : names) {
            if (!fs::exists(old / n))
                continue;
            for (const auto& copy : { pristine / n, pristine / "update" / n })
                writeFile(copy, readFile(old / n));
        }
        for (const std::string n : { "melvora.exe", "same.txt", "small/f3.txt" }) {
            writeFile(pristine / (n + ".bak"), "an earlier release's " + n);
            earlierBackup[n] = bytesHash("an earlier release's " + n);
        }
        user = userFiles("small");
        for (const auto& [rel, bytes] : user)
            writeFile(pristine / rel, bytes);

        for (const auto& n : names) {
            expected.insert(n);
            expected.insert(n + ".bak");
            expected.insert("update/" + n);
        }
        for (const auto& [rel, bytes] : user)
            expected.insert(rel);
        for (const std::string n : { "zerv.ini", "update/update.ini", "update/update.ini.minisig",
                 "update/temp_update.ini", "update/temp_files.lst" })
            expected.insert(n);
    }

    // Hard links are enough: the updater replaces files and never writes into one, and a file it
    // wrote into would no longer match the old release, the new one or the user's bytes.
    void restore()
    {
        fs::remove_all(app);
        fs::copy(pristine, app, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    }

    bool changed(const std::string& n) const { return oldVersion.at(n) && oldVersion.at(n) != newVersion.at(n); }

    // A file's hash, read again only when the file may have changed since it was last read (a
    // write moves its modification time).
    std::optional<std::string> hashOf(const fs::path& p)
    {
        struct stat st
        {
        };
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        const auto key = std::make_tuple(st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (const auto it = hashes.find(key); it != hashes.end())
            return it->second;
        return hashes[key] = fileHash(p);
    }

    struct State
    {
        std::vector<std::string> problems; // empty when every file is whole
        int newFiles = 0;
        int temps = 0;
    };

    // What is wrong with the folder after a kill, or after a run that ended (`ended`).
    State look(bool ended)
    {
        State s;
        auto& out = s.problems;
        for (const auto& n : names) {
            const auto installed = hashOf(app / n);
            if (installed && installed == newVersion.at(n))
                ++s.newFiles;
            else if (installed != oldVersion.at(n))
                out.push_back(n + ": neither the old nor the new version");
            const auto fetched = hashOf(app / "update" / n);
            if (!(fetched == newVersion.at(n) || fetched == oldVersion.at(n)))
                out.push_back("update/" + n + ": neither the old nor the new version");

            // The backup is the version before the release, or the earlier one not yet replaced.
            const auto backup = hashOf(app / (n + ".bak"));
            const auto earlier = earlierBackup.count(n) ? std::optional(earlierBackup.at(n)) : std::nullopt;
            if (!changed(n)) {
                if (backup != earlier)
                    out.push_back(n + ".bak: the release left the file as it was, but not its backup");
            } else if (ended ? backup != oldVersion.at(n) : backup && backup != oldVersion.at(n) && backup != earlier) {
                out.push_back(n + ".bak: not the version before the release");
            }
        }
        const std::string record = readFile(app / "update/update.ini");
        if (record == newList) {
            if (s.newFiles != int(names.size()))
                out.push_back("the new version record stands before every file is new");
        } else if (record != oldList) {
            out.push_back("update/update.ini: neither the old nor the new record");
        }
        // The record's signature is written just before the record.
        const auto recordSignature = hashOf(app / "update/update.ini.minisig");
        if (recordSignature && recordSignature != fileHash(www / "list.htm.minisig"))
            out.push_back("update/update.ini.minisig: not the new list's signature");
        if (record == newList && !recordSignature)
            out.push_back("the new version record stands without its signature");
        const auto listCopy = hashOf(app / "update/temp_update.ini");
        if (listCopy && *listCopy != bytesHash(newList))
            out.push_back("update/temp_update.ini: not the list as served");
        for (const auto& f : changedFiles(app, user))
            out.push_back(f + ": the user's file is gone or changed");

        // Anything else may only be a temporary beside one of the names, which no name reads.
        for (const auto& f : filesBelow(app)) {
            std::string target;
            if (expected.count(f))
                continue;
            if (isTemporary(f, &target) && expected.count(target))
                ++s.temps;
            else
                out.push_back(f + ": a file that should not be there");
        }
        if (ended) {
            if (s.newFiles != int(names.size()))
                out.push_back(std::to_string(s.newFiles) + " of " + std::to_string(names.size()) + " files new");
            if (record != newList)
                out.push_back("the run ended without the new record");
            if (s.temps != 0)
                out.push_back(std::to_string(s.temps) + " temporary file(s) left behind");
        }
        return s;
    }

    TempDir dir;
    fs::path www = dir.path() / "www";
    fs::path pristine = dir.path() / "pristine";
    fs::path app = dir.path() / "app";
    Keys keys;
    std::vector<std::string> names;
    std::map<std::string, std::optional<std::string>> oldVersion, newVersion;
    std::map<std::string, std::string> earlierBackup;
    std::map<std::string, std::string> user;
    std::string oldList, newList;
    std::set<std::string> expected;
    std::map<std::tuple<dev_t, ino_t, off_t, time_t, long>, std::optional<std::string>> hashes;
    FaultServer server { www };
};

TEST_F(CrashTest, EveryFileStaysWholeAndEveryBackupOldAcrossKillsAndReruns)
{
    // Whole runs, to learn how long each phase takes here (the shortest of a few: a busy disk makes
    // the flushes slow now and then) and that the release installs.
    Clock::duration checkTime = Clock::duration::max(), downloadTime = checkTime, installTime = checkTime;
    for (int whole = 0; whole < 2; ++whole) {
        restore();
        const Clock::time_point started = Clock::now();
        DriverProcess p(app, server.baseUrl());
        ASSERT_TRUE(p.waitForLine("PHASE download", std::chrono::seconds(60)));
        const auto download = Clock::now();
        ASSERT_TRUE(p.waitForLine("PHASE install", std::chrono::seconds(120)));
        const auto install = Clock::now();
        ASSERT_TRUE(p.waitForLine(kUpdated, std::chrono::seconds(120)));
        const auto ended = Clock::now();
        const DriverResult r = p.finish();
        ASSERT_TRUE(r.exited && r.status == 0) << r.text();
        checkTime = std::min(checkTime, download - started);
        downloadTime = std::min(downloadTime, install - download);
        installTime = std::min(installTime, ended - install);
        ASSERT_EQ(look(true).problems, std::vector<std::string> {});
    }

    std::mt19937_64 rng(seed());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> chainLength(1, 10);
    std::map<Phase, int> landed;
    int tried = 0, mixed = 0, tempsLeft = 0, reruns = 0, chains = 0, whileStaged = 0, whileRenaming = 0;
    const auto loopStart = Clock::now();
    while (landed[Phase::Check] + landed[Phase::Download] + landed[Phase::Install] < kKillPoints
        && Clock::now() - loopStart < kTimeCap) {
        restore();
        ++chains;
        // Kills one after the other, each run taking up what the one before left.
        for (int k = chainLength(rng); k > 0; --k) {
            ++tried;
            // Mostly while installing: anywhere in it, while its copies are written and checked,
            // or while they are renamed into place after the backups (seen only where the run
            // still has melvora.exe to replace); some while downloading, a few during the check.
            const double pick = unit(rng);
            const std::string anchor = pick < 0.65 ? "PHASE install" : pick < 0.9 ? "PHASE download" : "";
            std::optional<OnDisk> onDisk;
            if (pick < 0.2)
                onDisk = OnDisk::Staged;
            else if (pick < 0.4 && inodeOf(app / "melvora.exe")
                && hashOf(app / "melvora.exe") != newVersion["melvora.exe"])
                onDisk = OnDisk::Renaming;
            // The renames of a batch follow each other within milliseconds: killed at once.
            const auto span = onDisk == OnDisk::Renaming ? Clock::duration::zero()
                : anchor == "PHASE install"              ? installTime
                : anchor.empty()                         ? checkTime
                                                         : downloadTime;
            const auto offset = std::chrono::duration_cast<Clock::duration>(span * unit(rng));

            DriverProcess p(app, server.baseUrl());
            // A run after one killed once the record was written finds the update done.
            const bool anchored = anchor.empty() || p.waitForLine(anchor, std::chrono::seconds(120));
            if (anchored && onDisk && waitOnDisk(p, app, *onDisk, std::chrono::seconds(120)))
                ++(*onDisk == OnDisk::Staged ? whileStaged : whileRenaming);
            if (anchored)
                p.drainUntil(Clock::now() + offset);
            p.kill();
            const DriverResult r = p.finish();
            const Phase phase = reached(r);
            ASSERT_TRUE(anchored || r.exited) << "kill " << tried << ": no \"" << anchor << "\"\n" << r.text();
            ++landed[phase];

            const State s = look(false);
            ASSERT_EQ(s.problems, std::vector<std::string> {})
                << "kill " << tried << " (run " << k << " from the end of chain " << chains << ") in the "
                << phaseName(phase) << " phase, " << s.newFiles << " file(s) new\n"
                << r.text();
            if (s.newFiles > 0 && s.newFiles < int(names.size()))
                ++mixed;
            tempsLeft += s.temps;
            if (phase == Phase::Ended)
                break;
        }

        // The interrupted update is run again as it was left: it finishes it.
        const DriverResult again = runDriver(app, server.baseUrl());
        ASSERT_TRUE(again.exited && again.status == 0) << again.text();
        ++reruns;
        // Up to date when the run killed had written the record.
        EXPECT_TRUE(again.has(kUpdated) || again.has("CLOSE")) << again.text();
        ASSERT_EQ(look(true).problems, std::vector<std::string> {}) << "rerun after chain " << chains;
    }

    using ms = std::chrono::milliseconds;
    const auto elapsed = std::chrono::duration_cast<ms>(Clock::now() - loopStart).count();
    std::printf("seed %llu; phases of a whole run: check %lld ms, download %lld ms, install %lld ms\n",
        static_cast<unsigned long long>(seed()),
        static_cast<long long>(std::chrono::duration_cast<ms>(checkTime).count()),
        static_cast<long long>(std::chrono::duration_cast<ms>(downloadTime).count()),
        static_cast<long long>(std::chrono::duration_cast<ms>(installTime).count()));
    std::printf("runs killed or let end: %d in %d chains, %lld ms; killed in the install phase: %d (old and new "
                "files mixed: %d; timed from the first copy written: %d, from the first rename: %d); download: "
                "%d; check: %d; ended before the kill: %d; temporaries left by kills: %d; reruns that finished the "
                "update: %d\n",
        tried, chains, static_cast<long long>(elapsed), landed[Phase::Install], mixed, whileStaged, whileRenaming,
        landed[Phase::Download], landed[Phase::Check], landed[Phase::Ended], tempsLeft, reruns);
    std::fflush(stdout);

    EXPECT_GE(landed[Phase::Check] + landed[Phase::Download] + landed[Phase::Install], kKillPoints)
        << "the time cap cut the loop short";
    EXPECT_GE(landed[Phase::Install], tried / 3) << "too few kills landed in the install phase";
    EXPECT_GT(landed[Phase::Check], 0);
    EXPECT_GT(landed[Phase::Download], 0);
    EXPECT_GT(mixed, 0) << "no kill caught the install half way";
    EXPECT_GT(whileStaged, 0) << "no kill was timed from the first copy";
    EXPECT_GT(whileRenaming, 0) << "no kill was timed from the first rename";
}

} // namespace
