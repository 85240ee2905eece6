#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace upd {

// A file name as listed by a server (GBK, "\" separated), mapped onto a relative path.
struct ListedName
{
    std::string listed; // the bytes as listed
    std::string display; // UTF-8, for the file list view
    std::string relPath; // UTF-8 with "/" separators; empty when refused
    bool refused = true;
    std::string why; // when refused: the reason, in English

    // Refuses a drive ("C:"), a leading separator, a ".." part, and bytes that are
    // not valid GBK. A refused name is never fetched, backed up or copied.
    static ListedName map(std::string_view listed);
    // Maps the names of one list, and also refuses those whose download (below "update/") or
    // install target is one of the updater's own files: the version record, the list copy, the
    // journal of temporaries, a signature (any ".minisig"), a file in the temporary form, the
    // backup of another listed name, another name's download, or a file an earlier name already
    // targets. Letter case is ignored, as on the clients' file systems.
    static std::vector<ListedName> mapList(const std::vector<std::string>& listed);
};

} // namespace upd
