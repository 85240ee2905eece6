// Writes the server list NAME.htm for a folder of release files, naming each file with its time
// stamp, size and BLAKE2b-256, and on request signs the list with minisign. The folder is what the
// web server serves: every file is also put under its listed name's GBK bytes, which is what the
// updater asks for.

#include "Publish.h"

#include "Deltas.h"
#include "Errors.h"
#include "FileDigest.h"
#include "Gbk.h"
#include "IniFile.h"
#include "ListedName.h"
#include "Minisign.h"
#include "ReleaseNames.h"
#include "Releases.h"
#include "SafeFile.h"
#include "ServerList.h"
#include "SignedList.h"
#include "Signing.h"
#include "TimeStamp.h"
#include "UnixTime.h"
#include "UpdateFiles.h"
#include "WholeFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace publish {
namespace {

// The program whose stamp decides whether an installation is out of date; it leads the list.
constexpr std::string_view kMainProgram = upd::files::kMainProgramSection;
// A signed time this far ahead of the clock is a mistake (milliseconds, a wrong year): every
// installation that took it would refuse each later release as a rollback.
constexpr std::int64_t kFutureSlack = 86400;

std::string patchFolderName()
{
    std::string_view folder = upd::list::kPatchFolder;
    folder.remove_suffix(1);
    return std::string(folder);
}

struct Options
{
    fs::path dir;
    std::string subsys;
    std::optional<fs::path> secretKey;
    std::optional<upd::TimeStamp> stamp;
    std::int64_t signedTime = 0;
    bool signedTimeGiven = false;
    std::optional<std::string> previous;
    Override allow;
    bool allowFutureSignedTime = false;
    std::vector<fs::path> deltaFrom; // earlier release folders to make patches from
};

struct Entry
{
    std::string name; // UTF-8, "\" between folders
    std::string gbkName;
    fs::path path;
    fs::path served; // where the web server finds it under its GBK name (== path for ASCII names)
    upd::TimeStamp stamp;
    upd::FileDigest digest;
    fs::path rel; // below DIR, as the file system names it
    std::vector<upd::PatchOffer> patches;
};

// What the folder holds besides the listed files.
struct Survey
{
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> leftOut; // name (UTF-8), why
    std::vector<fs::path> staleCopies; // GBK copies, below DIR, of files no longer listed
};

std::string asciiLower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

Options parseArgs(const std::vector<std::string>& args)
{
    Options opt;
    opt.signedTime = std::time(nullptr);
    bool haveDir = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw UsageError(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--subsys") {
            opt.subsys = value();
        } else if (arg == "--sign") {
            opt.secretKey = fs::path(value());
        } else if (arg == "--signed-time") {
            const std::string text = value();
            const auto t = upd::digest::parseSize(text);
            if (!t || *t > std::uint64_t(INT64_MAX))
                throw UsageError("--signed-time \"" + text + "\" is not a count of seconds since 1970");
            opt.signedTime = std::int64_t(*t);
            opt.signedTimeGiven = true;
        } else if (arg == "--stamp") {
            const std::string text = value();
            opt.stamp = upd::TimeStamp::parse(text);
            if (!opt.stamp)
                throw UsageError("--stamp \"" + text + "\" is not a time stamp of the form Y-M-D H:MM:SS");
        } else if (arg == "--previous") {
            opt.previous = value();
        } else if (arg == "--allow-older-signed-time") {
            opt.allow.olderSignedTime = true;
        } else if (arg == "--allow-stamp-not-newer") {
            opt.allow.stampNotNewer = true;
        } else if (arg == "--delta-from") {
            opt.deltaFrom.emplace_back(value());
        } else if (arg == "--allow-future-signed-time") {
            opt.allowFutureSignedTime = true;
        } else if (arg.starts_with("-") && arg != "-") {
            throw UsageError("unknown option " + arg);
        } else if (haveDir) {
            throw UsageError("only one folder can be published at a time");
        } else {
            opt.dir = fs::path(arg);
            haveDir = true;
        }
    }
    if (!haveDir)
        throw UsageError("no folder given");
    if (opt.subsys.empty())
        throw UsageError("--subsys NAME is required");
    // NAME.htm is written inside DIR, so the name must not reach elsewhere.
    if (opt.subsys.find_first_of("/\\") != std::string::npos || opt.subsys == "." || opt.subsys == "..")
        throw UsageError("--subsys takes a plain name, without folders");
    // The updater appends ".htm" itself: SubSys=melvora.htm asks for melvora.htm.htm.
    if (asciiLower(opt.subsys).ends_with(".htm"))
        throw UsageError("--subsys takes the name without \".htm\", as zerv.ini's SubSys does: the updater appends "
                         "\".htm\" itself");
    return opt;
}

