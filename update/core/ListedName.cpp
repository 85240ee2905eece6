#include "ListedName.h"

#include "AsciiText.h"
#include "Gbk.h"
#include "SafeFile.h"
#include "UpdateFiles.h"

#include <algorithm>
#include <unordered_set>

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

// The file a relative path names, as a key that ignores ".", repeated "/" and ASCII letter case
// (UTF-8 has no letter bytes inside its multi-byte characters).
std::string fileKey(std::string_view relPath)
{
    std::string key;
    std::size_t start = 0;
    while (start <= relPath.size()) {
        const std::size_t end = std::min(relPath.find('/', start), relPath.size());
        const std::string_view part = relPath.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!key.empty())
                key += '/';
            key += ascii::toLower(part);
        }
        start = end + 1;
    }
    return key;
}

void refuse(ListedName& n, std::string_view why)
{
    n.refused = true;
    n.relPath.clear();
    n.why = why;
}

// What makes `key` one of the updater's own files, as the download below "update/" or as the
// install target; nullptr when it is neither.
const char* ownFileReason(const std::string& key)
{
    if (key.empty())
        return "names no file";
    if (key.ends_with(".minisig"))
        return "names a signature file";
    for (const std::string_view own :
        { files::kVersionRecord, files::kListCopy, files::kTempJournal, files::kPartials }) {
        if (key == own)
            return "it would be installed over the updater's own record, list copy or journals";
        if (key == own.substr(files::kUpdateFolder.size()))
            return "its download would replace the updater's own record, list copy or journals";
    }
    // The sweep may take such a file for a temporary one a killed run left.
    if (safefile::isTempName(key.substr(key.rfind('/') + 1)))
        return "has the form of the updater's temporary files";
    return nullptr;
}

} // namespace

std::vector<ListedName> ListedName::mapList(const std::vector<std::string>& listed)
{
    std::vector<ListedName> names;
    names.reserve(listed.size());
    std::vector<std::string> keys;
    keys.reserve(listed.size());
    std::unordered_set<std::string> all;
    for (const auto& l : listed) {
        names.push_back(map(l));
        keys.push_back(names.back().refused ? std::string() : fileKey(names.back().relPath));
        if (!names.back().refused)
            all.insert(keys.back());
    }

    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < names.size(); ++i) {
        ListedName& n = names[i];
        if (n.refused)
            continue;
        const std::string& key = keys[i];
        if (const char* why = ownFileReason(key))
            refuse(n, why);
        else if (key.ends_with(files::kBackupSuffix)
            && all.contains(key.substr(0, key.size() - files::kBackupSuffix.size())))
            refuse(n, "names the backup of another listed file");
        else if (key.starts_with(files::kUpdateFolder) && all.contains(key.substr(files::kUpdateFolder.size())))
            refuse(n, "it would be installed over another listed file's download");
        else if (!taken.insert(key).second)
            refuse(n, "names the same file as an earlier listed name");
    }
    return names;
}

ListedName ListedName::map(std::string_view listed)
{
    ListedName n;
    n.listed = std::string(listed);
    n.display = gbk::toUtf8Lossy(listed);
    n.why = "not a valid GBK file name";
    if (listed.empty() || listed.find('\0') != std::string_view::npos || !gbk::isValid(listed))
        return n;
    // on the raw bytes: a 0x5C that ends a double-byte character is not a separator
    const std::string separated = gbk::backslashesToSlashes(listed);
    if (leavesFolder(separated)) {
        n.why = "leads out of the program folder";
        return n;
    }
    auto utf8 = gbk::toUtf8(separated);
    if (!utf8)
        return n;
    n.why.clear();
    n.relPath = std::move(*utf8);
    n.refused = false;
    return n;
}

} // namespace upd
