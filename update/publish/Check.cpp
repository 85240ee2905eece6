/*
 * Fetches a published release over HTTP and reports where it differs from its list, installing
 * nothing. The arguments become a CheckOptions; check() then loads the key, fetches the list, its
 * signature and the list again, and streams the listed files through a hash. Faults are gathered
 * in one Report and the run goes on, except that a failed first fetch of the list ends it at once.
 * The comparison with an installation comes last and needs a verified signature, whose time it
 * uses. Bad arguments throw UsageError instead of counting as faults.
 */
#include "Check.h"

#include "AsciiText.h"
#include "CurlHttpClient.h"
#include "Errors.h"
#include "FileDigest.h"
#include "Gbk.h"
#include "IniFile.h"
#include "ListedName.h"
#include "Minisign.h"
#include "ServerList.h"
#include "SignedList.h"
#include "TimeStamp.h"
#include "UnixTime.h"
#include "UpdateFiles.h"
#include "WholeFile.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace publish {
namespace {

// parseArgs hands this out only with key and subsys filled in; installed stays unset unless its
// option was given.
struct CheckOptions
{
    std::string base; // the server address as zerv.ini has it, ending in "/"
    std::string subsys; // UTF-8
    std::string key; // a .pub file, or its base64 line
    std::optional<fs::path> installed; // an installation's update/update.ini
};

// The same bounds as the updater's: a list of a few megabytes, a signature of a few hundred bytes.
constexpr std::size_t kMaxListBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxSignatureBytes = 16 * 1024;
// Enough of a body to tell an HTML page from the file.
constexpr std::size_t kHeadBytes = 512;

// Options may stand before or after the address, and a repeated option keeps its last value. The
// checks that need several arguments together wait until the loop is done, so the order does not
// matter.
CheckOptions parseArgs(const std::vector<std::string>& args)
{
    CheckOptions opt;
    std::optional<std::string> url;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Moves i past the value, so the loop does not read it again as an argument; a value may
        // therefore begin with "-".
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw UsageError(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--key")
            opt.key = value();
        else if (arg == "--subsys")
            opt.subsys = value();
        else if (arg == "--installed")
            opt.installed = fs::path(value());
        else if (arg.starts_with("-"))
            throw UsageError("unknown option " + arg);
        else if (url)
            throw UsageError("check takes one address");
        else
            url = arg;
    }
    if (!url)
        throw UsageError("check: no address given");
    if (opt.key.empty())
        throw UsageError("check: --key PUB is required (the public key file, or zerv.ini's PublisherKey)");
    // The list's own address names the subsystem too.
    std::string base = *url;
    // The suffix is matched in any case, but the name keeps its own. For "srv/up/Main.htm" the
    // last slash is at 6 of 15 characters, so the name is the 15 - 6 - 1 - 4 = 4 characters "Main"
    // and the base becomes "srv/up/".
    if (upd::ascii::toLower(base).ends_with(".htm")) {
        const auto slash = base.rfind('/');
        const std::string named = base.substr(slash + 1, base.size() - slash - 1 - 4);
        if (!opt.subsys.empty() && opt.subsys != named)
            throw UsageError("check: the address names the list " + named + ".htm, --subsys " + opt.subsys);
        opt.subsys = named;
        base.erase(slash + 1);
    }
    if (opt.subsys.empty())
        throw UsageError("check: --subsys NAME is required with a server address (or give the list's address)");
    if (base.empty() || base.back() != '/')
        base += '/'; // as the updater makes its address field end in "/"
    opt.base = base;
    return opt;
}

// Tries the argument as a file first and as the key text only if no such file opens. In a file the
// first line that parses wins; a file without one gives nullopt.
std::optional<upd::minisign::PublicKey> loadKey(const std::string& keyArg)
{
    std::ifstream in(keyArg, std::ios::binary);
    if (in) {
        // A minisign .pub file: a comment line, then the key.
        std::string line;
        while (std::getline(in, line)) {
            // getline leaves the "\r" of a file with Windows line ends, which is not part of the
            // key.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (const auto key = upd::minisign::parsePublicKey(line))
                return key;
        }
        return std::nullopt;
    }
    return upd::minisign::parsePublicKey(keyArg);
}

// A body hashed as it comes, stopped one byte past the listed size as the updater stops it.
class DigestSink : public upd::BodySink
{
public:
    explicit DigestSink(std::uint64_t limit)
        : m_limit(limit)
    {
    }
    bool write(const char* data, std::size_t size) override
    {
        // The head is kept before the size test, so a body refused at its first chunk can still be
        // recognised as an HTML page.
        if (m_head.size() < kHeadBytes)
            m_head.append(data, std::min(size, kHeadBytes - m_head.size()));
        // The accepted total stays within m_limit, so this unsigned subtraction does not wrap, as
        // adding size to the total might. With a limit of 100 and 90 bytes taken, a chunk of 10
        // passes and one of 11 is refused.
        if (size > m_limit - m_builder.size()) {
            // check() reads this flag to tell an overlong file from a request that failed for
            // another reason.
            m_tooLong = true;
            return false;
        }
        m_builder.add(data, size);
        return true;
    }
    std::string error() const override { return "longer than the list says"; }
    bool tooLong() const { return m_tooLong; }
    const std::string& head() const { return m_head; }
    upd::FileDigest finish() { return m_builder.finish(); }

private:
    std::uint64_t m_limit;
    upd::DigestBuilder m_builder;
    std::string m_head;
    bool m_tooLong = false;
};

// Gathers a body in memory, for the list and its signature. A chunk that would pass the limit is
// refused whole, so the body never grows beyond it.
class StringSink : public upd::BodySink
{
public:
    explicit StringSink(std::size_t limit)
        : m_limit(limit)
    {
    }
    bool write(const char* data, std::size_t size) override
    {
        if (size > m_limit - body.size())
            return false;
        body.append(data, size);
        return true;
    }
    std::string error() const override { return "longer than " + std::to_string(m_limit) + " bytes"; }
    std::string body;

private:
    std::size_t m_limit;
};

// A hotel's or an operator's sign-in page, a proxy's notice or a server's error page where a file
// belongs.
bool looksLikeHtml(const std::string& head)
{
    const std::string lower = upd::ascii::toLower(head);
    const auto start = lower.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return false;
    // The doctype counts only as the first text, but the tags count anywhere in the head, so a
    // page that opens with a comment or an XML declaration is caught too.
    return lower.compare(start, 9, "<!doctype") == 0 || lower.compare(start, 5, "<html") == 0
        || lower.find("<html") != std::string::npos || lower.find("<head") != std::string::npos;
}

// What a failed request says to a publisher: "missing", "a redirect", or the server's answer.
std::string requestFault(const upd::HttpError& e)
{
    const std::string what = e.what();
    // Told apart by the start of the exception's text, so a change to that wording would make
    // redirects fall through to the plain message.
    if (what.starts_with("redirect not followed"))
        return "a redirect, which the updater does not follow (" + what + ")";
    // The space before 404 keeps a longer number that ends in those digits from matching.
    if (e.kind() == upd::HttpError::Kind::Refused && what.find(" 404") != std::string::npos)
        return "missing (" + what + ")";
    return what;
}

// Prints a fault as soon as it is found; the count is what decides the final result of check().
struct Report
{
    int faults = 0;
    void fault(const std::string& what, const std::string& text)
    {
        ++faults;
        std::cout << "FAULT " << what << ": " << text << "\n";
    }
};

// The first readable stamp of a list, as the updater walks it.
std::optional<upd::TimeStamp> decidingStamp(const upd::IniFile& list)
{
    // List order matters: the first section whose stamp parses decides, even if a later one is
    // newer.
    for (const auto& name : list.sections())
        if (const auto stamp = upd::TimeStamp::parse(
                list.readString(name, std::string(upd::list::kDateTimeKey), std::string(upd::kDefaultStamp))))
            return stamp;
    return std::nullopt;
}

// Foretells what an installation with this record would do with the list. It stops at the first
// fault, so one call adds at most one.
void compareWithInstalled(Report& report, const fs::path& recordFile, const upd::minisign::PublicKey& key,
    const upd::IniFile& list, std::int64_t signedTime)
{
    const auto record = upd::readWholeFile(recordFile);
    if (!record) {
        report.fault(recordFile.string(), "cannot read the installed record");
        return;
    }
    const auto installed
        = upd::TimeStamp::parse(upd::IniFile::parse(*record).readString(std::string(upd::files::kMainProgramSection),
            std::string(upd::list::kDateTimeKey), std::string(upd::kDefaultStamp)));
    if (!installed) {
        report.fault(recordFile.string(), "its melvora.exe stamp does not parse: the updater fails every check");
        return;
    }
    const auto signature = upd::readWholeFile(recordFile.string() + std::string(upd::signedlist::kSignatureSuffix));
    // The floor is -1 when the record has no signature file or no signed time can be had from it;
    // the rollback test below then refuses no time from 0 up.
    const std::int64_t floor
        = (signature ? upd::signedlist::recordSignedTime(key, *record, *signature) : std::nullopt).value_or(-1);
    std::cout << "installed: melvora.exe " << installed->format();
    if (floor >= 0)
        std::cout << ", signed " << upd::unixTimeText(floor);
    std::cout << "\n";
    // Equal times pass: the very release that is installed is no rollback, and goes on to the
    // stamp test.
    if (signedTime < floor) {
        report.fault("list", "signed before the installed release: that installation refuses it as a rollback");
        return;
    }
    const auto stamp = decidingStamp(list);
    // Equal stamps count as not newer, and so does a list without any readable stamp.
    if (!stamp || !(*stamp > *installed)) {
        report.fault("list",
            "not newer than the installed release (its deciding stamp is " + (stamp ? stamp->format() : "none")
                + "): that installation is told \"程序已最新\"");
        return;
    }
    std::cout << "newer than the installed release: that installation would update\n";
}

int check(const CheckOptions& opt)
{
    const auto key = loadKey(opt.key);
    if (!key)
        throw UsageError("--key \"" + opt.key + "\" is neither a minisign public key file nor its key line");
    // Requests are made with GBK bytes, while the option and the printed text are UTF-8; hence the
    // conversion here and the way back for display.
    const auto gbkSubsys = upd::gbk::fromUtf8(opt.subsys);
    if (!gbkSubsys)
        throw UsageError("--subsys \"" + opt.subsys + "\" has no GBK form");
    const std::string listFile = *gbkSubsys + ".htm";
    // The address as the updater forms it: the server's base address, SubSys, ".htm".
    const std::string listAddress = opt.base + listFile;
    const std::string shownAddress = upd::gbk::toUtf8Lossy(listAddress);
    upd::CurlHttpClient http;
    Report report;

    StringSink listBody(kMaxListBytes);
    try {
        http.getInto(listAddress, listBody);
    } catch (const upd::HttpError& e) {
        report.fault(shownAddress, requestFault(e) + "; every user gets \"取得升级信息出错！\"");
        return 1;
    }
    // A reference, not a copy: listBody must stay unchanged to the end, which is why the second
    // fetch has a sink of its own.
    const std::string& list = listBody.body;
    std::cout << "list: " << shownAddress << ", " << list.size() << " bytes\n";
    if (looksLikeHtml(list.substr(0, kHeadBytes)))
        report.fault("list", "an HTML page came back in the list's place (a sign-in or error page?)");

    StringSink signatureBody(kMaxSignatureBytes);
    const std::string signatureAddress = listAddress + std::string(upd::signedlist::kSignatureSuffix);
    // Stays empty both when the signature cannot be fetched and when it does not verify; either
    // way the comparison with the installation is skipped.
    std::optional<upd::signedlist::Verified> verified;
    try {
        http.getInto(signatureAddress, signatureBody);
        std::string why;
        verified = upd::signedlist::verify(*key, list, signatureBody.body, listFile, &why);
        if (verified) {
            // Parsed once more just to show the file name held in the trusted comment.
            const auto sig = upd::minisign::parseSignature(signatureBody.body);
            const auto file = upd::minisign::commentField(sig->trustedComment, "file");
            std::cout << "signature: good, signed " << upd::unixTimeText(verified->signedTime) << ", for "
                      << upd::gbk::toUtf8Lossy(file ? *file : "") << "\n";
        } else {
            report.fault("signature", why + "; every user with this PublisherKey gets \"取得升级信息出错！\"");
        }
    } catch (const upd::HttpError& e) {
        report.fault(upd::gbk::toUtf8Lossy(signatureAddress), requestFault(e));
    }

    // The updater fetches the list once more before it takes it as the new record, and goes on
    // only when both agree: a load balancer over unequal mirrors fails here.
    StringSink again(kMaxListBytes);
    // A difference or a failure here is counted, but the files are still checked against the first
    // copy.
    try {
        http.getInto(listAddress, again);
        if (again.body != list)
            report.fault("list",
                "the second fetch gave other bytes (mirrors or a cache not in step): the updater "
                "does not take the list");
    } catch (const upd::HttpError& e) {
        report.fault("list", "the second fetch failed: " + requestFault(e));
    }

    const auto ini = upd::IniFile::parse(list);
    const auto sections = ini.sections();
    // The loop below uses one index for both, so names must keep the order and length of sections.
    const auto names = upd::ListedName::mapList(sections);
    // For information only: a missing main program stamp is printed but not counted as a fault.
    if (const auto main = upd::TimeStamp::parse(
            ini.readString(std::string(upd::files::kMainProgramSection), std::string(upd::list::kDateTimeKey), "")))
        std::cout << "melvora.exe: " << main->format() << "\n";
    else
        std::cout << "melvora.exe: not listed; no installation is ever found up to date with this list\n";

    std::size_t good = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& name = names[i];
        if (name.refused) {
            report.fault(name.display, "the updater refuses this name: " + name.why);
            continue;
        }
        const auto want = upd::digestFromSection(ini, sections[i]);
        if (!want) {
            report.fault(name.display, "the list gives it no size and hash; the updater installs it nowhere");
            continue;
        }
        // As the updater asks: the address field followed by the name as listed (raw GBK; the
        // client sends each "\" as "/").
        DigestSink body(want->size);
        try {
            http.getInto(opt.base + name.listed, body);
        } catch (const upd::HttpError& e) {
            // Asked first, because a body the sink cut off also arrives as an HttpError and would
            // otherwise be reported as a failed request. The GBK hint is added only to a refused
            // request whose name holds a byte of 0x80 or more, which plain ASCII names do not.
            if (body.tooLong())
                report.fault(name.display,
                    std::string("wrong size: longer than the listed ") + std::to_string(want->size) + " bytes"
                        + (looksLikeHtml(body.head()) ? "; an HTML page came back in its place" : ""));
            else
                report.fault(name.display,
                    requestFault(e)
                        + (e.kind() == upd::HttpError::Kind::Refused
                                    && std::any_of(name.listed.begin(), name.listed.end(),
                                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; })
                                ? "; the updater asks for the name's GBK bytes, so the server needs the copy "
                                  "update-publish makes under them (run it on the release folder again)"
                                : ""));
            continue;
        }
        const auto got = body.finish();
        const std::string html
            = looksLikeHtml(body.head()) ? "; an HTML page came back in its place (a sign-in or error page?)" : "";
        // The sink has already stopped longer bodies, so this finds the short ones. Size goes
        // before hash because a cut-off file would fail both, and the size says more.
        if (got.size != want->size)
            report.fault(name.display,
                "wrong size: " + std::to_string(got.size) + " bytes, the list says " + std::to_string(want->size)
                    + html);
        else if (got.blake2b != want->blake2b)
            report.fault(name.display, "wrong hash: the bytes are not the listed ones (another release's?)" + html);
        else {
            ++good;
            std::cout << "ok " << name.display << ", " << got.size << " bytes\n";
        }
    }
    // Refused names and entries without size and hash are in the first number but not in the
    // second.
    std::cout << names.size() << " file(s) listed, " << good << " served as listed\n";

    // Must come before the count is read, since it can add a fault of its own.
    if (opt.installed && verified)
        compareWithInstalled(report, *opt.installed, *key, ini, verified->signedTime);
    if (report.faults > 0) {
        std::cout << report.faults << " fault(s): users would not get this release as it is\n";
        return 1;
    }
    std::cout << "ok: the release is served as signed\n";
    return 0;
}

} // namespace

// A UsageError from the parsing or from check() itself passes through to the caller.
int checkServed(const std::vector<std::string>& args)
{
    return check(parseArgs(args));
}

} // namespace publish
