#include "InstallFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace upd {
namespace {

constexpr std::string_view kBackupSuffix = ".bak";

std::string withErrno(const std::string& what, int err)
{
    return what + ": " + std::strerror(err);
}

// A file that starts as a script or an ELF program is one the user means to run.
bool looksRunnable(int fd)
{
    unsigned char head[4] = {};
    ssize_t n;
    do
        n = ::pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    return (n >= 2 && head[0] == '#' && head[1] == '!')
        || (n >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A folder that files of a batch go to, opened once for all of them.
struct Folder
{
    UniqueFd fd;
    dev_t dev = 0;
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
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<const Folder>> folders;
    std::uint64_t bytes = 0;
};

std::shared_ptr<const Folder> folderFor(Batch& batch, UniqueFd dir)
{
    struct stat st
    {
    };
    if (::fstat(dir.get(), &st) != 0)
        throw FileError(FileFault::CannotRead, withErrno("cannot open a folder", errno));
    auto& slot = batch.folders[{ st.st_dev, st.st_ino }];
    if (!slot)
        slot = std::make_shared<const Folder>(Folder { std::move(dir), st.st_dev });
    return slot;
}

// Whether the installed file already is the listed one. Its size rules most files out unread.
bool alreadyInstalled(const ProgramTree& tree, const InstallItem& item)
{
    try {
        const ProgramTree::Place at = tree.place(ProgramTree::Base::Program, item.relPath, false);
        struct stat st
        {
        };
        if (::fstatat(at.dir.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || std::uint64_t(st.st_size) != item.digest->size)
            return false;
        return matches(ProgramTree::openRegular(at.dir.get(), at.leaf).get(), *item.digest);
    } catch (const FileError&) {
        return false; // staging says why it cannot be installed
    }
}

Staged stage(const ProgramTree& tree, Batch& batch, std::size_t index, const InstallItem& item, mode_t umask)
{
    ProgramTree::Place from = tree.place(ProgramTree::Base::Update, item.relPath, false);
    const UniqueFd source = ProgramTree::openRegular(from.dir.get(), from.leaf);
    struct stat st
    {
    };
    if (::fstat(source.get(), &st) != 0)
        throw FileError(FileFault::CannotRead, withErrno("cannot read the fetched copy", errno));
    if (std::uint64_t(st.st_size) != item.digest->size)
        throw FileError(FileFault::SizeMismatch,
            "the fetched copy has " + std::to_string(st.st_size) + " bytes, the list names "
                + std::to_string(item.digest->size));

    ProgramTree::Place to = tree.place(ProgramTree::Base::Program, item.relPath, true);
    Staged s;
    s.item = index;
    s.folder = folderFor(batch, std::move(to.dir));
    s.leaf = std::move(to.leaf);
    const int dir = s.folder->fd.get();
    mode_t mode;
    if (::fstatat(dir, s.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode))
            throw FileError(FileFault::NotRegularFile, "the installed " + s.leaf + " is not a regular file");
        s.replaces = true;
        mode = st.st_mode & 0777;
    } else if (errno == ENOENT) {
        mode = (looksRunnable(source.get()) ? 0777 : 0666) & ~umask;
    } else {
        throw FileError(FileFault::CannotRead, withErrno("cannot look at the installed " + s.leaf, errno));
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
    if (!safefile::copyContents(source.get(), s.temp.fd(), copied) || ::fchmod(s.temp.fd(), mode) != 0)
        throw FileError(FileFault::CannotWrite, withErrno("cannot write beside " + s.leaf, errno));
    bool same;
    if (trailing) {
        const auto got = trailing->finish();
        same = got && *got == *item.digest;
    } else {
        same = matches(s.temp.fd(), *item.digest);
    }
    if (!same)
        throw FileError(FileFault::HashMismatch, "the fetched copy does not match the list's hash");
    s.temp.close();
    return s;
}

// NAME.bak becomes a second name of the installed file, which the rename then leaves untouched.
// Where links cannot be made, a copy of it.
void backUp(const Staged& s)
{
    const int dir = s.folder->fd.get();
    const std::string backup = s.leaf + std::string(kBackupSuffix);
    // A run cut off after its backups already made this one. The rename below would do nothing
    // then, and leave the temporary link behind.
    struct stat installedStat, backupStat;
    if (::fstatat(dir, s.leaf.c_str(), &installedStat, AT_SYMLINK_NOFOLLOW) == 0
        && ::fstatat(dir, backup.c_str(), &backupStat, AT_SYMLINK_NOFOLLOW) == 0
        && installedStat.st_dev == backupStat.st_dev && installedStat.st_ino == backupStat.st_ino)
        return;
    const std::string link = safefile::tempName(backup);
    if (::linkat(dir, s.leaf.c_str(), dir, link.c_str(), 0) == 0) {
        if (::renameat(dir, link.c_str(), dir, backup.c_str()) != 0) {
            const int err = errno;
            ::unlinkat(dir, link.c_str(), 0);
            throw FileError(FileFault::CannotWrite, withErrno("cannot replace " + backup, err));
        }
        return;
    }
    const UniqueFd installed = ProgramTree::openRegular(dir, s.leaf);
    struct stat st
    {
    };
    safefile::TempFile copy;
    copy.create(dir, backup);
    if (::fstat(installed.get(), &st) != 0 || !safefile::copyContents(installed.get(), copy.fd())
        || ::fchmod(copy.fd(), st.st_mode & 0777) != 0 || ::fdatasync(copy.fd()) != 0)
        throw FileError(FileFault::CannotWrite, withErrno("cannot write " + backup, errno));
    copy.close();
    copy.renameOver(backup);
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
    std::set<dev_t> flushed, failed;
    for (const auto& [id, folder] : batch.folders) {
        if (flushed.insert(folder->dev).second && ::syncfs(folder->fd.get()) != 0)
            failed.insert(folder->dev);
    }
    if (progress)
        progress();

    // Every backup of the batch first, then every rename, in list order.
    for (Staged& s : batch.files) {
        if (!s.replaces || failed.count(s.folder->dev))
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
            if (failed.count(s.folder->dev))
                throw FileError(FileFault::CannotWrite, "cannot flush the new files to disk");
            s.temp.renameOver(s.leaf);
            out.installed = true;
        });
    }
    for (const auto& [id, folder] : batch.folders)
        ::fsync(folder->fd.get());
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
        const mode_t umask = currentUmask();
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
