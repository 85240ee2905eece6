#include "InstallFiles.h"

#include "NativeFile.h"
#include "UpdateFiles.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace upd {
namespace {

constexpr std::string_view kBackupSuffix = files::kBackupSuffix;

std::string withReason(const std::string& what)
{
    return what + ": " + native::lastErrorText();
}

// A file that starts as a script or an ELF program is one the user means to run. Windows keeps no
// run bits, so there the answer changes nothing.
bool looksRunnable(NativeHandle fd)
{
    const auto head = safefile::readStart(fd, 4);
    return head
        && ((head->size() >= 2 && (*head)[0] == '#' && (*head)[1] == '!')
            || (head->size() >= 4 && (*head)[0] == '\x7F' && head->compare(1, 3, "ELF") == 0));
}

// A folder that files of a batch go to, opened once for all of them (its descriptor is kept in
// the batch's Folders).
struct Folder
{
    NativeHandle fd = kNoHandle;
    std::uint64_t volume = 0;
};

// A verified temporary file waiting to replace its installed file.
struct Staged
{
    std::size_t item = 0;
    Folder folder;
    std::string leaf;
    safefile::TempFile temp; // borrows the folder's descriptor, which the batch keeps open
    bool replaces = false; // an installed file exists and gets a backup
    native::FileId installed; // the file it replaces
    std::uint64_t installedLinks = 0; // its names when staged; 0: not known
};

struct Batch
{
    // Declared first, so that the files that borrow its descriptors go before it.
    ProgramTree::Folders open;
    std::vector<Staged> files;
    std::map<native::FileId, Folder> folders; // one per folder, however it was named
    std::map<NativeHandle, native::FileId> seen;
    std::uint64_t bytes = 0;
};

Folder folderFor(Batch& batch, NativeHandle dir)
{
    const auto known = batch.seen.find(dir);
    if (known != batch.seen.end())
        return batch.folders.at(known->second);
    const auto info = native::infoOf(dir);
    if (!info)
        throw FileError(FileFault::CannotRead, withReason("cannot open a folder"));
    batch.seen.emplace(dir, info->id);
    return batch.folders.try_emplace(info->id, Folder { dir, info->id.volume }).first->second;
}

// Whether the installed file already is the listed one. Its size rules most files out unread.
// `installed` hears what is installed under the name, when that could be told.
bool alreadyInstalled(
    const ProgramTree& tree, Batch& batch, const InstallItem& item, std::optional<native::FileInfo>& installed)
{
    try {
        const auto at = tree.place(ProgramTree::Base::Program, item.relPath, false, batch.open);
        installed = native::infoAt(at.dir, at.leaf);
        if (!installed || installed->kind != native::Kind::Regular || installed->size != item.digest->size
            || (item.knownNotListed && native::unchangedSince(*item.knownNotListed, *installed)))
            return false;
        native::FileInfo opened;
        const UniqueFd fd = ProgramTree::openRegular(at.dir, at.leaf, &opened);
        installed = opened;
        return regularMatches(fd.get(), *item.digest);
    } catch (const FileError&) {
        installed.reset();
        return false; // staging says why it cannot be installed
    }
}

Staged stage(const ProgramTree& tree, Batch& batch, std::size_t index, const InstallItem& item, FileMode umask,
    std::optional<native::FileInfo> installed, std::map<std::uint64_t, safefile::CopyMethods>& methods)
{
    const auto from = tree.place(ProgramTree::Base::Update, item.relPath, false, batch.open);
    native::FileInfo fetched;
    const UniqueFd source = ProgramTree::openRegular(from.dir, from.leaf, &fetched);
    if (fetched.size != item.digest->size)
        throw FileError(FileFault::SizeMismatch,
            "the fetched copy has " + std::to_string(fetched.size) + " bytes, the list names "
                + std::to_string(item.digest->size));

    const auto to = tree.place(ProgramTree::Base::Program, item.relPath, true, batch.open);
    Staged s;
    s.item = index;
    s.folder = folderFor(batch, to.dir);
    s.leaf = to.leaf;
    const NativeHandle dir = s.folder.fd;
    if (!installed)
        installed = native::infoAt(dir, s.leaf);
    if (!installed)
        throw FileError(FileFault::CannotRead, withReason("cannot look at the installed " + s.leaf));
    FileMode mode;
    if (installed->kind == native::Kind::Missing) {
        mode = (looksRunnable(source.get()) ? 0777 : 0666) & ~umask;
    } else if (installed->kind == native::Kind::Regular) {
        s.replaces = true;
        s.installed = installed->id;
        s.installedLinks = installed->links;
        mode = installed->mode & 0777;
    } else {
        throw FileError(FileFault::NotRegularFile, "the installed " + s.leaf + " is not a regular file");
    }

    // Made with its mode where the umask leaves it whole; given it afterwards where not.
    const bool whole = (mode & umask) == 0;
    s.temp.create(dir, s.leaf, whole ? mode : 0600);
    // What is checked is the copy that will be renamed, so nothing that changes the fetched copy
    // meanwhile gets in. A large copy is read back behind the copying.
    std::optional<TrailingDigest> trailing;
    if (item.digest->size >= kTrailingFrom)
        trailing.emplace(s.temp.fd());
    const auto copied = [&](std::uint64_t end) {
        if (trailing)
            trailing->advance(end);
    };
    if (!safefile::copyContents(source.get(), s.temp.fd(), copied, methods[s.folder.volume], item.digest->size)
        || (!whole && !native::setMode(s.temp.fd(), mode)))
        throw FileError(FileFault::CannotWrite, withReason("cannot write beside " + s.leaf));
    bool same;
    if (trailing) {
        const auto got = trailing->finish();
        same = got && *got == *item.digest;
    } else {
        same = regularMatches(s.temp.fd(), *item.digest);
    }
    if (!same)
        throw FileError(FileFault::HashMismatch, "the fetched copy does not match the list's hash");
    s.temp.close(); // on Windows, flushed to disk here
    return s;
}

// NAME.bak becomes a second name of the installed file, which the rename then leaves untouched.
// Where links cannot be made, a copy of it.
void backUp(const Staged& s)
{
    const NativeHandle dir = s.folder.fd;
    const std::string backup = s.leaf + std::string(kBackupSuffix);
    // A run cut off after its backups already made this one. The rename below would do nothing
    // then, and leave the temporary link behind. The installed file is the one staging looked
    // at: this run holds the lock. A file that had one name then has no backup linked to it.
    if (s.installedLinks != 1) {
        const auto backupInfo = native::infoAt(dir, backup);
        if (backupInfo && backupInfo->kind == native::Kind::Regular && backupInfo->id == s.installed)
            return;
    }
    const std::string link = safefile::tempName(backup);
    if (native::linkAt(dir, s.leaf, link)) {
        if (!native::renameAt(dir, link, backup, true)) {
            const std::string why = withReason("cannot replace " + backup);
            safefile::removeFile(dir, link);
            throw FileError(FileFault::CannotWrite, why);
        }
        return;
    }
    const UniqueFd installed = ProgramTree::openRegular(dir, s.leaf);
    safefile::TempFile copy;
    copy.create(dir, backup);
    const auto info = native::infoOf(installed.get());
    if (!info || !safefile::copyContents(installed.get(), copy.fd()) || !native::setMode(copy.fd(), info->mode & 0777)
        || !native::flushFile(copy.fd()))
        throw FileError(FileFault::CannotWrite, withReason("cannot write " + backup));
    copy.close();
    copy.renameOver(backup);
}

// Moves the new file in. Windows cannot replace a running program (or a file held without delete
// sharing) by a rename, but it can rename it: then it is moved aside under a temporary name of
// this run first (its folder is in the journal, so a later run's sweep removes it once nothing
// holds it), and moved back if the new file still cannot go in. Should the run end between the
// two renames, that sweep finds the name missing and the backup a second name of the file moved
// aside, and puts it back.
void moveIn(Staged& s)
{
    std::optional<FileError> refused;
    try {
        s.temp.renameOver(s.leaf);
        return;
    } catch (const FileError& e) {
        if (!s.replaces)
            throw;
        refused = e;
    }
    const NativeHandle dir = s.folder.fd;
    const std::string aside = safefile::tempName(s.leaf);
    if (!native::renameAt(dir, s.leaf, aside, false))
        throw *refused;
    try {
        s.temp.renameOver(s.leaf);
    } catch (const FileError&) {
        native::renameAt(dir, aside, s.leaf, false);
        throw;
    }
}

template <typename F> void guarded(InstallOutcome& out, F&& f)
{
    try {
        f();
    } catch (const FileError& e) {
        out.fault = e.fault();
        out.detail = e.what();
    } catch (const std::exception& e) {
        out.fault = FileFault::CannotWrite;
        out.detail = e.what();
    } catch (...) {
        out.fault = FileFault::CannotWrite;
        out.detail = "unknown failure";
    }
}

// The batch's verified files made durable, backups made, files renamed, folders flushed.
void commit(Batch& batch, std::vector<InstallOutcome>& outcomes, const std::function<void()>& progress)
{
    // One flush per file system instead of one per file; the program folder may hold mounts.
    std::set<std::uint64_t> flushed, failed;
    for (const auto& [id, folder] : batch.folders) {
        if (flushed.insert(folder.volume).second && !native::flushFileSystem(folder.fd))
            failed.insert(folder.volume);
    }
    if (progress)
        progress();

    // Every backup of the batch first, then every rename, in list order.
    for (Staged& s : batch.files) {
        if (!s.replaces || failed.count(s.folder.volume))
            continue;
        try {
            backUp(s);
        } catch (const std::exception&) {
            // as before: a backup that cannot be made does not hold the install back
        }
    }
    for (Staged& s : batch.files) {
        InstallOutcome& out = outcomes[s.item];
        guarded(out, [&] {
            if (failed.count(s.folder.volume))
                throw FileError(FileFault::CannotWrite, "cannot flush the new files to disk");
            moveIn(s);
            out.installed = true;
        });
    }
    for (const auto& [id, folder] : batch.folders)
        native::flushFolder(folder.fd);
    batch.files.clear();
    batch.folders.clear();
    batch.seen.clear();
    batch.open.clear();
    batch.bytes = 0;
    if (progress)
        progress();
}

} // namespace

