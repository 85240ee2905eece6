// The Windows form of InstallFiles.cpp. What differs from POSIX:
// - folders are told apart by volume serial and file index (mingw's st_ino is always 0);
// - each temporary file is flushed on its own (FlushFileBuffers) before any rename: there is no
//   unprivileged flush of a volume, and no flush of a folder is needed, NTFS journals names;
// - no permission or run bits exist to keep or set;
// - a file that is running (or open without delete sharing) cannot be replaced by a rename, but
//   it can be renamed: it is moved aside under a temporary name of this run (its folder is in the
//   journal), the new file is moved in, and a later run's sweep removes the old one once nothing
//   holds it. Should the run end between the two renames, that sweep finds the name missing and
//   the backup a second name of the file moved aside, and puts it back.
#include "InstallFiles.h"
#include "WinFile.h"

#include <map>
#include <memory>
#include <utility>

namespace upd {
namespace {

constexpr std::string_view kBackupSuffix = ".bak";

struct Folder
{
    UniqueFd fd;
};

struct Staged
{
    std::size_t item = 0;
    std::shared_ptr<const Folder> folder;
    std::string leaf;
    safefile::TempFile temp;
    bool replaces = false;
};

struct Batch
{
    std::vector<Staged> files;
    std::map<win::Identity, std::shared_ptr<const Folder>> folders;
    std::uint64_t bytes = 0;
};

std::shared_ptr<const Folder> folderFor(Batch& batch, UniqueFd dir)
{
    win::Identity id;
    if (!win::identityOf(dir.get(), id))
        throw FileError(FileFault::CannotRead, win::errorText("cannot open a folder", GetLastError()));
    auto& slot = batch.folders[id];
    if (!slot)
        slot = std::make_shared<const Folder>(Folder { std::move(dir) });
    return slot;
}

// The installed file as itself (no reparse point followed), opened only to look at it.
UniqueFd openInstalled(HANDLE dir, const std::string& leaf, DWORD access, DWORD& err)
{
    win::RelativeOpen how;
    how.access = access;
    how.kind = win::RelativeOpen::Kind::Any;
    return UniqueFd(win::openAt(dir, leaf, how, err));
}

// Whether the installed file already is the listed one. Its size rules most files out unread.
bool alreadyInstalled(const ProgramTree& tree, const InstallItem& item)
{
    try {
        const ProgramTree::Place at = tree.place(ProgramTree::Base::Program, item.relPath, false);
        const UniqueFd installed = ProgramTree::openRegular(at.dir.get(), at.leaf);
        win::Identity id;
        if (!win::identityOf(installed.get(), id) || id.size != item.digest->size)
            return false;
        return matches(installed.get(), *item.digest);
    } catch (const FileError&) {
        return false; // staging says why it cannot be installed
    }
}

Staged stage(const ProgramTree& tree, Batch& batch, std::size_t index, const InstallItem& item)
{
    ProgramTree::Place from = tree.place(ProgramTree::Base::Update, item.relPath, false);
    const UniqueFd source = ProgramTree::openRegular(from.dir.get(), from.leaf);
    win::Identity sourceId;
    if (!win::identityOf(source.get(), sourceId))
        throw FileError(FileFault::CannotRead, win::errorText("cannot read the fetched copy", GetLastError()));
    if (sourceId.size != item.digest->size)
        throw FileError(FileFault::SizeMismatch,
            "the fetched copy has " + std::to_string(sourceId.size) + " bytes, the list names "
                + std::to_string(item.digest->size));

    ProgramTree::Place to = tree.place(ProgramTree::Base::Program, item.relPath, true);
    Staged s;
    s.item = index;
    s.folder = folderFor(batch, std::move(to.dir));
    s.leaf = std::move(to.leaf);
    const HANDLE dir = s.folder->fd.get();
    DWORD err = 0;
    if (const UniqueFd installed = openInstalled(dir, s.leaf, 0, err)) {
        win::Identity id;
        if (!win::identityOf(installed.get(), id) || id.isFolder() || id.isReparse())
            throw FileError(FileFault::NotRegularFile, "the installed " + s.leaf + " is not a regular file");
        s.replaces = true;
    } else if (err != ERROR_FILE_NOT_FOUND) {
        throw FileError(FileFault::CannotRead, win::errorText("cannot look at the installed " + s.leaf, err));
    }

    s.temp.create(dir, s.leaf);
    std::optional<TrailingDigest> trailing;
    if (item.digest->size >= kTrailingFrom)
        trailing.emplace(s.temp.fd());
    const auto copied = [&](std::uint64_t end) {
        if (trailing)
            trailing->advance(end);
    };
    if (!safefile::copyContents(source.get(), s.temp.fd(), copied))
        throw FileError(FileFault::CannotWrite, win::errorText("cannot write beside " + s.leaf, GetLastError()));
    bool same;
    if (trailing) {
        const auto got = trailing->finish();
        same = got && *got == *item.digest;
    } else {
        same = matches(s.temp.fd(), *item.digest);
    }
    if (!same)
        throw FileError(FileFault::HashMismatch, "the fetched copy does not match the list's hash");
    s.temp.close(); // flushed to disk
    return s;
}

void backUp(const Staged& s)
{
    const HANDLE dir = s.folder->fd.get();
    const std::string backup = s.leaf + std::string(kBackupSuffix);
    DWORD err = 0;
    // With DELETE only where the file can be renamed at all: a second name made of a file that
    // someone holds without delete sharing could not be renamed or removed again.
    UniqueFd installed = openInstalled(dir, s.leaf, GENERIC_READ | DELETE, err);
    const bool movable = bool(installed);
    if (!installed)
        installed = openInstalled(dir, s.leaf, GENERIC_READ, err);
    if (!installed)
        throw FileError(FileFault::CannotRead, win::errorText("cannot read " + s.leaf, err));
    win::Identity installedId, backupId;
    if (const UniqueFd old = openInstalled(dir, backup, 0, err); old && win::identityOf(installed.get(), installedId)
        && win::identityOf(old.get(), backupId) && installedId == backupId)
        return; // a run cut off after its backups already made this one
    // A second name of the installed file, made under a temporary name and renamed over the
    // backup, so the backup is always whole.
    const std::string link = safefile::tempName(backup);
    if (movable && win::linkAt(installed.get(), dir, link, false, err)) {
        const UniqueFd linked = openInstalled(dir, link, DELETE, err);
        if (linked && win::renameAt(linked.get(), dir, backup, true, err))
            return;
        if (linked)
            win::removeOnClose(linked.get());
        throw FileError(FileFault::CannotWrite, win::errorText("cannot replace " + backup, err));
    }
    // No hard links here (FAT, a network share): a copy.
    safefile::TempFile copy;
    copy.create(dir, backup);
    if (!safefile::copyContents(installed.get(), copy.fd()))
        throw FileError(FileFault::CannotWrite, win::errorText("cannot write " + backup, GetLastError()));
    copy.close();
    copy.renameOver(backup);
}

// Moves the new file in. A running program cannot be replaced, but it can be renamed: then it is
// moved aside under a temporary name first (swept by a later run), and moved back if the new
// file still cannot go in.
void moveIn(Staged& s)
{
    try {
        s.temp.renameOver(s.leaf);
        return;
    } catch (const FileError&) {
        if (!s.replaces)
            throw;
    }
    const HANDLE dir = s.folder->fd.get();
    DWORD err = 0;
    const UniqueFd running = openInstalled(dir, s.leaf, DELETE, err);
    const std::string aside = safefile::tempName(s.leaf);
    if (!running || !win::renameAt(running.get(), dir, aside, false, err))
        throw FileError(FileFault::CannotWrite, win::errorText("cannot replace " + s.leaf + ", it is in use", err));
    try {
        s.temp.renameOver(s.leaf);
    } catch (const FileError&) {
        win::renameAt(running.get(), dir, s.leaf, false, err);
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

void commit(Batch& batch, std::vector<InstallOutcome>& outcomes, const std::function<void()>& progress)
{
    // Each staged file was flushed when it was closed.
    if (progress)
        progress();
    for (Staged& s : batch.files) {
        if (!s.replaces)
            continue;
        try {
            backUp(s);
        } catch (const std::exception&) {
            // as on POSIX: a backup that cannot be made does not hold the install back
        }
    }
    for (Staged& s : batch.files) {
        InstallOutcome& out = outcomes[s.item];
        guarded(out, [&] {
            moveIn(s);
            out.installed = true;
        });
    }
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
                batch.files.push_back(stage(tree, batch, i, items[i]));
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
