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

// A folder that files of a batch go to, opened once for all of them.
struct Folder
{
    UniqueFd fd;
    std::uint64_t volume = 0;
};

// A verified temporary file waiting to replace its installed file.
struct Staged
{
    std::size_t item = 0;
    std::shared_ptr<const Folder> folder; // outlives `temp`, which borrows its descriptor
    std::string leaf;
    safefile::TempFile temp;
    bool replaces = false; // an installed file exists and gets a backup
};

struct Batch
{
    std::vector<Staged> files;
    std::map<native::FileId, std::shared_ptr<const Folder>> folders;
    std::uint64_t bytes = 0;
};

std::shared_ptr<const Folder> folderFor(Batch& batch, UniqueFd dir)
{
    const auto info = native::infoOf(dir.get());
    if (!info)
        throw FileError(FileFault::CannotRead, withReason("cannot open a folder"));
    auto& slot = batch.folders[info->id];
    if (!slot)
        slot = std::make_shared<const Folder>(Folder { std::move(dir), info->id.volume });
    return slot;
}

// Whether the installed file already is the listed one. Its size rules most files out unread.
bool alreadyInstalled(const ProgramTree& tree, const InstallItem& item)
{
    try {
        const ProgramTree::Place at = tree.place(ProgramTree::Base::Program, item.relPath, false);
        const auto info = native::infoAt(at.dir.get(), at.leaf);
        if (!info || info->kind != native::Kind::Regular || info->size != item.digest->size)
            return false;
        return matches(ProgramTree::openRegular(at.dir.get(), at.leaf).get(), *item.digest);
    } catch (const FileError&) {
        return false; // staging says why it cannot be installed
    }
}

Staged stage(const ProgramTree& tree, Batch& batch, std::size_t index, const InstallItem& item, FileMode umask)
{
    ProgramTree::Place from = tree.place(ProgramTree::Base::Update, item.relPath, false);
    const UniqueFd source = ProgramTree::openRegular(from.dir.get(), from.leaf);
    const auto fetched = native::infoOf(source.get());
    if (!fetched)
        throw FileError(FileFault::CannotRead, withReason("cannot read the fetched copy"));
    if (fetched->size != item.digest->size)
        throw FileError(FileFault::SizeMismatch,
            "the fetched copy has " + std::to_string(fetched->size) + " bytes, the list names "
                + std::to_string(item.digest->size));

    ProgramTree::Place to = tree.place(ProgramTree::Base::Program, item.relPath, true);
    Staged s;
    s.item = index;
    s.folder = folderFor(batch, std::move(to.dir));
    s.leaf = std::move(to.leaf);
    const NativeHandle dir = s.folder->fd.get();
    const auto installed = native::infoAt(dir, s.leaf);
    if (!installed)
        throw FileError(FileFault::CannotRead, withReason("cannot look at the installed " + s.leaf));
    FileMode mode;
    if (installed->kind == native::Kind::Missing) {
        mode = (looksRunnable(source.get()) ? 0777 : 0666) & ~umask;
    } else if (installed->kind == native::Kind::Regular) {
        s.replaces = true;
        mode = installed->mode & 0777;
    } else {
        throw FileError(FileFault::NotRegularFile, "the installed " + s.leaf + " is not a regular file");
    }

    s.temp.create(dir, s.leaf);
    // What is checked is the copy that will be renamed, so nothing that changes the fetched copy
    // meanwhile gets in. A large copy is read back behind the copying.
    std::optional<TrailingDigest> trailing;
    if (item.digest->size >= kTrailingFrom)
        trailing.emplace(s.temp.fd());
    const auto copied = [&](std::uint64_t end) {
        if (trailing)
            trailing->advance(end);
    };
    if (!safefile::copyContents(source.get(), s.temp.fd(), copied) || !native::setMode(s.temp.fd(), mode))
        throw FileError(FileFault::CannotWrite, withReason("cannot write beside " + s.leaf));
    bool same;
    if (trailing) {
        const auto got = trailing->finish();
        same = got && *got == *item.digest;
    } else {
        same = matches(s.temp.fd(), *item.digest);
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
    const NativeHandle dir = s.folder->fd.get();
    const std::string backup = s.leaf + std::string(kBackupSuffix);
    // A run cut off after its backups already made this one. The rename below would do nothing
    // then, and leave the temporary link behind.
    const auto installedInfo = native::infoAt(dir, s.leaf);
    const auto backupInfo = native::infoAt(dir, backup);
    if (installedInfo && backupInfo && installedInfo->kind != native::Kind::Missing
        && backupInfo->kind != native::Kind::Missing && installedInfo->id == backupInfo->id)
        return;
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
    const NativeHandle dir = s.folder->fd.get();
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
        if (flushed.insert(folder->volume).second && !native::flushFileSystem(folder->fd.get()))
            failed.insert(folder->volume);
    }
    if (progress)
        progress();

    // Every backup of the batch first, then every rename, in list order.
    for (Staged& s : batch.files) {
        if (!s.replaces || failed.count(s.folder->volume))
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
            if (failed.count(s.folder->volume))
                throw FileError(FileFault::CannotWrite, "cannot flush the new files to disk");
            moveIn(s);
            out.installed = true;
        });
    }
    for (const auto& [id, folder] : batch.folders)
        native::flushFolder(folder->fd.get());
    batch.files.clear();
    batch.folders.clear();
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
        Batch batch;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!items[i].installable)
                continue;
            guarded(outcomes[i], [&] {
                if (!items[i].digest)
                    throw FileError(FileFault::NoDigest, "the list gives no size and hash");
                if (alreadyInstalled(tree, items[i])) {
                    outcomes[i].installed = outcomes[i].unchanged = true;
                    return;
                }
                batch.files.push_back(stage(tree, batch, i, items[i], umask));
                batch.bytes += items[i].digest->size;
            });
            if (progress)
                progress();
            if (batch.files.size() >= limits.batchFiles || batch.folders.size() >= limits.batchFolders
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
