// The update run killed with SIGKILL at random moments, most of them while it installs a release
// of large files over an older one. After every kill each file must be whole: its old or its new
// version, byte for byte, and the version record must be the old one or, only once every file
// is new, the new one.

#include "FaultSupport.h"
#include "support/TempDir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <regex>

using namespace faults;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKillPoints = 60;
constexpr int kSmallFiles = 120;
constexpr auto kTimeCap = std::chrono::seconds(170);

struct Version
{
    std::optional<std::string> file; // its hash; nullopt when the version lacks the file
};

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

// A moment of the install seen on disk rather than in the driver's output: the first copy waiting
// beside an installed file (its batch is being written and checked), the first rename into place
// (the batch's backups are made, and its copy of the first name, melvora.exe, is gone).
enum class OnDisk { Staged, Renaming };

bool seenOnDisk(const fs::path& app, OnDisk what)
{
    // The program folder itself holds the first names of the list; looking there alone is quick
    // enough to catch the renames, which follow each other within milliseconds.
    bool staged = false, backedUp = false, firstStaged = false;
    std::error_code ec;
    for (auto it = fs::directory_iterator(app, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        staged = staged || (name.starts_with(".") && name.find(".tmp-") != std::string::npos);
        firstStaged = firstStaged || name.starts_with(".melvora.exe.tmp-");
        backedUp = backedUp || name.ends_with(".bak");
    }
    return what == OnDisk::Staged ? staged : backedUp && !firstStaged;
}

// Reads the driver's output until `what` shows on disk (true) or `limit` passes.
bool waitOnDisk(DriverProcess& p, const fs::path& app, OnDisk what, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (seenOnDisk(app, what))
            return true;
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
        std::uniform_int_distribution<std::size_t> size(8u << 20, 16u << 20);

        const fs::path old = dir.path() / "old";
        std::uint64_t contentSeed = 1;
        auto both = [&](const std::string& name, std::size_t oldSize, std::size_t newSize) {
            writeFile(old / name, randomBytes(oldSize, contentSeed++));
            writeFile(www / name, randomBytes(newSize, contentSeed++));
        };
        both("melvora.exe", 300000, 310000);
        for (int i = 1; i <= 6; ++i)
            both("part" + std::to_string(i) + ".bin", size(sizes), size(sizes));
        both("data/songs.dat", 2u << 20, 3u << 20);
        // Many small files too, so that renaming a batch into place takes long enough to be cut.
        for (int i = 0; i < kSmallFiles; ++i)
            both("small/f" + std::to_string(i) + ".txt", 100 + i, 200 + i);
        writeFile(www / "added.txt", "only in the new release");
        publish(old, "list", keys, "2020-1-1");
        publish(www, "list", keys, "2021-3-4 5:06:07");

        names = { "melvora.exe", "added.txt", "data/songs.dat" };
        for (int i = 1; i <= 6; ++i)
            names.push_back("part" + std::to_string(i) + ".bin");
        for (int i = 0; i < kSmallFiles; ++i)
            names.push_back("small/f" + std::to_string(i) + ".txt");
        for (const auto& n : names) {
            oldVersion[n] = { fileHash(old / n) };
            newVersion[n] = { fileHash(www / n) };
        }
        oldList = readFile(old / "list.htm");
        newList = readFile(www / "list.htm");

        // The installation as the old release left it, its downloads still in update/.
        makeAppFolder(pristine, "list", keys.publicKeyLine);
        writeFile(pristine / "update/update.ini", oldList);
        for (const auto& n : names) {
            if (!fs::exists(old / n))
                continue;
            for (const auto& copy : { pristine / n, pristine / "update" / n })
                writeFile(copy, readFile(old / n));
        }
        for (const auto& n : names) {
            expected.insert(n);
            expected.insert(n + ".bak");
            expected.insert("update/" + n);
        }
        for (const std::string n :
            { "zerv.ini", "update/update.ini", "update/update.ini.minisig", "update/temp_update.ini" })
            expected.insert(n);
    }

    void restore()
    {
        fs::remove_all(app);
        fs::copy(pristine, app, fs::copy_options::recursive);
    }

    // What is wrong with the folder after a kill; empty when every file is whole.
    std::vector<std::string> problems(int& newFiles, int& tempFiles) const
    {
        std::vector<std::string> out;
        auto is = [](const std::optional<std::string>& hash, const std::optional<std::string>& want) {
            return want && hash == want;
        };
        newFiles = 0;
        for (const auto& n : names) {
            const Version& o = oldVersion.at(n);
            const Version& v = newVersion.at(n);
            const auto installed = fileHash(app / n);
            if (is(installed, v.file))
                ++newFiles;
            else if (!(installed ? is(installed, o.file) : !o.file))
                out.push_back(n + ": neither the old nor the new version");
            const auto backup = fileHash(app / (n + ".bak"));
            if (backup && !is(backup, o.file))
                out.push_back(n + ".bak: not the old version");
            const auto fetched = fileHash(app / "update" / n);
            if (!(is(fetched, v.file) || (fetched ? is(fetched, o.file) : !o.file)))
                out.push_back("update/" + n + ": neither the old nor the new version");
        }
        const std::string record = readFile(app / "update/update.ini");
        if (record == newList) {
            if (newFiles != int(names.size()))
                out.push_back("the new version record stands before every file is new");
        } else if (record != oldList) {
            out.push_back("update/update.ini: neither the old nor the new record");
        }
        // The record's signature is written just before the record.
        const auto recordSignature = fileHash(app / "update/update.ini.minisig");
        if (recordSignature && recordSignature != fileHash(www / "list.htm.minisig"))
            out.push_back("update/update.ini.minisig: not the new list's signature");
        if (record == newList && !recordSignature)
            out.push_back("the new version record stands without its signature");
        const auto listCopy = fileHash(app / "update/temp_update.ini");
        if (listCopy && *listCopy != bytesHash(newList))
            out.push_back("update/temp_update.ini: not the list as served");

        // Anything else may only be a temporary beside one of the names, which no name reads.
        static const std::regex temp(R"(^((?:.*/)?)\.(.+)\.tmp-[0-9]+-[0-9]+$)");
        tempFiles = 0;
        for (const auto& f : filesBelow(app)) {
            if (expected.count(f))
                continue;
            std::smatch m;
            if (std::regex_match(f, m, temp) && expected.count(m[1].str() + m[2].str()))
                ++tempFiles;
            else
                out.push_back(f + ": a file that should not be there");
        }
        return out;
    }

    TempDir dir;
    fs::path www = dir.path() / "www";
    fs::path pristine = dir.path() / "pristine";
    fs::path app = dir.path() / "app";
    Keys keys;
    std::vector<std::string> names;
    std::map<std::string, Version> oldVersion, newVersion;
    std::string oldList, newList;
    std::set<std::string> expected;
    FaultServer server { www };
};

