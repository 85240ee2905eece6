#include "FileSink.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace upd {
namespace {

// Few large writes: curl hands over at most its receive buffer at a time.
constexpr std::size_t kFileBuffer = 1024 * 1024;
constexpr std::size_t kHashChunk = 256 * 1024;

} // namespace

// Reads the file back from its descriptor behind the writer and hashes it on a thread of its own,
// so the check after the body waits for the last bytes only instead of the whole file.
class TrailingDigest
{
public:
    explicit TrailingDigest(int fd)
        : m_fd(fd)
        , m_buffer(std::make_unique<unsigned char[]>(kHashChunk))
        , m_thread([this] { loop(); })
    {
    }
    ~TrailingDigest()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    TrailingDigest(const TrailingDigest&) = delete;
    TrailingDigest& operator=(const TrailingDigest&) = delete;

    // Bytes up to `end` are written.
    void advance(std::uint64_t end)
    {
        {
            std::lock_guard lock(m_mutex);
            m_written = end;
        }
        m_changed.notify_all();
    }

    // Everything in the file, up to its end as it is now; nullopt when a read failed.
    std::optional<FileDigest> finish()
    {
        std::unique_lock lock(m_mutex);
        m_written = UINT64_MAX; // to the end of the file, whatever was written past what was told
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_done; });
        if (m_failed)
            return std::nullopt;
        return m_builder.finish();
    }

private:
    void loop()
    {
        std::uint64_t at = 0;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stop || m_written > at; });
            if (m_stop)
                return;
            const std::uint64_t end = m_written;
            lock.unlock();
            bool atEnd = false;
            while (at < end && !atEnd && !m_failed) {
                const std::size_t want = std::size_t(std::min<std::uint64_t>(kHashChunk, end - at));
                const ssize_t n = ::pread(m_fd, m_buffer.get(), want, off_t(at));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    m_failed = true;
                else if (n == 0)
                    atEnd = true;
                else {
                    m_builder.add(m_buffer.get(), std::size_t(n));
                    at += std::uint64_t(n);
                }
            }
            lock.lock();
            if (m_failed || (end == UINT64_MAX && atEnd)) {
                m_done = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_stop; });
                return;
            }
        }
    }

    const int m_fd;
    std::unique_ptr<unsigned char[]> m_buffer;
    DigestBuilder m_builder; // the thread's alone until it reports m_done
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_written = 0;
    bool m_stop = false;
    bool m_done = false;
    bool m_failed = false;
    std::thread m_thread; // last: it starts once everything above is there
};

FileSink::FileSink(int dirFd, std::string leaf, const FileDigest* expected)
    : m_leaf(std::move(leaf))
    , m_expected(expected ? std::optional<FileDigest>(*expected) : std::nullopt)
    , m_maxSize(expected ? expected->size : UINT64_MAX)
    , m_buffer(kFileBuffer)
{
    m_temp.create(dirFd, m_leaf, 0666);
    struct stat st;
    if (::fstatat(dirFd, m_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::fchmod(m_temp.fd(), st.st_mode & 07777); // the replacement keeps the old copy's permissions
    if (m_expected)
        m_trailing = std::make_unique<TrailingDigest>(m_temp.fd());
}

FileSink::~FileSink()
{
    m_trailing.reset(); // before the file goes
}

bool FileSink::write(const char* data, std::size_t size)
{
    if (size > m_maxSize - m_taken) {
        m_tooLong = true;
        m_error = "the answer is longer than the " + std::to_string(m_maxSize) + " bytes listed";
        return false;
    }
    m_taken += size;
    if (m_used + size > m_buffer.size() && !flush())
        return false;
    if (size >= m_buffer.size())
        return writeOut(data, size);
    std::memcpy(m_buffer.data() + m_used, data, size);
    m_used += size;
    return true;
}

bool FileSink::flush()
{
    const bool ok = writeOut(m_buffer.data(), m_used);
    m_used = 0;
    return ok;
}

bool FileSink::writeOut(const char* data, std::size_t size)
{
    if (!safefile::writeAll(m_temp.fd(), data, size)) {
        m_error = "cannot write " + m_temp.name() + ": " + std::strerror(errno);
        return false;
    }
    m_written += size;
    if (m_trailing)
        m_trailing->advance(m_written);
    return true;
}

void FileSink::commit()
{
    try {
        if (!flush())
            throw FileError(FileFault::CannotWrite, m_error);
        if (m_expected) {
            struct stat st
            {
            };
            if (::fstat(m_temp.fd(), &st) != 0 || std::uint64_t(st.st_size) != m_expected->size)
                throw FileError(FileFault::SizeMismatch,
                    std::to_string(m_taken) + " bytes fetched, the list names " + std::to_string(m_expected->size));
            const auto got = m_trailing->finish();
            m_trailing.reset();
            if (!got)
                throw FileError(FileFault::CannotRead, "cannot read back " + m_temp.name());
            if (got->size != m_expected->size
                || sodium_memcmp(got->blake2b.data(), m_expected->blake2b.data(), got->blake2b.size()) != 0)
                throw FileError(FileFault::HashMismatch, "the bytes fetched do not match the list's hash");
        }
        m_temp.close();
        m_temp.renameOver(m_leaf);
    } catch (...) {
        m_trailing.reset();
        m_temp.discard();
        throw;
    }
}

void HttpClient::getToFile(const std::string& url, const std::filesystem::path& target)
{
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        throw HttpError(
            "cannot open the folder of " + target.string() + ": " + std::strerror(errno), HttpError::Kind::Write);
    try {
        FileSink sink(dir.get(), target.filename().string());
        getInto(url, sink);
        sink.commit();
    } catch (const FileError& e) {
        throw HttpError(e.what(), HttpError::Kind::Write);
    }
}

void fetchVerified(HttpClient& http, const ProgramTree& tree, const std::string& url, const std::string& relPath,
    const FileDigest& want)
{
    const ProgramTree::Place place = tree.place(ProgramTree::Base::Update, relPath, true);
    FileSink sink(place.dir.get(), place.leaf, &want);
    try {
        http.getInto(url, sink);
    } catch (const HttpError&) {
        if (sink.tooLong())
            throw FileError(FileFault::TooLong, sink.error());
        throw;
    }
    sink.commit();
}

} // namespace upd
