#pragma once

#include "FileDigest.h"
#include "NativeFile.h"
#include "ProgramTree.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace upd {

// One listed name as the install sees it.
struct InstallItem
{
    std::string relPath; // "/" separated, below the program folder
    std::optional<FileDigest> digest; // from the verified list
    bool installable = false; // false: the name is neither backed up nor copied
    // The installed file as this run read it and found it not to be the listed one: untouched
    // since, it is not read again. Owned by the caller.
    const native::FileInfo* knownNotListed = nullptr;
};

struct InstallOutcome
{
    bool installed = false;
    bool unchanged = false; // installed already: neither backed up nor copied
    std::optional<FileFault> fault; // why an installable name was not installed
    std::string detail; // English, with the particulars
};

struct InstallLimits
{
    // A batch's temporary files are all written before any is renamed; these bound how many
    // files and folders (and so descriptors) and how many bytes of extra disk space it holds.
    std::size_t batchFiles = 1000;
    std::uint64_t batchBytes = std::uint64_t(1) << 30;
    std::size_t batchFolders = 200;
};

// Installs each installable name from its fetched copy update/NAME, unless the installed file
// already has the listed size and hash: then it and its backup stay as they are, so that a run
// repeated after a kill never backs up a file of the release it installs. The copy is opened once,
// copied into a temporary file beside the installed file, and that file's own bytes are checked
// against the listed size and hash. The fetched copy stays a file of its own, never a second name
// of the installed one: whatever later writes either in place would write the other too, and so
// put bytes nobody checked into the installed program. Every verified file of a batch is made durable with one
// flush per file system; then each installed file of the batch gets its backup (NAME.bak, a hard
// link to the old file), each is replaced by rename, and each folder touched is flushed once. After a crash
// every installed file is its old or its new version. A new file gets the run bits (less the
// umask) when it starts with "#!" or the ELF magic; a replaced one keeps its mode. Nothing
// thrown while a name is handled leaves: the name's outcome says what went wrong.
std::vector<InstallOutcome> installFiles(const ProgramTree& tree, const std::vector<InstallItem>& items,
    const std::function<void()>& progress = {}, const InstallLimits& limits = {});

} // namespace upd