TEST_F(CrashTest, EveryFileStaysWholeAcrossKills)
{
    // Whole runs, to learn how long each phase takes here (the shortest of a few: a busy disk makes
    // the flushes slow now and then) and that the release installs.
    Clock::duration checkTime = Clock::duration::max(), downloadTime = checkTime, installTime = checkTime;
    int newFiles = 0, temps = 0;
    for (int whole = 0; whole < 3; ++whole) {
        restore();
        const Clock::time_point started = Clock::now();
        DriverProcess p(app, server.baseUrl());
        ASSERT_TRUE(p.waitForLine("PHASE download", std::chrono::seconds(60)));
        const auto download = Clock::now();
        ASSERT_TRUE(p.waitForLine("PHASE install", std::chrono::seconds(120)));
        const auto install = Clock::now();
        ASSERT_TRUE(waitOnDisk(p, app, OnDisk::Renaming, std::chrono::seconds(120)));
        ASSERT_TRUE(p.waitForLine("MESSAGE 提示 程序已更新！", std::chrono::seconds(120)));
        const auto ended = Clock::now();
        const DriverResult r = p.finish();
        ASSERT_TRUE(r.exited && r.status == 0) << r.text();
        checkTime = std::min(checkTime, download - started);
        downloadTime = std::min(downloadTime, install - download);
        installTime = std::min(installTime, ended - install);
        ASSERT_EQ(problems(newFiles, temps), std::vector<std::string> {});
        ASSERT_EQ(newFiles, int(names.size()));
        ASSERT_EQ(readFile(app / "update/update.ini"), newList);
    }

    std::mt19937_64 rng(seed());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::map<Phase, int> landed;
    int tried = 0, mixed = 0, tempsLeft = 0, recovered = 0, whileStaged = 0, whileRenaming = 0;
    const auto loopStart = Clock::now();
    for (; tried < kKillPoints && Clock::now() - loopStart < kTimeCap; ++tried) {
        restore();
        // Mostly while installing: anywhere in it, while its copies are written and checked, or
        // while they are renamed into place after the backups; some while downloading, a few
        // during the check.
        const double pick = unit(rng);
        const std::string anchor = pick < 0.7 ? "PHASE install" : pick < 0.9 ? "PHASE download" : "";
        const std::optional<OnDisk> onDisk = pick < 0.2 ? std::optional(OnDisk::Staged)
            : pick < 0.4                                ? std::optional(OnDisk::Renaming)
                                                        : std::nullopt;
        // The renames of a batch follow each other within milliseconds: killed at once.
        const auto span = onDisk == OnDisk::Renaming ? Clock::duration::zero()
            : anchor == "PHASE install"              ? installTime
            : anchor.empty()                         ? checkTime
                                                     : downloadTime;
        const auto offset = std::chrono::duration_cast<Clock::duration>(span * unit(rng));

        DriverProcess p(app, server.baseUrl());
        if (!anchor.empty()) {
            ASSERT_TRUE(p.waitForLine(anchor, std::chrono::seconds(120))) << "kill " << tried;
        }
        if (onDisk && waitOnDisk(p, app, *onDisk, std::chrono::seconds(120)))
            ++(*onDisk == OnDisk::Staged ? whileStaged : whileRenaming);
        p.drainUntil(Clock::now() + offset);
        p.kill();
        const DriverResult r = p.finish();
        const Phase phase = reached(r);
        ++landed[phase];

        const auto wrong = problems(newFiles, temps);
        ASSERT_EQ(wrong, std::vector<std::string> {})
            << "kill " << tried << " in the " << phaseName(phase) << " phase, " << newFiles << " file(s) new\n"
            << r.text();
        if (newFiles > 0 && newFiles < int(names.size()))
            ++mixed;
        tempsLeft += temps;

        // Now and then the interrupted update is run again as it was left: it must finish.
        if (tried % 10 == 9) {
            const DriverResult again = runDriver(app, server.baseUrl());
            ASSERT_TRUE(again.exited && again.status == 0) << again.text();
            EXPECT_TRUE(again.has("MESSAGE 提示 程序已更新！") || again.has("CLOSE")) << again.text();
            problems(newFiles, temps);
            EXPECT_EQ(newFiles, int(names.size())) << "rerun after kill " << tried;
            // What the killed run left half written is gone.
            EXPECT_EQ(temps, 0) << "rerun after kill " << tried;
            EXPECT_EQ(readFile(app / "update/update.ini"), newList) << "rerun after kill " << tried;
            ++recovered;
        }
    }

    using ms = std::chrono::milliseconds;
    std::printf("seed %llu; phases of a whole run: check %lld ms, download %lld ms, install %lld ms\n",
        static_cast<unsigned long long>(seed()),
        static_cast<long long>(std::chrono::duration_cast<ms>(checkTime).count()),
        static_cast<long long>(std::chrono::duration_cast<ms>(downloadTime).count()),
        static_cast<long long>(std::chrono::duration_cast<ms>(installTime).count()));
    std::printf("kill points tried: %d; landed in the install phase: %d (old and new files mixed: %d; timed from "
                "the first copy written: %d, from the first rename: %d); download: %d; check: %d; after the run had "
                "ended: %d; temporaries left by kills: %d; reruns after a kill that finished the update: %d\n",
        tried, landed[Phase::Install], mixed, whileStaged, whileRenaming, landed[Phase::Download], landed[Phase::Check],
        landed[Phase::Ended], tempsLeft, recovered);
    std::fflush(stdout);

    EXPECT_GE(tried, 20) << "the time cap cut the loop short";
    EXPECT_GE(landed[Phase::Install], tried / 3) << "too few kills landed in the install phase";
    EXPECT_GT(mixed, 0) << "no kill caught the install half way";
    EXPECT_GT(whileStaged, 0) << "no kill was timed from the first copy";
    EXPECT_GT(whileRenaming, 0) << "no kill was timed from the first rename";
}

} // namespace
