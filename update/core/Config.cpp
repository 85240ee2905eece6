#include "Config.h"

#include "Gbk.h"
#include "UpdateFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace upd {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// A file opened for reading, closed on every way out.
struct ReadFd
{
    explicit ReadFd(const std::string& file)
        : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC))
    {
    }
    ~ReadFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
    int fd;
};

} // namespace

Config Config::parse(std::string_view bytes)
{
    Config c;
    if (bytes.starts_with(kUtf8Bom)) {
        // Written by an editor that saves UTF-8; the rest of the updater works in GBK.
        c.fromUtf8 = true;
        c.m_ini = IniFile::parse(gbk::fromUtf8Lossy(bytes.substr(kUtf8Bom.size())));
    } else {
        c.m_ini = IniFile::parse(bytes);
    }
    c.subSys = c.m_ini.readString(files::kConfigSection, files::kSubSysKey, "");
    c.exe = c.m_ini.readString(files::kConfigSection, files::kExeKey, "");
    c.publisherKey = c.m_ini.readString(files::kConfigSection, files::kPublisherKeyKey, "");
    for (const std::string& line : c.m_ini.sectionLines(files::kServersSection)) {
        const std::size_t eq = line.find('='); // a key never holds "=", a value may
        c.servers.push_back({ line.substr(0, eq), eq == std::string::npos ? std::string() : line.substr(eq + 1) });
    }
    return c;
}

Config Config::load(const std::string& appPath)
{
    const std::string file = appPath + std::string(files::kConfig);
    const ReadFd in(file);
    if (in.fd < 0) {
        if (errno == ENOENT)
            return {};
        throw std::runtime_error("cannot read " + file + ": " + std::strerror(errno));
    }
    std::string bytes;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EISDIR)
                return {}; // a folder in its place reads as no file, as the profile functions read it
            throw std::runtime_error("cannot read " + file + ": " + std::strerror(errno));
        }
        bytes.append(buf, std::size_t(n));
    }
    return parse(bytes);
}

std::string Config::addressOf(std::string_view name) const
{
    return m_ini.readString(files::kServersSection, name, "http://");
}

} // namespace upd
