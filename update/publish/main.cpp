// update-publish: writes the server list NAME.htm for a folder of release files, naming each
// file with its time stamp, size and BLAKE2b-256, and on request signs the list with minisign.
// The folder is what the web server serves: every file is also put under its listed name's GBK
// bytes, which is what the updater asks for.

#include "FileDigest.h"
#include "Gbk.h"
#include "ListedName.h"
#include "Minisign.h"
#include "SafeFile.h"
#include "SignedList.h"
#include "TimeStamp.h"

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
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage
    = "usage: update-publish DIR --subsys NAME [--sign SECKEY] [--stamp \"Y-M-D H:MM:SS\"]\n"
      "                      [--signed-time UNIXSECONDS]\n"
      "Writes DIR/NAME.htm listing every file below DIR with its time stamp, size and hash;\n"
      "with --sign, signs the list with minisign (NAME.htm.minisig; one password prompt),\n"
      "stamped with the signed time (default: now), which must not go back between releases.\n";

// The program whose stamp decides whether an installation is out of date; it leads the list.
constexpr std::string_view kMainProgram = "melvora.exe";

struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct Options
{
    fs::path dir;
    std::string subsys;
    std::optional<fs::path> secretKey;
    std::optional<upd::TimeStamp> stamp;
    std::int64_t signedTime = 0;
};

struct Entry
{
    std::string name; // UTF-8, "\" between folders
    std::string gbkName;
    fs::path path;
    fs::path served; // where the web server finds it under its GBK name (== path for ASCII names)
    upd::TimeStamp stamp;
    upd::FileDigest digest;
};

std::string asciiLower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