upd::TimeStamp localStamp(fs::file_time_type mtime)
{
    using namespace std::chrono;
    const auto sys = floor<seconds>(file_clock::to_sys(mtime));
    const std::time_t t = system_clock::to_time_t(sys);
    std::tm tm {};
    if (!localtime_r(&t, &tm))
        throw Failure("cannot convert a modification time to local time");
    const year_month_day date { year { tm.tm_year + 1900 }, month { unsigned(tm.tm_mon + 1) },
        day { unsigned(tm.tm_mday) } };
    const auto dayCount = (sys_days { date } - sys_days { year { 1 } / January / 1 }).count();
    return upd::TimeStamp { std::int64_t(dayCount) * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec };
}

upd::FileDigest digestOfFile(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw Failure("cannot read \"" + file.string() + "\": " + std::strerror(errno));
    const auto digest = upd::digestOf(fd);
    ::close(fd);
    if (!digest)
        throw Failure("cannot read \"" + file.string() + "\"");
    return *digest;
}

// The files the list in the folder names, by GBK path below DIR, with their digests: the copies
// an earlier run served, which this run may remove once their files are gone.
std::map<fs::path, upd::FileDigest> listedBefore(const std::optional<std::string>& oldList)
{
    std::map<fs::path, upd::FileDigest> out;
    if (!oldList)
        return out;
    const auto ini = upd::IniFile::parse(*oldList);
    for (const auto& section : ini.sections()) {
        const auto digest = upd::digestFromSection(ini, section);
        const auto name = upd::ListedName::map(section);
        if (digest && !name.refused)
            out.emplace(fs::path(upd::gbk::backslashesToSlashes(section)), *digest);
    }
    return out;
}