std::vector<InstallOutcome> installFiles(const ProgramTree& tree, const std::vector<InstallItem>& items,
    const std::function<void()>& progress, const InstallLimits& limits)
{
    std::vector<InstallOutcome> outcomes(items.size());
    try {
        const FileMode umask = native::creationMask();
        std::map<std::uint64_t, safefile::CopyMethods> methods; // by file system, for the whole run
        Batch batch;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!items[i].installable)
                continue;
            guarded(outcomes[i], [&] {
                if (!items[i].digest)
                    throw FileError(FileFault::NoDigest, "the list gives no size and hash");
                std::optional<native::FileInfo> installed;
                if (alreadyInstalled(tree, batch, items[i], installed)) {
                    outcomes[i].installed = outcomes[i].unchanged = true;
                    return;
                }
                batch.files.push_back(stage(tree, batch, i, items[i], umask, installed, methods));
                batch.bytes += items[i].digest->size;
            });
            if (progress)
                progress();
            if (batch.files.size() >= limits.batchFiles || batch.open.size() >= limits.batchFolders
                || batch.bytes >= limits.batchBytes)
                commit(batch, outcomes, progress);
        }
        commit(batch, outcomes, progress);
    } catch (const std::exception& e) {
        // Out of memory between names, or a progress handler that failed: what is not installed
        // by now stays as it was.
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].installable && !outcomes[i].installed && !outcomes[i].fault) {
                outcomes[i].fault = FileFault::CannotWrite;
                outcomes[i].detail = e.what();
            }
        }
    }
    return outcomes;
}

} // namespace upd
