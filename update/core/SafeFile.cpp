#include "SafeFile.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace upd::safefile {
namespace {

// A file descriptor as the "pointer" of a unique_ptr.
struct Fd
{
    int fd = -1;
    Fd() = default;
    Fd(std::nullptr_t) { }
    explicit Fd(int f)
        : fd(f)
    {
    }
    explicit operator bool() const { return fd >= 0; }
    friend bool operator==(Fd a, Fd b) { return a.fd == b.fd; }
    friend bool operator==(Fd a, std::nullptr_t) { return a.fd < 0; }
};
struct FdCloser
{
    using pointer = Fd;
    void operator()(Fd f) const { ::close(f.fd); }
};
using UniqueFd = std::unique_ptr<Fd, FdCloser>;

UniqueFd openFd(const std::filesystem::path& p, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? UniqueFd() : UniqueFd(Fd(fd));
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false; // EFBIG under a file-size limit, ENOSPC, EIO, ...
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Removes the temporary file unless it was renamed over the target.
class TempFile
{
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    // Creates a fresh temporary beside `target`; never takes over an existing file.
    bool create(const std::filesystem::path& target)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto candidate = tempBeside(target);
            m_fd = openFd(candidate, O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (m_fd) {
                m_path = candidate;
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }
    int fd() const { return m_fd.get().fd; }

    // Sets the bits, flushes the data to disk and renames the file over `target`.
    bool commit(const std::filesystem::path& target, mode_t mode)
    {
        if (::fchmod(fd(), mode) != 0 || ::fsync(fd()) != 0)
            return false;
        // close() can report a late write error, so it is checked rather than left to the deleter
        if (::close(m_fd.release().fd) != 0)
            return false;
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            return false;
        m_path.clear();
        // make the rename itself durable; the target is already whole either way
        if (const UniqueFd dir = openFd(target.has_parent_path() ? target.parent_path() : ".", O_RDONLY | O_DIRECTORY))
            ::fsync(dir.get().fd);
        return true;
    }

private:
    std::filesystem::path m_path;
    UniqueFd m_fd;
};

// The rwx bits of an existing regular target, or nothing.
bool existingMode(const std::filesystem::path& target, mode_t& mode)
{
    struct stat st
    {
    };
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    mode = st.st_mode & 0777;
    return true;
}

} // namespace

std::filesystem::path tempBeside(const std::filesystem::path& target)
{
    static std::atomic<unsigned> counter { 0 };
    // keep the name within NAME_MAX however long the target's name is
    std::string base = target.filename().string().substr(0, 200);
    const std::string name
        = "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    return target.has_parent_path() ? target.parent_path() / name : std::filesystem::path(name);
}

bool write(const std::filesystem::path& to, std::string_view bytes)
{
    mode_t mode = 0644;
    existingMode(to, mode);
    TempFile tmp;
    return tmp.create(to) && writeAll(tmp.fd(), bytes.data(), bytes.size()) && tmp.commit(to, mode);
}

bool copy(const std::filesystem::path& from, const std::filesystem::path& to)
{
    const UniqueFd src = openFd(from, O_RDONLY);
    struct stat st
    {
    };
    if (!src || ::fstat(src.get().fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    mode_t mode = st.st_mode & 0777;
    existingMode(to, mode);

    TempFile tmp;
    if (!tmp.create(to))
        return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(src.get().fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!writeAll(tmp.fd(), buf, std::size_t(n)))
            return false;
    }
    return tmp.commit(to, mode);
}

} // namespace upd::safefile