Survey survey(const Options& opt, const std::string& gbkListFile, const std::optional<std::string>& oldList)
{
    const std::string listFile = opt.subsys + ".htm";
    const std::string suffix(upd::signedlist::kSignatureSuffix);
    Survey s;
    std::vector<fs::path> mirrored; // files below DIR in the GBK mirror
    std::vector<std::pair<fs::path, fs::path>> candidates; // (rel, full)
    for (auto it = fs::recursive_directory_iterator(opt.dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(opt.dir);
        const std::string file = rel.filename().string();
        if (rel == fs::path(listFile) || rel == fs::path(gbkListFile) || rel == fs::path(listFile + suffix)
            || rel == fs::path(gbkListFile + suffix))
            continue;
        if (*rel.begin() == fs::path(patchFolderName())) {
            if (!it->is_directory() && rel.parent_path() != fs::path(patchFolderName()))
                s.leftOut.emplace_back(rel.string(), "in the folder of the patches");
            continue;
        }
        if (inGbkMirror(rel)) {
            if (!it->is_directory())
                mirrored.push_back(rel);
            continue;
        }
        if (it->is_directory())
            continue;
        if (it->is_symlink() && !it->is_regular_file()) {
            s.leftOut.emplace_back(rel.string(), "a link to no file");
            continue;
        }
        if (!it->is_regular_file()) {
            s.leftOut.emplace_back(rel.string(), "not a regular file");
            continue;
        }
        if (file.ends_with(suffix)) {
            s.leftOut.emplace_back(rel.string(), "a signature: the updater never takes one as a file");
            continue;
        }
        candidates.emplace_back(rel, it->path());
    }
    // The updater makes NAME.bak beside each file it replaces, so it refuses to install one; a
    // .bak of no listed file is a file like any.
    std::set<std::string> names;
    for (const auto& c : candidates)
        names.insert(asciiLower(c.first.string()));
    for (const auto& [rel, full] : candidates) {
        const std::string lower = asciiLower(rel.string());
        const std::size_t bak = upd::files::kBackupSuffix.size();
        if (lower.ends_with(upd::files::kBackupSuffix) && names.contains(lower.substr(0, lower.size() - bak))) {
            s.leftOut.emplace_back(rel.string(), "the backup the updater makes of a listed file");
            continue;
        }
        Entry e;
        e.name = listedName(rel);
        const auto gbk = upd::gbk::fromUtf8(e.name);
        if (!gbk)
            throw Failure("\"" + rel.string() + "\": the name has no GBK form (or is not UTF-8)");
        e.gbkName = *gbk;
        e.path = full;
        e.rel = rel;
        e.served = opt.dir / gbkPath(rel);
        e.stamp = opt.stamp ? *opt.stamp : localStamp(fs::last_write_time(full));
        s.entries.push_back(std::move(e));
    }

    // The clients compare section names without regard to case and keep only the first of a pair.
    std::set<std::string> folded;
    std::set<fs::path> served;
    for (const auto& e : s.entries) {
        if (!folded.insert(asciiLower(e.name)).second)
            throw Failure("\"" + e.name + "\": another file has the same name in another letter case");
        served.insert(e.served.lexically_relative(opt.dir));
    }
    // A GBK copy of a file that is gone is removed when the list in the folder says this tool
    // served those very bytes; anything else under a GBK name is the publisher's to sort out.
    const auto before = listedBefore(oldList);
    for (const auto& rel : mirrored) {
        if (served.contains(rel))
            continue;
        const auto it = before.find(rel);
        std::error_code ec;
        if (it != before.end() && fs::is_regular_file(opt.dir / rel, ec)) {
            const int fd = ::open((opt.dir / rel).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            const bool same = fd >= 0 && upd::matches(fd, it->second);
            if (fd >= 0)
                ::close(fd);
            if (same) {
                s.staleCopies.push_back(rel);
                continue;
            }
        }
        throw Failure("\"" + (opt.dir / decoded(rel)).string()
            + "\" (its name in GBK) is no copy of a file in the release, nor one the list in the folder names; "
              "give it its UTF-8 name, or remove it: rm '"
            + printfForm(opt.dir / rel) + "' (as printf writes it)");
    }

    std::sort(s.entries.begin(), s.entries.end(), [](const Entry& a, const Entry& b) {
        const bool aMain = asciiLower(a.name) == kMainProgram;
        const bool bMain = asciiLower(b.name) == kMainProgram;
        if (aMain != bMain)
            return aMain;
        return a.name < b.name;
    });

    // What the updater would refuse to fetch cannot be published.
    std::vector<std::string> gbkNames;
    for (const auto& e : s.entries)
        gbkNames.push_back(e.gbkName);
    const auto mapped = upd::ListedName::mapList(gbkNames);
    for (std::size_t i = 0; i < s.entries.size(); ++i)
        if (mapped[i].refused)
            throw Failure("\"" + s.entries[i].name + "\": the updater refuses this name: " + mapped[i].why);
    return s;
}

// Removes the stale copies and the GBK folders they leave empty.
void removeStale(const fs::path& dir, const std::vector<fs::path>& stale)
{
    for (const auto& rel : stale) {
        if (::unlink((dir / rel).c_str()) != 0 && errno != ENOENT)
            throw Failure("cannot remove \"" + (dir / decoded(rel)).string() + "\": " + std::strerror(errno));
        for (fs::path p = rel.parent_path(); !p.empty() && inGbkMirror(p); p = p.parent_path())
            if (::rmdir((dir / p).c_str()) != 0)
                break; // not empty: it serves other files
    }
}

// Puts `e` where the updater's request finds it: a hard link under its GBK name, or a copy where
// the file system has none.
void serveUnderGbkName(const Entry& e)
{
    if (e.served == e.path)
        return;
    std::error_code ec;
    fs::create_directories(e.served.parent_path(), ec);
    if (ec)
        throw Failure("cannot make \"" + e.served.parent_path().string() + "\": " + ec.message());
    // (rename() between two links to one file does nothing, and would leave the temporary behind)
    struct stat from
    {
    }, to {};
    if (::stat(e.path.c_str(), &from) == 0 && ::stat(e.served.c_str(), &to) == 0 && from.st_dev == to.st_dev
        && from.st_ino == to.st_ino)
        return;
    const fs::path temp = upd::safefile::tempBeside(e.served);
    if (::link(e.path.c_str(), temp.c_str()) == 0) {
        if (::rename(temp.c_str(), e.served.c_str()) == 0)
            return;
        ::unlink(temp.c_str());
    }
    if (!upd::safefile::copy(e.path, e.served))
        throw Failure("cannot write \"" + e.served.string() + "\"");
}

std::string listText(const std::vector<Entry>& entries)
{
    std::vector<upd::ListEntry> listed;
    for (const auto& e : entries)
        listed.push_back({ e.gbkName, e.stamp, e.digest, e.patches });
    return upd::formatList(listed);
}

// For each file that changed since a release in `earlier`, a patch from its version there, kept
// when clearly smaller than the file, written to DIR/_patches/HASH.zst. Returns how many.
std::size_t makePatches(const Options& opt, std::vector<Entry>& entries)
{
    std::size_t made = 0;
    for (auto& e : entries) {
        for (const auto& folder : opt.deltaFrom) {
            const fs::path base = folder / e.rel;
            std::error_code ec;
            if (!fs::is_regular_file(base, ec))
                continue;
            const upd::FileDigest baseDigest = digestOfFile(base);
            if (baseDigest == e.digest
                || std::any_of(e.patches.begin(), e.patches.end(),
                    [&](const upd::PatchOffer& p) { return p.base == baseDigest.blake2b; }))
                continue;
            const auto patch = makePatch(base, e.path);
            if (!patch || double(patch->size()) > double(e.digest.size) * kPatchAtMost)
                continue;
            upd::DigestBuilder d;
            d.add(patch->data(), patch->size());
            const upd::PatchOffer offer { baseDigest.blake2b, d.finish() };
            const fs::path file = opt.dir / upd::patchPath(offer.patch.blake2b);
            fs::create_directories(file.parent_path(), ec);
            if (ec || !upd::safefile::write(file, *patch))
                throw Failure("cannot write \"" + file.string() + "\"");
            e.patches.push_back(offer);
            ++made;
        }
    }
    return made;
}

// Removes the patches in DIR/_patches/ that the new list no longer names.
void removeStalePatches(const fs::path& dir, const std::vector<Entry>& entries)
{
    std::set<std::string> named;
    for (const auto& e : entries)
        for (const auto& p : e.patches)
            named.insert(fs::path(upd::patchPath(p.patch.blake2b)).filename().string());
    std::error_code ec;
    const fs::path folder = dir / patchFolderName();
    if (!fs::is_directory(folder, ec))
        return;
    for (const auto& f : fs::directory_iterator(folder, ec)) {
        const std::string name = f.path().filename().string();
        const std::string suffix(upd::list::kPatchSuffix);
        if (!named.contains(name) && name.ends_with(suffix)
            && upd::digest::parseHex(name.substr(0, name.size() - suffix.size())))
            fs::remove(f.path(), ec);
    }
}

// Removes what a failed run left, unless it was renamed into place.
struct RemoveOnExit
{
    std::vector<fs::path> paths;
    ~RemoveOnExit()
    {
        for (const auto& p : paths)
            ::unlink(p.c_str());
    }
};

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& i : items)
        out += (out.empty() ? "" : ", ") + i;
    return out;
}

