#pragma once

#include "NativeHandle.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sodium.h>
#include <string>
#include <string_view>
#include <thread>

namespace upd {

class IniFile;

// What a signed list says one file is: its length and its BLAKE2b-256.
struct FileDigest
{
    using Hash = std::array<unsigned char, 32>;
    std::uint64_t size = 0;
    Hash blake2b {};

    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

namespace digest {

std::string toHex(const FileDigest::Hash& hash);
// Exactly 64 lowercase hex digits.
std::optional<FileDigest::Hash> parseHex(std::string_view text);
// Decimal digits only, within 64 bits.
std::optional<std::uint64_t> parseSize(std::string_view text);

} // namespace digest

// Hashes bytes as they come, counting them.
class DigestBuilder
{
public:
    DigestBuilder();
    void add(const void* data, std::size_t size);
    std::uint64_t size() const { return m_size; }
    FileDigest finish();

private:
    crypto_generichash_state m_state;
    std::uint64_t m_size = 0;
};

// Hashes a file from its descriptor on a thread of its own while the file is still being
// written, reading behind the writer, so that the check after the last write waits for the last
// bytes only instead of the whole file.
class TrailingDigest
{
public:
    explicit TrailingDigest(NativeHandle fd); // `fd` must outlive it
    ~TrailingDigest();
    TrailingDigest(const TrailingDigest&) = delete;
    TrailingDigest& operator=(const TrailingDigest&) = delete;

    // The bytes before `end` are written.
    void advance(std::uint64_t end);
    // Size and hash of everything in the file up to its end as it is now; nullopt when a read
    // failed. Called once.
    std::optional<FileDigest> finish();

private:
    void loop();

    const NativeHandle m_fd;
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

// Worth a thread of its own from this size on.
inline constexpr std::uint64_t kTrailingFrom = 8u << 20;

// Size and hash of everything in `fd`, read at offsets from 0 through a fixed buffer (the
// descriptor's own offset is left alone). nullopt when a read fails. With `foundSize`, the size a
// regular file was found to have once open: a read that comes back short there has met its end.
std::optional<FileDigest> digestOf(NativeHandle fd, std::optional<std::uint64_t> foundSize = std::nullopt);
// True when `fd` is a regular file holding exactly the bytes `want` names. Reads at most one byte
// past the expected size, so a file that grows is refused without reading it all.
bool matches(NativeHandle fd, const FileDigest& want);
// matches() for a descriptor opened or made as a regular file: its size is not asked first, a
// read of want.size + 1 bytes that comes back one short tells it.
bool regularMatches(NativeHandle fd, const FileDigest& want);

} // namespace upd
