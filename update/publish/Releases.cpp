/*
 * Collects what is known of earlier releases and measures a new list against them. One Release
 * comes from a list's text and its signature, whether read from a folder or fetched over HTTP, and
 * others come from the lines of the record file. refuseGoingBack then reduces them to two floors,
 * the latest signed time and the latest melvora.exe stamp. appendRecord writes the line that a
 * later readRecord parses, so the two must keep to the same tab-separated key=value form. Nothing
 * is held in memory between calls.
 */
#include "Releases.h"

#include "AsciiText.h"
#include "CurlHttpClient.h"
#include "Errors.h"
#include "IniFile.h"
#include "Minisign.h"
#include "ServerList.h"
#include "UnixTime.h"
#include "UpdateFiles.h"
#include "WholeFile.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace publish {
namespace {

constexpr std::string_view kRecordSuffix = ".releases";
constexpr std::string_view kRecordHeader
    = "# Lists signed with this key, one a line, newest last. update-publish reads it before it signs\n"
      "# and refuses a list that goes back behind one of them; keep it with the key.\n";

// Values above INT64_MAX are refused before the cast, which would otherwise turn
// 9223372036854775808 into a negative time that sorts before every real one.
std::optional<std::int64_t> parseSeconds(std::string_view text)
{
    const auto t = upd::digest::parseSize(text);
    if (!t || *t > std::uint64_t(INT64_MAX))
        return std::nullopt;
    return std::int64_t(*t);
}

bool isAddress(const std::string& s)
{
    return upd::ascii::toLower(s.substr(0, 7)) == "http://" || upd::ascii::toLower(s.substr(0, 8)) == "https://";
}

// Builds text such as "melvora.htm (in /srv/r, melvora.exe STAMP, signed TIME)", leaving out the
// stamp or the time when the release has none.
std::string describe(const Release& r)
{
    std::string text = r.listName + " (" + r.where;
    if (r.mainStamp)
        text += ", melvora.exe " + r.mainStamp->format();
    if (r.signedTime)
        text += ", signed " + upd::unixTimeText(*r.signedTime);
    return text + ")";
}

} // namespace

// A signature that is absent, does not parse or has no usable "timestamp" field leaves signedTime
// empty instead of failing; such a release then sets no floor for the signing time.
Release releaseOf(std::string where, std::string listName, const std::string& list, const std::string* signature)
{
    Release r;
    r.where = std::move(where);
    r.listName = std::move(listName);
    r.mainStamp = upd::TimeStamp::parse(upd::IniFile::parse(list).readString(
        std::string(upd::files::kMainProgramSection), std::string(upd::list::kDateTimeKey), ""));
    // The hash covers the list's bytes exactly as given, so refuseGoingBack can recognise the same
    // list being published again.
    upd::DigestBuilder hash;
    hash.add(list.data(), list.size());
    r.listHash = hash.finish().blake2b;
    if (signature) {
        if (const auto sig = upd::minisign::parseSignature(*signature))
            if (const auto field = upd::minisign::commentField(sig->trustedComment, "timestamp"))
                r.signedTime = parseSeconds(*field);
    }
    return r;
}

// The suffix is added to the whole name and replaces no extension: "my.key" gives
// "my.key.releases".
fs::path recordBeside(const fs::path& secretKey)
{
    return fs::path(secretKey.string() + std::string(kRecordSuffix));
}

std::vector<Release> readRecord(const fs::path& record, const std::string& listName)
{
    std::error_code ec;
    if (!fs::exists(record, ec))
        return {};
    const auto text = upd::readWholeFile(record);
    if (!text)
        throw Failure("cannot read the record of signed releases \"" + record.string() + "\"");
    std::vector<Release> out;
    std::istringstream lines(*text);
    std::string line;
    // Comment and blank lines are counted too, so the number in the error message is the one an
    // editor shows.
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line.empty() || line.front() == '#')
            continue;
        Release r;
        std::string folder;
        std::istringstream fields(line);
        std::string field;
        bool good = true;
        while (std::getline(fields, field, '\t')) {
            // Only the first "=" splits a field, so "folder=/srv/a=b" keeps "/srv/a=b" as its
            // value. Keys not named below, such as the "key" that appendRecord writes, are passed
            // over.
            const auto eq = field.find('=');
            if (eq == std::string::npos) {
                good = false;
                break;
            }
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "list")
                r.listName = value;
            else if (key == "signed")
                good = good && (r.signedTime = parseSeconds(value)).has_value();
            else if (key == "stamp")
                good = good && (r.mainStamp = upd::TimeStamp::parse(value)).has_value();
            else if (key == "hash")
                good = good && (r.listHash = upd::digest::parseHex(value)).has_value();
            else if (key == "folder")
                folder = value;
        }
        // One bad field keeps `good` false for the rest of the line. The list name and signed time
        // are required, while stamp and hash may be missing because appendRecord omits them when
        // they are unset.
        if (!good || r.listName.empty() || !r.signedTime)
            throw Failure("\"" + record.string() + "\", line " + std::to_string(number)
                + ": not a line this tool wrote; mend or remove it");
        // This comes after the check above, so a damaged line stops the run even if it belongs to
        // another list.
        if (!upd::ascii::equalsNoCase(r.listName, listName))
            continue;
        r.where = "from " + folder + ", by " + record.filename().string();
        out.push_back(std::move(r));
    }
    return out;
}