int publish(const Options& opt)
{
    std::error_code ec;
    if (!fs::is_directory(opt.dir, ec))
        throw Failure("\"" + opt.dir.string() + "\" is not a folder");
    const auto gbkSubsys = upd::gbk::fromUtf8(opt.subsys);
    if (!gbkSubsys)
        throw Failure("--subsys \"" + opt.subsys + "\" has no GBK form");
    if (std::any_of(gbkSubsys->begin(), gbkSubsys->end(), unservable))
        throw Failure("--subsys \"" + opt.subsys
            + "\": a space, \"%\", \"?\", \"#\" or a control character cannot "
              "go in a request as the updater sends it");
    const std::string listName = opt.subsys + ".htm"; // UTF-8, for messages
    const std::string listFile = *gbkSubsys + ".htm";
    const fs::path list = opt.dir / listFile;
    const fs::path listSignature = opt.dir / (listFile + std::string(upd::signedlist::kSignatureSuffix));
    const auto oldList = upd::readWholeFile(list);
    const auto oldSignature = upd::readWholeFile(listSignature);

    const auto now = std::int64_t(std::time(nullptr));
    if (opt.secretKey && opt.signedTime > now + kFutureSlack && !opt.allowFutureSignedTime)
        throw Failure("the signed time " + upd::unixTimeText(opt.signedTime)
            + " is more than a day ahead of this machine's clock (" + upd::unixTimeText(now)
            + "; --signed-time takes seconds, not milliseconds): every installation that took this list would "
              "refuse each later release as a rollback. Pass --allow-future-signed-time if you mean it");

    auto found = survey(opt, listFile, oldList);
    auto& entries = found.entries;
    for (auto& e : entries)
        e.digest = digestOfFile(e.path);
    const std::size_t patches = makePatches(opt, entries);
    const bool hasMain = std::any_of(
        entries.begin(), entries.end(), [](const Entry& e) { return asciiLower(e.name) == kMainProgram; });
    const std::string text = listText(entries);
    const Release made = releaseOf("in " + opt.dir.string(), listName, text, nullptr);

    // Never behind a release published before: the one in this folder, those the key's record
    // names, and the one --previous points at.
    std::vector<Release> before;
    if (oldList)
        before.push_back(releaseOf(
            "the list already in " + opt.dir.string(), listName, *oldList, oldSignature ? &*oldSignature : nullptr));
    const auto record = opt.secretKey ? std::optional(recordBeside(*opt.secretKey)) : std::nullopt;
    if (record)
        for (auto& r : readRecord(*record, listName))
            before.push_back(std::move(r));
    if (opt.previous)
        before.push_back(previousRelease(*opt.previous, listFile, listName));
    refuseGoingBack(before, opt.secretKey ? std::optional(opt.signedTime) : std::nullopt, made.mainStamp,
        *made.listHash, opt.allow);

    removeStale(opt.dir, found.staleCopies);
    std::size_t gbkCopies = 0;
    for (const auto& e : entries) {
        serveUnderGbkName(e);
        gbkCopies += e.served != e.path;
    }

    // The list and its signature are made beside their places and renamed into them at the end,
    // so a failed run leaves the published release as it was.
    RemoveOnExit temps;
    const fs::path tempList = upd::safefile::tempBeside(list);
    const fs::path tempSignature = upd::safefile::tempBeside(listSignature);
    temps.paths = { tempList, tempSignature };
    if (!upd::safefile::write(tempList, text))
        throw Failure("cannot write \"" + list.string() + "\"");
    std::string keyId;
    if (opt.secretKey) {
        // The list binds every file by size and hash, so it is all that is signed.
        sign(*opt.secretKey, tempList, upd::signedlist::trustedComment(opt.signedTime, listFile), tempSignature);
        keyId = keyIdText(upd::readWholeFile(tempSignature).value_or(""));
        if (::rename(tempSignature.c_str(), listSignature.c_str()) != 0)
            throw Failure("cannot write \"" + listSignature.string() + "\": " + std::strerror(errno));
    }
    if (::rename(tempList.c_str(), list.c_str()) != 0)
        throw Failure("cannot write \"" + list.string() + "\": " + std::strerror(errno));
    removeStalePatches(opt.dir, entries);

    std::cout << "wrote " << list.string() << ": " << entries.size() << " file(s)";
    if (opt.secretKey)
        std::cout << ", signed at " << upd::unixTimeText(opt.signedTime) << " with key " << keyId;
    std::cout << "\n";
    if (made.mainStamp)
        std::cout << "  melvora.exe is stamped " << made.mainStamp->format() << "\n";
    if (!opt.deltaFrom.empty())
        std::cout << "  " << patches << " patch(es) from earlier releases in " << (opt.dir / patchFolderName()).string()
                  << ": serve them with the rest\n";
    if (gbkCopies > 0)
        std::cout << "  " << gbkCopies
                  << " of them also under their names' GBK bytes, which is what the updater asks for: serve "
                     "those copies with the rest (they show as odd names in ls)\n";
    if (!found.staleCopies.empty()) {
        std::vector<std::string> names;
        for (const auto& rel : found.staleCopies)
            names.push_back(decoded(rel));
        std::cout << "  removed the GBK copies of files no longer in the release: " << joined(names) << "\n";
    }
    if (!found.leftOut.empty()) {
        std::sort(found.leftOut.begin(), found.leftOut.end());
        std::vector<std::string> names;
        for (const auto& [name, why] : found.leftOut)
            names.push_back(name + " (" + why + ")");
        std::cout << "  left out: " << joined(names) << "\n";
    }
    if (opt.secretKey) {
        Release signedOne = made;
        signedOne.signedTime = opt.signedTime;
        const auto folder = fs::weakly_canonical(fs::absolute(opt.dir), ec);
        if (!appendRecord(*record, signedOne, keyId, ec ? fs::absolute(opt.dir) : folder))
            std::cerr << "update-publish: warning: cannot add this release to \"" << record->string()
                      << "\": the next run cannot tell whether it goes back behind this one; pass it --previous "
                         "with this release's address\n";
    } else {
        std::cerr << "update-publish: warning: the list is not signed: every updater with a PublisherKey in its "
                     "zerv.ini refuses it (\"取得升级信息出错！\"), and one without a key installs no file of it. "
                     "Sign it with --sign SECKEY\n";
    }
    if (!hasMain)
        std::cerr << "update-publish: warning: the release has no " << kMainProgram
                  << "; the updater decides \"newer\" by that file's stamp, so it will never find an installation "
                     "up to date with this list\n";
    return 0;
}

} // namespace

int publishRelease(const std::vector<std::string>& args)
{
    return publish(parseArgs(args));
}

} // namespace publish
