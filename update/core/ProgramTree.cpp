#include "ProgramTree.h"

#include "NativeFile.h"
#include "UpdateFiles.h"

#include <algorithm>
#include <map>
#include <set>

namespace upd {
namespace {

std::string withReason(const std::string& what)
{
    return what + ": " + native::lastErrorText();
}

UniqueFd duplicate(NativeHandle fd)
{
    UniqueFd copy = native::duplicate(fd);
    if (!copy)
        throw FileError(FileFault::CannotRead, withReason("cannot open a folder"));
    return copy;
}

// Opens `name` below `dir` as a folder, never through a link; with `create`, makes it first
// when it is missing.
UniqueFd openFolder(NativeHandle dir, const std::string& name, const std::string& shown, bool create)
{
    native::OpenedFolder f = native::openFolderAt(dir, name, create);
    switch (f.status) {
    case native::FolderOpened::Ok:
        return std::move(f.fd);
    case native::FolderOpened::Link:
        throw FileError(FileFault::SymlinkedFolder, "folder " + shown + " is a symbolic link or junction");
    case native::FolderOpened::NotFolder:
        throw FileError(FileFault::NotAFolder, shown + " is not a folder");
    case native::FolderOpened::Missing:
        throw FileError(FileFault::Missing, "no folder " + shown);
    case native::FolderOpened::CannotCreate:
        throw FileError(FileFault::CannotWrite, "cannot create folder " + shown + ": " + f.error);
    case native::FolderOpened::Failed:
        break;
    }
    throw FileError(FileFault::CannotRead, "cannot open folder " + shown + ": " + f.error);
}

// The parts of a relative "/" path; empty and "." parts name the same folder and are dropped.
std::vector<std::string> partsOf(std::string_view relPath)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = relPath.find('/', start);
        const std::string_view part = relPath.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "..")
            throw FileError(FileFault::NotAFolder, "a name that leads out of the program folder");
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

std::string withoutTrailingSlash(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return std::string(path);
}

const std::string& updateFolderName()
{
    static const std::string name = withoutTrailingSlash(files::kUpdateFolder);
    return name;
}

std::string journalLeaf()
{
    return std::string(files::kTempJournal.substr(files::kUpdateFolder.size()));
}

// A journal of a few folders per run takes a few hundred bytes; more than this is not ours.
constexpr std::size_t kMaxJournal = 1 << 20;
constexpr std::size_t kTagSize = 16;

// A program moved aside by a run that ended before the new file went in (InstallFiles.cpp): its
// name is missing and its backup is a second name of the file moved aside. Put back rather than
// removed, so that the program folder is never left without it. True when it was put back.
bool restoreMovedAside(NativeHandle dir, const std::string& temp)
{
    const std::string target = safefile::tempTarget(temp);
    if (target.empty())
        return false;
    const auto installed = native::infoAt(dir, target);
    if (!installed || installed->kind != native::Kind::Missing)
        return false;
    const auto aside = native::infoAt(dir, temp);
    const auto backup = native::infoAt(dir, target + std::string(files::kBackupSuffix));
    if (!aside || !backup || aside->kind != native::Kind::Regular || backup->kind != native::Kind::Regular
        || aside->id != backup->id)
        return false;
    return native::renameAt(dir, temp, target, false);
}

// Removes the regular files in `dirFd` that have the temporary form and one of `tags`, but those
// in `keep`; false when one of them could not be removed (on Windows, a program moved aside that
// still runs).
bool sweepFolder(NativeHandle dirFd, const std::set<std::string>& tags, const std::set<std::string>& keep, bool& kept)
{
    const auto names = native::namesIn(dirFd);
    if (!names)
        return false;
    std::vector<std::string> ours;
    std::string tag;
    for (const auto& name : *names) {
        if (!safefile::isTempName(name, &tag) || !tags.count(tag))
            continue;
        if (keep.count(name))
            kept = true;
        else
            ours.push_back(name);
    }
    bool all = true;
    for (const auto& name : ours) {
        if (restoreMovedAside(dirFd, name))
            continue;
        const auto info = native::infoAt(dirFd, name);
        if (info && info->kind == native::Kind::Regular && !safefile::removeFile(dirFd, name))
            all = false;
    }
    return all;
}

} // namespace

ProgramTree::ProgramTree(const std::filesystem::path& appPath)
{
    std::string why;
    m_root = native::openFolderPath(appPath, &why);
    if (!m_root)
        throw FileError(FileFault::Missing, "cannot open the program folder: " + why);
    m_update = openFolder(m_root.get(), updateFolderName(), updateFolderName(), false);
    // Where the lock is a file's (Windows), that file is the journal and its handle is kept as such.
    switch (native::lockFolder(m_update.get(), journalLeaf(), m_journal, why)) {
    case native::Locked::Ok:
        break;
    case native::Locked::Busy:
        throw FileError(FileFault::Busy, "another update run holds the update folder");
    case native::Locked::Failed:
        throw FileError(FileFault::CannotWrite, "cannot lock the update folder: " + why);
    }
}

ProgramTree::Place ProgramTree::place(Base base, std::string_view relPath, bool forWriting) const
{
    std::vector<std::string> parts = partsOf(relPath);
    if (parts.empty())
        throw FileError(FileFault::NotRegularFile, "an empty name");
    Place p;
    p.leaf = std::move(parts.back());
    parts.pop_back();
    p.dir = duplicate(base == Base::Program ? m_root.get() : m_update.get());
    for (const auto& part : parts) {
        p.folder += p.folder.empty() ? part : "/" + part;
        p.dir = openFolder(p.dir.get(), part, p.folder, forWriting);
    }
    if (forWriting) {
        if (base == Base::Program)
            noteFolder(p.folder);
        else
            noteFolder(p.folder.empty() ? updateFolderName() : updateFolderName() + "/" + p.folder);
    }
    return p;
}

