#include "ReleaseNames.h"

#include "Errors.h"
#include "Gbk.h"

#include <algorithm>
#include <cstdio>

namespace fs = std::filesystem;

namespace publish {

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

// Below DIR, a path with a part in GBK: one of the copies this tool serves files under.
bool inGbkMirror(const fs::path& rel)
{
    return std::any_of(rel.begin(), rel.end(), [](const fs::path& part) {
        const std::string s = part.string();
        return !isUtf8(s) && upd::gbk::isValid(s);
    });
}

// A GBK path as a reader sees it, and as a shell command can name it.
std::string decoded(const fs::path& gbkRel)
{
    return upd::gbk::toUtf8Lossy(gbkRel.string());
}
std::string printfForm(const fs::path& path)
{
    std::string out;
    char buf[8];
    for (const char ch : path.string()) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || ch == '\'' || ch == '\\' || ch == '%') {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

// The path below DIR with each part in its GBK form: what the updater asks the server for.
fs::path gbkPath(const fs::path& rel)
{
    fs::path out;
    for (const auto& part : rel)
        out /= *upd::gbk::fromUtf8(part.string()); // the listed name has a GBK form
    return out;
}

} // namespace publish
