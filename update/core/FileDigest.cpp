/*
 * Computes BLAKE2b-256 digests of files, checks them against an expected digest and converts
 * hashes and sizes from and to text. DigestBuilder holds the running hash: hashFrom feeds it for
 * digestOf and regularMatches, while TrailingDigest feeds it from its own thread. There, advance
 * and finish set the target m_written, loop hashes up to it, and m_done hands the builder over to
 * finish. One mutex and one condition variable carry the signals both ways.
 */
#include "FileDigest.h"

#include "IniFile.h"
#include "NativeFile.h"

#include <memory>

namespace upd {
namespace {

// Large enough that syscalls cost little next to the hash, small enough to stay in the cache.
constexpr std::size_t kReadBuffer = 256 * 1024;

// Feeds `out` from `fd` starting at offset 0, stopping after `limit` bytes. False on a read error.
// With `endAt`, a read of a regular file that comes back short right there has met the file's end:
// no further read is asked to prove it.
bool hashFrom(
    NativeHandle fd, std::uint64_t limit, DigestBuilder& out, std::optional<std::uint64_t> endAt = std::nullopt)
{
    native::OffsetReader reader(fd);
    if (!reader.ok())
        return false;
    // Sized by the limit when that is smaller, so checking a 100-byte file takes 101 bytes rather
    // than 256 KiB.
    const auto buffer = std::make_unique<unsigned char[]>(std::size_t(std::min<std::uint64_t>(kReadBuffer, limit)));
    std::uint64_t at = 0;
    while (out.size() < limit) {
        const std::uint64_t want = std::min<std::uint64_t>(kReadBuffer, limit - out.size());
        const long long n = reader.read(buffer.get(), std::size_t(want), at);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        out.add(buffer.get(), std::size_t(n));
        at += std::uint64_t(n);
        // For an expected size of 100, the read asks for 101 bytes and gets 100, which settles it.
        // A short read at another offset just goes round again.
        if (endAt && std::uint64_t(n) < want && at == *endAt)
            return true;
    }
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

namespace digest {

std::string toHex(const FileDigest::Hash& hash)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(hash.size() * 2);
    for (unsigned char b : hash) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<FileDigest::Hash> parseHex(std::string_view text)
{
    FileDigest::Hash hash {};
    // Checked before the loop, so the index 2 * i + 1 stays inside `text`.
    if (text.size() != hash.size() * 2)
        return std::nullopt;
    for (std::size_t i = 0; i < hash.size(); ++i) {
        const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        hash[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return hash;
}

std::optional<std::uint64_t> parseSize(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const unsigned digit = unsigned(c - '0');
        // Tests before multiplying, as the product could wrap. After 1844674407370955161 a digit 5
        // still fits and gives UINT64_MAX; a 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace digest

DigestBuilder::DigestBuilder()
{
    // sodium_init picks the fastest BLAKE2b for this CPU; without it the portable one runs.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    // The output length is part of BLAKE2b's parameters, so it must equal the length that finish()
    // asks for.
    crypto_generichash_init(&m_state, nullptr, 0, FileDigest::Hash().size());
}

void DigestBuilder::add(const void* data, std::size_t size)
{
    crypto_generichash_update(&m_state, static_cast<const unsigned char*>(data), size);
    m_size += size;
}

FileDigest DigestBuilder::finish()
{
    FileDigest d;
    d.size = m_size;
    // Ends the hash state: nothing may be added afterwards.
    crypto_generichash_final(&m_state, d.blake2b.data(), d.blake2b.size());
    return d;
}

TrailingDigest::TrailingDigest(NativeHandle fd)
    : m_fd(fd)
    , m_buffer(std::make_unique<unsigned char[]>(kReadBuffer))
    , m_thread([this] { loop(); })
{
}

TrailingDigest::~TrailingDigest()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    // Waits out the pass in progress, since loop() looks at m_stop only between passes.
    m_thread.join();
}

void TrailingDigest::advance(std::uint64_t end)
{
    {
        std::lock_guard lock(m_mutex);
        m_written = end;
    }
    m_changed.notify_all();
}

std::optional<FileDigest> TrailingDigest::finish()
{
    std::unique_lock lock(m_mutex);
    m_written = UINT64_MAX; // to the end of the file, whatever was written past what was told
    m_changed.notify_all();
    // Waiting releases the mutex, which loop() needs to report. If a read failed earlier, m_done
    // is already set and this returns at once.
    m_changed.wait(lock, [this] { return m_done; });
    if (m_failed)
        return std::nullopt;
    return m_builder.finish();
}

void TrailingDigest::loop()
{
    std::uint64_t at = 0;
    native::OffsetReader reader(m_fd);
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stop || m_written > at; });
        if (m_stop)
            return;
        // Copied so that reading and hashing run unlocked and advance() need not wait for them.
        // Targets set meanwhile merge into the next pass.
        const std::uint64_t end = m_written;
        lock.unlock();
        bool atEnd = false, failed = !reader.ok();
        while (at < end && !atEnd && !failed) {
            const std::size_t want = std::size_t(std::min<std::uint64_t>(kReadBuffer, end - at));
            const long long n = reader.read(m_buffer.get(), want, at);
            if (n < 0) {
                failed = true;
            } else if (n == 0) {
                atEnd = true;
            } else {
                m_builder.add(m_buffer.get(), std::size_t(n));
                at += std::uint64_t(n);
            }
        }
        lock.lock();
        // Tests the copied target: an empty read in a pass begun before finish() does not count as
        // the end, and another pass picks up what was written since.
        if (failed || (end == UINT64_MAX && atEnd)) {
            m_failed = failed;
            m_done = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_stop; });
            return;
        }
    }
}

std::optional<FileDigest> digestOf(NativeHandle fd, std::optional<std::uint64_t> foundSize)
{
    DigestBuilder builder;
    if (!hashFrom(fd, UINT64_MAX, builder, foundSize))
        return std::nullopt;
    return builder.finish();
}

bool matches(NativeHandle fd, const FileDigest& want)
{
    const auto size = native::regularSize(fd);
    return size && *size == want.size && regularMatches(fd, want);
}

// The first want.size + 1 bytes of `fd` hashed and compared with `want`.
bool regularMatches(NativeHandle fd, const FileDigest& want)
{
    DigestBuilder builder;
    // The extra byte exposes a longer file: with 100 expected, 101 hashed bytes are refused by
    // count. At UINT64_MAX adding one would wrap to 0 and nothing would be read.
    const std::uint64_t limit = want.size == UINT64_MAX ? want.size : want.size + 1;
    if (!hashFrom(fd, limit, builder, want.size) || builder.size() != want.size)
        return false;
    const FileDigest got = builder.finish();
    return sodium_memcmp(got.blake2b.data(), want.blake2b.data(), want.blake2b.size()) == 0;
}

} // namespace upd