ProgramTree::KeptPlace ProgramTree::place(Base base, std::string_view relPath, bool forWriting, Folders& folders) const
{
    std::vector<std::string> parts = partsOf(relPath);
    if (parts.empty())
        throw FileError(FileFault::NotRegularFile, "an empty name");
    KeptPlace p;
    p.leaf = std::move(parts.back());
    parts.pop_back();
    std::string folder;
    for (const auto& part : parts)
        folder += folder.empty() ? part : "/" + part;
    auto kept = folders.m_open.find({ base, folder });
    if (kept == folders.m_open.end()) {
        Place opened = place(base, relPath, forWriting);
        kept = folders.m_open.emplace(std::make_pair(base, folder), std::move(opened.dir)).first;
    } else if (forWriting) {
        // Opened for reading before: made already, but maybe not yet in the journal.
        noteFolder(base == Base::Program ? folder
                : folder.empty()         ? updateFolderName()
                                         : updateFolderName() + "/" + folder);
    }
    p.dir = kept->second.get();
    return p;
}

UniqueFd ProgramTree::openRegular(NativeHandle dirFd, const std::string& leaf, native::FileInfo* info)
{
    // Looked at first, so that no FIFO or device is ever opened; checked again once open.
    const auto before = native::infoAt(dirFd, leaf);
    if (!before)
        throw FileError(FileFault::CannotRead, withReason("cannot read " + leaf));
    if (before->kind == native::Kind::Missing)
        throw FileError(FileFault::Missing, "no file " + leaf);
    if (before->kind != native::Kind::Regular)
        throw FileError(FileFault::NotRegularFile, leaf + " is not a regular file");
    native::PathFile file = native::openRegularAt(dirFd, leaf);
    if (file.status == native::Opened::Missing)
        throw FileError(FileFault::Missing, "no file " + leaf);
    if (file.status == native::Opened::Failed)
        throw FileError(FileFault::CannotRead, "cannot read " + leaf + ": " + file.error);
    if (file.status != native::Opened::Ok)
        throw FileError(FileFault::NotRegularFile, leaf + " is not a regular file");
    if (info)
        *info = file.info;
    return std::move(file.fd);
}

// The journal holds one record per run and folder: the run's tag, a space, the folder's path from
// the program folder, a zero byte. Written, not flushed: a process killed keeps what it wrote, and
// a record lost to a power cut only leaves a temporary file in place.
void ProgramTree::noteFolder(const std::string& fromRoot) const
{
    if (m_noted.count(fromRoot))
        return;
    if (!m_journal) {
        m_journal = native::openRecordAt(m_update.get(), journalLeaf(), true);
        if (!m_journal)
            throw FileError(FileFault::CannotWrite, withReason("cannot open " + std::string(files::kTempJournal)));
    }
    const std::string record = safefile::tempTag() + " " + fromRoot + '\0';
    if (!native::appendAll(m_journal.get(), record.data(), record.size()))
        throw FileError(FileFault::CannotWrite, withReason("cannot write " + std::string(files::kTempJournal)));
    m_noted.insert(fromRoot);
}

void ProgramTree::sweepTemporaries(const std::set<std::string>& keep) const
{
    UniqueFd opened;
    NativeHandle fd = m_journal.get();
    if (!m_journal) {
        opened = native::openRecordAt(m_update.get(), journalLeaf(), false);
        if (!opened)
            return; // no run has written anything yet
        fd = opened.get();
    }
    const auto size = safefile::regularSize(fd);
    if (!size)
        return;
    const auto read = safefile::readStart(fd, std::size_t(std::min<std::uint64_t>(*size, kMaxJournal)));
    if (!read)
        return;
    const std::string& text = *read;

    std::map<std::string, std::set<std::string>> tagsOf; // folder -> the runs that wrote there
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        if (end == std::string::npos)
            break; // cut short by a kill: the folder of that record was not handed out yet
        const std::string_view record(text.data() + start, end - start);
        start = end + 1;
        if (record.size() <= kTagSize || record[kTagSize] != ' ')
            continue;
        tagsOf[std::string(record.substr(kTagSize + 1))].insert(std::string(record.substr(0, kTagSize)));
    }

    std::string records; // of the folders not swept, or holding a file kept, for the next run
    for (const auto& [folder, tags] : tagsOf) {
        bool swept = false, kept = false;
        std::set<std::string> keepHere;
        for (const auto& path : keep) {
            const std::size_t slash = path.rfind('/');
            if ((slash == std::string::npos ? std::string() : path.substr(0, slash)) == folder)
                keepHere.insert(path.substr(slash == std::string::npos ? 0 : slash + 1));
        }
        try {
            swept = sweepFolder(
                place(Base::Program, folder.empty() ? "x" : folder + "/x", false).dir.get(), tags, keepHere, kept);
        } catch (const FileError& e) {
            // a folder that is gone holds nothing of ours; one that cannot be opened is tried again
            swept = e.fault() == FileFault::Missing || e.fault() == FileFault::NotAFolder
                || e.fault() == FileFault::SymlinkedFolder;
        }
        if (!swept || kept) {
            for (const auto& tag : tags)
                records += tag + " " + folder + '\0';
        }
    }
    if (safefile::truncateTo(fd, 0) && !records.empty())
        native::appendAll(fd, records.data(), records.size());
}

} // namespace upd
