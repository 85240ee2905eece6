#pragma once

#include "FileDigest.h"
#include "HttpClient.h"
#include "NativeFile.h"
#include "ProgramTree.h"
#include "ServerList.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace upd {

// The installed file below the program folder, open, with its size and hash; nullopt when there
// is none to read (missing, no regular file, unreadable).
struct InstalledFile
{
    UniqueFd fd;
    FileDigest digest;
    native::FileInfo info; // as it was opened
};
// With `onlyOfSize`, a file of another size is not read: nullopt. With `folders`, its folder is
// taken from there and stays open in it, as in fetchPatched().
std::optional<InstalledFile> readInstalled(const ProgramTree& tree, const std::string& relPath,
    std::optional<std::uint64_t> onlyOfSize = std::nullopt, ProgramTree::Folders* folders = nullptr);
// Whether some offer of `offers` could apply to an installed file on the way to `want`.
bool mayPatch(const std::vector<PatchOffer>& offers, const FileDigest& want);

// The patch of `offers` that applies to `installed`, when there is one and both files fit the
// patch window.
const PatchOffer* patchFor(const std::vector<PatchOffer>& offers, const FileDigest& installed, const FileDigest& want);

// Fetches the patch at `url` (taken only with its own listed size and hash), applies it to the
// installed file into a temporary file beside update/relPath, and puts that there only when its
// bytes match `want`. Throws HttpError for the transfer and FileError for the rest; update/relPath
// is left as it was then.
void fetchPatched(HttpClient& http, const ProgramTree& tree, const std::string& url, const std::string& relPath,
    const FileDigest& want, const PatchOffer& offer, const InstalledFile& installed,
    const std::function<void()>& progress = {}, ProgramTree::Folders* folders = nullptr);

} // namespace upd
