#include "ListedName.h"

#include "Gbk.h"

namespace upd {
namespace {

// Whether the separated name (GBK, "/" only) could leave the folder it is taken relative to.
bool leavesFolder(std::string_view name)
{
    // A ":" is a drive ("C:x") or a stream name; GBK trail bytes never take its value, nor "/" or ".".
    if (name.find(':') != std::string_view::npos || name.front() == '/')
        return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        if (name.substr(start, end - start) == "..")
            return true;
        if (end == std::string_view::npos)
            return false;
        start = end + 1;
    }
}

} // namespace

ListedName ListedName::map(std::string_view listed)
{
    ListedName n;
    n.listed = std::string(listed);
    n.display = gbk::toUtf8Lossy(listed);
    if (listed.empty() || listed.find('\0') != std::string_view::npos || !gbk::isValid(listed))
        return n;
    // on the raw bytes: a 0x5C that ends a double-byte character is not a separator
    const std::string separated = gbk::backslashesToSlashes(listed);
    if (leavesFolder(separated))
        return n;
    auto utf8 = gbk::toUtf8(separated);
    if (!utf8)
        return n;
    n.relPath = std::move(*utf8);
    n.refused = false;
    return n;
}

std::string ListedName::lastPart() const
{
    std::size_t start = 0;
    gbk::forEachSingleByte(listed, [&](std::size_t i) {
        if (listed[i] == '\\' || listed[i] == '/')
            start = i + 1;
    });
    return listed.substr(start);
}

} // namespace upd
