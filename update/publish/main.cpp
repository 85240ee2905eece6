// update-publish: writes the server list NAME.htm for a folder of release files and, on request,
// signs every listed file with minisign.

#include "Gbk.h"
#include "SafeFile.h"
#include "TimeStamp.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage
    = "usage: update-publish DIR --subsys NAME [--sign SECKEY] [--stamp \"Y-M-D H:MM:SS\"]\n"
      "Writes DIR/NAME.htm listing every file below DIR with its time stamp;\n"
      "with --sign, signs each listed file with minisign (FILE.minisig).\n";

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
};

struct Entry
{
    std::string name; // UTF-8, "\" between folders
    std::string gbkName;
    fs::path path;
    upd::TimeStamp stamp;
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
        if (!name.empty())
            name += '\\';
        name += s;
    }
    return name;
}

bool excluded(const fs::path& rel, const std::string& listFile)
{
    const std::string file = rel.filename().string();
    if (file.ends_with(".minisig") || file.ends_with(".bak"))
        return true;
    return rel == fs::path(listFile);
}

std::vector<Entry> collect(const Options& opt)
{
    const std::string listFile = opt.subsys + ".htm";
    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(opt.dir)) {
        if (!item.is_regular_file())
            continue;
        const fs::path rel = item.path().lexically_relative(opt.dir);
        if (excluded(rel, listFile))
            continue;
        Entry e;
        e.name = listedName(rel);
        const auto gbk = upd::gbk::fromUtf8(e.name);
        if (!gbk)
            throw Failure("\"" + rel.string() + "\": the name has no GBK form (or is not UTF-8)");
        e.gbkName = *gbk;
        e.path = item.path();
        e.stamp = opt.stamp ? *opt.stamp : localStamp(item.last_write_time());
        entries.push_back(std::move(e));
    }

    // The clients compare section names without regard to case and keep only the first of a pair.
    std::set<std::string> folded;
    for (const auto& e : entries)
        if (!folded.insert(asciiLower(e.name)).second)
            throw Failure("\"" + e.name + "\": another file has the same name in another letter case");

    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const bool aMain = asciiLower(a.name) == kMainProgram;
        const bool bMain = asciiLower(b.name) == kMainProgram;
        if (aMain != bMain)
            return aMain;
        return a.name < b.name;
    });
    return entries;
}

void sign(const fs::path& secretKey, const fs::path& file)
{
    const std::string key = fs::absolute(secretKey).string();
    const std::string target = fs::absolute(file).string();
    std::vector<char*> argv { const_cast<char*>("minisign"), const_cast<char*>("-S"), const_cast<char*>("-s"),
        const_cast<char*>(key.c_str()), const_cast<char*>("-m"), const_cast<char*>(target.c_str()), nullptr };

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
        throw Failure("minisign could not sign \"" + file.string() + "\""
            + (WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")" : ""));
}

int publish(const Options& opt)
{
    std::error_code ec;
    if (!fs::is_directory(opt.dir, ec))
        throw Failure("\"" + opt.dir.string() + "\" is not a folder");

    const auto entries = collect(opt);
    if (opt.secretKey) {
        for (const auto& e : entries)
            sign(*opt.secretKey, e.path);
    }

    std::string text;
    for (const auto& e : entries)
        text += "[" + e.gbkName + "]\r\ndatetime=" + e.stamp.format() + "\r\n";
    const fs::path list = opt.dir / (opt.subsys + ".htm");
    if (!upd::safefile::write(list, text))
        throw Failure("cannot write \"" + list.string() + "\"");

    std::cout << "wrote " << list.string() << ": " << entries.size() << " file(s)"
              << (opt.secretKey ? ", each signed" : "") << "\n";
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
