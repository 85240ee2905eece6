#include "Config.h"

#include "Gbk.h"
#include "NativeFile.h"
#include "PathText.h"
#include "UpdateFiles.h"

#include <stdexcept>

namespace upd {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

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
    const native::PathFile in = native::openForReading(pathOf(file));
    // a folder in its place reads as no file, as the profile functions read it
    if (in.status == native::Opened::Missing || in.status == native::Opened::Folder)
        return {};
    if (in.status != native::Opened::Ok)
        throw std::runtime_error("cannot read " + file + ": " + in.error);
    std::string bytes;
    char buf[8192];
    for (;;) {
        const long long n = native::readSome(in.fd.get(), buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0)
            throw std::runtime_error("cannot read " + file + ": " + native::lastErrorText());
        bytes.append(buf, std::size_t(n));
    }
    return parse(bytes);
}

std::string Config::addressOf(std::string_view name) const
{
    return m_ini.readString(files::kServersSection, name, "http://");
}

} // namespace upd
