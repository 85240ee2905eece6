#pragma once

#include <string>
#include <string_view>

namespace upd {

// A file name as listed by a server (GBK, "\" separated), mapped onto a relative path.
struct ListedName
{
    std::string listed; // the bytes as listed
    std::string display; // UTF-8, for the file list view
    std::string relPath; // UTF-8 with "/" separators; empty when refused
    bool refused = true;

    // Refuses a drive ("C:"), a leading separator, a ".." part, and bytes that are
    // not valid GBK. A refused name is never fetched, backed up or copied.
    static ListedName map(std::string_view listed);
    // The part after the last separator, as listed (what a signature's trusted comment names).
    std::string lastPart() const;
};

} // namespace upd