Options parseArgs(int argc, char** argv)
{
    Options opt;
    opt.signedTime = std::time(nullptr);
    bool haveDir = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError(std::string(arg) + " needs a value");
            return argv[++i];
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
        } else if (arg == "--stamp") {
            const std::string text = value();
            opt.stamp = upd::TimeStamp::parse(text);
            if (!opt.stamp)
                throw UsageError("--stamp \"" + text + "\" is not a time stamp of the form Y-M-D H:MM:SS");
        } else if (arg.starts_with("-") && arg != "-") {
            throw UsageError("unknown option " + std::string(arg));
        } else if (haveDir) {
            throw UsageError("only one folder can be published at a time");
        } else {
            opt.dir = fs::path(std::string(arg));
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

// What the updater sends unencoded and no web server takes as part of a file name.
bool unservable(char ch)
{
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F || c == ' ' || c == '%' || c == '?' || c == '#';
}

// Name of `rel` as the list carries it, or a failure saying why it has none.
std::string listedName(const fs::path& rel)
{
    std::string name;
    for (const auto& part : rel) {
        const std::string s = part.string();
        // On the clients "\" separates folders, so it cannot be part of a name.
        if (s.find('\\') != std::string::npos)
            throw Failure("\"" + rel.string() + "\": a backslash in a file name would read as a folder separator");
        if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            throw Failure("\"" + rel.string() + "\": control characters cannot be written in the list");
        // The updater sends names as they are, without percent-encoding; these bytes would end or
        // change the request's path on any web server. (None of them is ever a GBK trail byte.)
        if (std::any_of(s.begin(), s.end(), unservable))
            throw Failure("\"" + rel.string()
                + "\": a space, \"%\", \"?\", \"#\" or DEL cannot go in a request as the updater sends it; "
                  "rename the file");
        if (!name.empty())
            name += '\\';
        name += s;
    }
    return name;
}

bool isUtf8(const std::string& s)
{
    // Round-trip through the GBK converter's UTF-8 side would be lossy for characters GBK lacks;
    // a plain structural check is enough here.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

// The path below DIR with each part in its GBK form: what the updater asks the server for.
fs::path gbkPath(const fs::path& rel)
{
    fs::path out;
    for (const auto& part : rel)
        out /= *upd::gbk::fromUtf8(part.string()); // the listed name has a GBK form
    return out;
}

bool excluded(const fs::path& rel, const std::string& listFile, const std::string& gbkListFile)
{
    const std::string file = rel.filename().string();
    if (file.ends_with(".minisig") || file.ends_with(".bak"))
        return true;
    return rel == fs::path(listFile) || rel == fs::path(gbkListFile);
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

std::vector<Entry> collect(const Options& opt, const std::string& gbkListFile)
{
    const std::string listFile = opt.subsys + ".htm";
    std::vector<Entry> entries;
    std::set<fs::path> gbkForms; // non-UTF-8 paths met, each the served copy of some file
    for (auto it = fs::recursive_directory_iterator(opt.dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(opt.dir);
        // A part that is not UTF-8 is a GBK name this tool made, whose UTF-8 twin is listed (or that
        // twin's signature, or the list itself under a GBK subsystem name).
        if (!isUtf8(rel.filename().string()) && upd::gbk::isValid(rel.filename().string())) {
            it.disable_recursion_pending();
            fs::path of = rel;
            if (of.filename().string().ends_with(".minisig"))
                of.replace_filename(of.filename().string().substr(0, of.filename().string().size() - 8));
            if (of != fs::path(gbkListFile))
                gbkForms.insert(of);
            continue;
        }
        if (!it->is_regular_file() || excluded(rel, listFile, gbkListFile))
            continue;
        Entry e;
        e.name = listedName(rel);
        const auto gbk = upd::gbk::fromUtf8(e.name);
        if (!gbk)
            throw Failure("\"" + rel.string() + "\": the name has no GBK form (or is not UTF-8)");
        e.gbkName = *gbk;
        e.path = it->path();
        e.served = opt.dir / gbkPath(rel);
        e.stamp = opt.stamp ? *opt.stamp : localStamp(it->last_write_time());
        entries.push_back(std::move(e));
    }

    // The clients compare section names without regard to case and keep only the first of a pair.
    std::set<std::string> folded;
    std::set<fs::path> served;
    for (const auto& e : entries) {
        if (!folded.insert(asciiLower(e.name)).second)
            throw Failure("\"" + e.name + "\": another file has the same name in another letter case");
        for (fs::path p = e.served.lexically_relative(opt.dir); !p.empty(); p = p.parent_path())
            served.insert(p);
    }
    for (const auto& g : gbkForms)
        if (!served.contains(g))
            throw Failure("\"" + (opt.dir / g).string()
                + "\": the name is not UTF-8 and is no served copy of a listed file; rename or remove it");

    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const bool aMain = asciiLower(a.name) == kMainProgram;
        const bool bMain = asciiLower(b.name) == kMainProgram;
        if (aMain != bMain)
            return aMain;
        return a.name < b.name;
    });

    // What the updater would refuse to fetch cannot be published.
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.gbkName);
    const auto mapped = upd::ListedName::mapList(names);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (mapped[i].refused)
            throw Failure("\"" + entries[i].name + "\": the updater refuses this name: " + mapped[i].why);
    return entries;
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
    std::string text;
    for (const auto& e : entries)
        text += "[" + e.gbkName + "]\r\ndatetime=" + e.stamp.format() + "\r\n" + std::string(upd::digest::kSizeKey)
            + "=" + std::to_string(e.digest.size) + "\r\n" + std::string(upd::digest::kBlake2bKey) + "="
            + upd::digest::toHex(e.digest.blake2b) + "\r\n";
    return text;
}

// One run of minisign: `file` signed into `signatureFile` with the trusted comment `comment`.
void sign(const fs::path& secretKey, const fs::path& file, const std::string& comment, const fs::path& signatureFile)
{
    std::vector<std::string> args { "minisign", "-S", "-s", fs::absolute(secretKey).string(), "-t", comment, "-x",
        signatureFile.string(), "-m", fs::absolute(file).string() };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::cout.flush();
    const pid_t pid = fork();
    if (pid < 0)
        throw Failure(std::string("cannot start minisign: ") + std::strerror(errno));
    if (pid == 0) {
        execvp(argv[0], argv.data());
        const int err = errno;
        std::fprintf(stderr, "update-publish: cannot run minisign: %s\n", std::strerror(err));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw Failure(std::string("lost track of minisign: ") + std::strerror(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Failure(std::string("minisign could not sign")
            + (WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")" : ""));
}

// The signed time of the list published before, read from its signature without checking it:
// clients that installed that release refuse an older one as a rollback.
std::optional<std::int64_t> previousSignedTime(const fs::path& signatureFile)
{
    std::ifstream in(signatureFile, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto sig = upd::minisign::parseSignature(text);
    if (!sig)
        return std::nullopt;
    const auto field = upd::minisign::commentField(sig->trustedComment, "timestamp");
    if (!field)
        return std::nullopt;
    const auto t = upd::digest::parseSize(*field);
    if (!t || *t > std::uint64_t(INT64_MAX))
        return std::nullopt;
    return std::int64_t(*t);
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
    const std::string listFile = *gbkSubsys + ".htm";
    const fs::path list = opt.dir / listFile;
    const fs::path listSignature = opt.dir / (listFile + std::string(upd::signedlist::kSignatureSuffix));

    auto entries = collect(opt, listFile);
    for (auto& e : entries)
        e.digest = digestOfFile(e.path);
    const bool hasMain = std::any_of(
        entries.begin(), entries.end(), [](const Entry& e) { return asciiLower(e.name) == kMainProgram; });
    if (opt.secretKey) {
        if (const auto before = previousSignedTime(listSignature); before && *before > opt.signedTime)
            throw Failure("the list published before was signed at " + std::to_string(*before)
                + ", later than this one's " + std::to_string(opt.signedTime)
                + "; clients that installed it would refuse this release as a rollback");
    }
    for (const auto& e : entries)
        serveUnderGbkName(e);

    // The list and its signature are made beside their places and renamed into them at the end,
    // so a failed run leaves the published release as it was.
    RemoveOnExit temps;
    const fs::path tempList = upd::safefile::tempBeside(list);
    const fs::path tempSignature = upd::safefile::tempBeside(listSignature);
    temps.paths = { tempList, tempSignature };
    if (!upd::safefile::write(tempList, listText(entries)))
        throw Failure("cannot write \"" + list.string() + "\"");
    if (opt.secretKey) {
        // The list binds every file by size and hash, so it is all that is signed.
        sign(*opt.secretKey, tempList, upd::signedlist::trustedComment(opt.signedTime, listFile), tempSignature);
        if (::rename(tempSignature.c_str(), listSignature.c_str()) != 0)
            throw Failure("cannot write \"" + listSignature.string() + "\": " + std::strerror(errno));
    }
    if (::rename(tempList.c_str(), list.c_str()) != 0)
        throw Failure("cannot write \"" + list.string() + "\": " + std::strerror(errno));

    std::cout << "wrote " << list.string() << ": " << entries.size() << " file(s)"
              << (opt.secretKey ? ", signed at " + std::to_string(opt.signedTime) : ", not signed") << "\n";
    if (!hasMain)
        std::cerr << "update-publish: warning: the release has no " << kMainProgram
                  << "; the updater decides \"newer\" by that file's stamp, so it will never find an installation "
                     "up to date with this list\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
    }
    try {
        return publish(parseArgs(argc, argv));
    } catch (const UsageError& e) {
        std::cerr << "update-publish: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "update-publish: " << e.what() << "\n";
        return 1;
    }
}
