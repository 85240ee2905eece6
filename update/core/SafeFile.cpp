/*
 * Replaces files whole: the new bytes go to a temporary file in the target's folder, which then
 * gets its permission bits, is flushed and is renamed over the target. write() and copy() open the
 * target's folder first and from there on work by descriptor and leaf name; write() goes through
 * writeAt(), and both ways end in commit(). TempFile owns the temporary file meanwhile, so an
 * early return or an exception leaves the removal to its destructor.
 */
#include "SafeFile.h"

#include "NativeFile.h"
#include "PathText.h"

#include <utility>

namespace upd::safefile {
namespace {

// The folder of a path-named target, and the target's name in it.
struct Parent
{
    UniqueFd dir;
    std::string leaf;
};

Parent openParent(const std::filesystem::path& target)
{
    Parent p;
    p.leaf = textOf(target.filename());
    // A bare file name has no parent path, so the current folder is opened for it.
    p.dir = native::openFolderPath(target.has_parent_path() ? target.parent_path() : ".");
    return p;
}

// The rwx bits of an existing regular target, or nothing.
bool existingMode(NativeHandle dir, const std::string& leaf, FileMode& mode)
{
    // On false, `mode` keeps what the caller put there: writeAt() presets 0644, copy() the
    // source's own bits.
    const auto info = native::infoAt(dir, leaf);
    if (!info || info->kind != native::Kind::Regular)
        return false;
    mode = info->mode & 0777;
    return true;
}

// Sets the bits, flushes the data to disk and renames the file over its target.
bool commit(TempFile& tmp, const std::string& leaf, FileMode mode)
{
    try {
        // create() made the file with mode 0600, so the final bits are set before the target's
        // name points to it. The data must reach the disk before the rename, or a crash could
        // leave the target's name on incomplete bytes.
        if (!native::setMode(tmp.fd(), mode) || !native::flushFile(tmp.fd()))
            return false;
        // Closing can still report a write error, which throws here while the old target is
        // untouched.
        tmp.close();
        const NativeHandle dir = tmp.dirFd();
        tmp.renameOver(leaf);
        // make the rename itself durable; the target is already whole either way
        native::flushFolder(dir);
        return true;
    } catch (const FileError&) {
        return false;
    }
}

} // namespace

TempFile::TempFile(TempFile&& other) noexcept
    : m_fd(std::move(other.m_fd))
    , m_dir(other.m_dir)
    , m_name(std::move(other.m_name))
{
    // A moved-from string may keep its text, and the name is what marks a file for removal (keep()
    // clears it too). Left in place, it would have both objects claim one file.
    other.m_name.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept
{
    if (this != &other) {
        discard();
        m_fd = std::move(other.m_fd);
        m_dir = other.m_dir;
        m_name = std::move(other.m_name);
        other.m_name.clear();
    }
    return *this;
}

TempFile::~TempFile()
{
    discard();
}

void TempFile::create(NativeHandle dirFd, std::string_view targetName, FileMode mode)
{
    discard();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = tempName(targetName);
        bool exists = false;
        UniqueFd fd = native::createNewAt(dirFd, candidate, mode, exists);
        if (fd) {
            m_fd = std::move(fd);
            m_dir = dirFd;
            m_name = std::move(candidate);
            return;
        }
        // Only a name already taken is worth another attempt, as tempName() counts up with each
        // call. Other errors end the loop at once.
        if (!exists)
            throw FileError(FileFault::CannotWrite,
                "cannot create a file beside " + std::string(targetName) + ": " + native::lastErrorText());
    }
    throw FileError(FileFault::CannotWrite, "cannot create a file beside " + std::string(targetName));
}

bool TempFile::adopt(NativeHandle dirFd, const std::string& name)
{
    discard();
    // Checked before opening, so that a file without the temporary form never comes under this
    // object's removal.
    if (!isTempName(name))
        return false;
    UniqueFd file = native::openWritableAt(dirFd, name);
    if (!file)
        return false;
    m_fd = std::move(file);
    m_dir = dirFd;
    m_name = name;
    return true;
}

void TempFile::keep()
{
    // Closed and not removed, the file stays for a later run.
    m_fd.reset();
    m_name.clear();
}

bool writeAt(NativeHandle dirFd, const std::string& leaf, std::string_view bytes)
{
    try {
        FileMode mode = 0644;
        existingMode(dirFd, leaf, mode);
        TempFile tmp;
        tmp.create(dirFd, leaf);
        return writeAll(tmp.fd(), bytes.data(), bytes.size()) && commit(tmp, leaf, mode);
    } catch (const FileError&) {
        return false;
    }
}

bool write(const std::filesystem::path& to, std::string_view bytes)
{
    const Parent parent = openParent(to);
    return parent.dir && writeAt(parent.dir.get(), parent.leaf, bytes);
}

bool copy(const std::filesystem::path& from, const std::filesystem::path& to)
{
    try {
        const native::PathFile src = native::openForReading(from);
        const auto info = src.status == native::Opened::Ok ? native::infoOf(src.fd.get()) : std::nullopt;
        if (!info || info->kind != native::Kind::Regular)
            return false;
        const Parent parent = openParent(to);
        if (!parent.dir)
            return false;
        FileMode mode = info->mode & 0777;
        existingMode(parent.dir.get(), parent.leaf, mode);
        // Declared after `parent`, hence destroyed before it: the folder descriptor it borrows is
        // still open when it cleans up.
        TempFile tmp;
        tmp.create(parent.dir.get(), parent.leaf);
        return copyContents(src.fd.get(), tmp.fd()) && commit(tmp, parent.leaf, mode);
    } catch (const FileError&) {
        return false;
    }
}

// The source is left with null and 0, so the pages have one owner to unmap them.
Mapping::Mapping(Mapping&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
{
}

Mapping& Mapping::operator=(Mapping&& other) noexcept
{
    if (this != &other) {
        reset();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

Mapping::~Mapping()
{
    reset();
}

} // namespace upd::safefile