// The release must have a signedTime, which is dereferenced without a test; the stamp and hash are
// optional.
bool appendRecord(const fs::path& record, const Release& release, const std::string& keyId, const fs::path& folder)
{
    std::error_code ec;
    // Has to be asked before the stream is opened, because opening for append creates the file and
    // the header would then never be written.
    const bool fresh = !fs::exists(record, ec);
    std::ofstream out(record, std::ios::binary | std::ios::app);
    if (!out)
        return false;
    if (fresh)
        out << kRecordHeader;
    out << "list=" << release.listName << "\tsigned=" << *release.signedTime;
    if (release.mainStamp)
        out << "\tstamp=" << release.mainStamp->format();
    if (release.listHash)
        out << "\thash=" << upd::digest::toHex(*release.listHash);
    out << "\tkey=" << keyId << "\tfolder=" << folder.string() << "\n";
    // Pushes the buffered line out now, so that a write error such as a full disk shows in the
    // result returned.
    out.flush();
    return bool(out);
}

Release previousRelease(const std::string& dirOrUrl, const std::string& gbkListName, const std::string& listName)
{
    const std::string hint = "; for the first release leave out --previous";
    if (!isAddress(dirOrUrl)) {
        const fs::path dir(dirOrUrl);
        // Files are looked up by the GBK name, while messages and the returned Release carry the
        // UTF-8 one.
        const auto list = upd::readWholeFile(dir / gbkListName);
        if (!list)
            throw Failure("--previous: there is no \"" + (dir / listName).string() + "\"" + hint);
        const auto signature = upd::readWholeFile(dir / (gbkListName + ".minisig"));
        return releaseOf("in " + dir.string(), listName, *list, signature ? &*signature : nullptr);
    }
    // As the updater asks: the configured address, "/", the list's GBK name.
    std::string base = dirOrUrl;
    // isAddress has matched at least seven characters, so base is not empty here and back() is
    // defined.
    if (base.back() != '/')
        base += '/';
    upd::CurlHttpClient http;
    std::string list;
    try {
        list = http.get(base + gbkListName);
    } catch (const std::exception& e) {
        throw Failure("--previous: cannot fetch " + base + listName + ": " + e.what() + hint);
    }
    std::optional<std::string> signature;
    try {
        signature = http.get(base + gbkListName + ".minisig");
    } catch (const std::exception&) {
        // an unsigned release has no floor to give
    }
    return releaseOf("at " + base, listName, list, signature ? &*signature : nullptr);
}

void refuseGoingBack(const std::vector<Release>& before, std::optional<std::int64_t> signedTime,
    std::optional<upd::TimeStamp> mainStamp, const upd::FileDigest::Hash& listHash, Override allow)
{
    // The two floors are tracked apart, since the release signed last need not be the one with the
    // latest stamp. Both stay null when `before` is empty, and then nothing is refused. A release
    // without a hash compares unequal to listHash, so its stamp still counts.
    const Release* latestSigned = nullptr;
    const Release* latestStamp = nullptr;
    for (const auto& r : before) {
        if (r.signedTime && (!latestSigned || *r.signedTime > *latestSigned->signedTime))
            latestSigned = &r;
        // The same list again changes nothing for anyone, whatever its stamp.
        if (r.mainStamp && r.listHash != listHash && (!latestStamp || *r.mainStamp > *latestStamp->mainStamp))
            latestStamp = &r;
    }
    // An equal signed time passes: after a release signed at 100, 100 is accepted and 99 refused.
    // The stamp test below is stricter and refuses equality as well. An unsigned list skips this
    // first test.
    if (signedTime && latestSigned && *signedTime < *latestSigned->signedTime && !allow.olderSignedTime)
        throw Failure("the last release signed, " + describe(*latestSigned) + ", was signed later than this one ("
            + upd::unixTimeText(*signedTime)
            + "): every user who installed it would refuse this list as a rollback. Sign it now (leave out "
              "--signed-time), or pass --allow-older-signed-time to make a list only older installations take");
    // (A release without melvora.exe is newer to every installation; the tool warns about it.)
    if (mainStamp && latestStamp && *mainStamp <= *latestStamp->mainStamp && !allow.stampNotNewer)
        throw Failure("melvora.exe is stamped " + mainStamp->format() + " here, not later than in the last release, "
            + describe(*latestStamp)
            + ": every user who has that release would be told \"程序已最新\" and get none of these files. Give "
              "melvora.exe a later stamp (--stamp, or touch it), or pass --allow-stamp-not-newer to publish a "
              "list that only installations older than that one take");
}

} // namespace publish
