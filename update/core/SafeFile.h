#pragma once

#include "NativeHandle.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace upd {

// An owned file descriptor (a HANDLE on Windows).
class UniqueFd
{
public:
    UniqueFd() = default;
    // reset() takes what the platform returns for "no handle" (INVALID_HANDLE_VALUE on Windows).
    explicit UniqueFd(NativeHandle fd) { reset(fd); }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    NativeHandle get() const { return m_fd; }
    explicit operator bool() const { return m_fd != kNoHandle; }
    NativeHandle release()
    {
        const NativeHandle fd = m_fd;
        m_fd = kNoHandle;
        return fd;
    }
    void reset(NativeHandle fd = kNoHandle);

private:
    NativeHandle m_fd = kNoHandle;
};

// Why a file could not be read or written, for the row it belongs to.
enum class FileFault {
    NotRegularFile, // a FIFO, device, folder or link where a file was expected
    SymlinkedFolder, // a folder on the way is a symbolic link
    NotAFolder, // a part of the way is a file
    Missing,
    CannotRead,
    CannotWrite,
    TooLong, // more bytes than listed
    SizeMismatch, // not the size the list gives
    HashMismatch, // the size, but not the bytes the list gives
    NoDigest, // the list gives no size and hash
    Busy, // another run holds the update folder
};

class FileError : public std::runtime_error
{
public:
    FileError(FileFault fault, const std::string& what)
        : std::runtime_error(what)
        , m_fault(fault)
    {
    }
    FileFault fault() const { return m_fault; }

private:
    FileFault m_fault;
};

namespace safefile {

// Each of these writes a temporary file in the target's folder, flushes it and renames it
// over the target, so the target is always whole: old or new. When the target exists its
// permission bits are kept. They return false (and leave the target as it was) on failure.
bool copy(const std::filesystem::path& from, const std::filesystem::path& to);
bool write(const std::filesystem::path& to, std::string_view bytes);
// As write(), into the folder `dirFd` (borrowed) under `leaf`.
bool writeAt(NativeHandle dirFd, const std::string& leaf, std::string_view bytes);
// A temporary name beside `target`, unique to this process.
std::filesystem::path tempBeside(const std::filesystem::path& target);
// The file name part of tempBeside(): "." NAME ".~upd." TAG "." N, where TAG is tempTag() and N
// counts up. No one names a file so by chance; the tag tells whose it is.
std::string tempName(std::string_view targetName);
// 16 hex digits drawn at random once per process.
const std::string& tempTag();
// Whether `name` has the form tempName() gives; `tag` gets the tag of the process that made it.
bool isTempName(std::string_view name, std::string* tag = nullptr);
// The target name a temporary name was made for (as cut to fit by tempName()), "" when `name`
// has not the form.
std::string tempTarget(std::string_view name);

// The size of the regular file `fd`; nullopt (errno set) when it is none or cannot be asked.
std::optional<std::uint64_t> regularSize(NativeHandle fd);
// Gives `fd` room for `size` bytes, so that writing them through a mapping cannot meet a full
// disk. 0, or the error number.
int reserve(NativeHandle fd, std::uint64_t size);
// Moves the file position of `fd` to `at`; false with errno set.
bool seekTo(NativeHandle fd, std::uint64_t at);
// Cuts `fd` to `size` bytes; false with errno set.
bool truncateTo(NativeHandle fd, std::uint64_t size);
// Up to `limit` bytes of `fd` from offset 0; nullopt when the read fails.
std::optional<std::string> readStart(NativeHandle fd, std::size_t limit);
// Removes `name` from `dirFd` when it is a regular file (never what a link points to); true when
// it is gone.
bool removeFile(NativeHandle dirFd, const std::string& name);

// Writes all of `size` bytes; false with errno set on failure.
bool writeAll(NativeHandle fd, const char* data, std::size_t size);
// Copies everything from `from` (from offset 0) to the empty file `to`: a clone where the file
// system shares blocks, else an in-kernel copy, else read and write. `copied` hears how many
// bytes are in `to` after each step. False with errno set.
bool copyContents(NativeHandle from, NativeHandle to, const std::function<void(std::uint64_t)>& copied = {});

// What a file system was found to refuse, kept by the caller for all the copies made on it, so
// that a method it refused is not asked again for every file.
struct CopyMethods
{
    bool clone = true;
    bool inKernel = true;
};
// As above, but trying only what `methods` still allows and noting there what was refused; with
// `size`, a source known to hold that many bytes, the copy stops there without asking for more.
bool copyContents(NativeHandle from, NativeHandle to, const std::function<void(std::uint64_t)>& copied,
    CopyMethods& methods, std::optional<std::uint64_t> size = std::nullopt);

// A fresh temporary file in an open folder, beside the file it will replace; removed unless it
// was renamed over its target. The folder descriptor is borrowed and must outlive it.
class TempFile
{
public:
    TempFile() = default;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    ~TempFile();

    // Throws FileError(CannotWrite). Never takes over an existing file.
    void create(NativeHandle dirFd, std::string_view targetName, FileMode mode = 0600);
    // Takes up `name` in `dirFd`, a regular file of the temporary form that an earlier run kept
    // (never through a link). False when there is no such file.
    bool adopt(NativeHandle dirFd, const std::string& name);
    // Closes the file and leaves it in place for a later run to adopt; it is no longer removed.
    void keep();
    NativeHandle fd() const { return m_fd.get(); }
    NativeHandle dirFd() const { return m_dir; }
    const std::string& name() const { return m_name; }
    // Closes the descriptor, reporting a late write error (throws FileError(CannotWrite)).
    void close();
    // Renames the file over `targetName` in the same folder; it is then no longer removed.
    void renameOver(std::string_view targetName);
    // Removes the file now.
    void discard();

private:
    UniqueFd m_fd;
    NativeHandle m_dir = kNoHandle;
    std::string m_name;
};

// A file mapped into memory, unmapped on every path. Pages read or written count towards the
// process only until release(): the bytes stay in the file.
class Mapping
{
public:
    Mapping() = default;
    // The first `size` bytes of `fd` (not 0), read-only or shared for writing. Throws FileError.
    Mapping(NativeHandle fd, std::size_t size, bool writable);
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    ~Mapping();

    unsigned char* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    // Gives the pages before `end` back to the system; touched again, they are read back.
    void release(std::size_t end) const;
    // The pages will be read once, in order.
    void readInOrder() const;

private:
    void reset();
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace safefile
} // namespace upd
