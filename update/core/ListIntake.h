#pragma once

#include "HttpClient.h"
#include "NativeHandle.h"
#include "SafeFile.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// What the check takes in: the list and its signature from the server, and the installed version
// record, each read no further and held no larger than the check needs.
namespace upd {

// A failed check, with what went wrong in English.
struct CheckFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// A list of tens of thousands of files takes a few megabytes; a signature a few hundred bytes.
constexpr std::size_t kMaxListBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxSignatureBytes = 16 * 1024;

// Bytes of a size known before they came: one block, never grown.
struct KnownSizeBytes
{
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return { data.get(), size }; }
};

// The bytes of a small file that may be missing (empty then, as is anything but a regular file);
// throws CheckFailure when it exists but cannot be read.
std::string readIfPresent(const std::filesystem::path& file);

// A body held in memory up to `limit`, so that an answer without end fails instead of filling it.
std::string fetchBounded(HttpClient& http, const std::string& url, std::size_t limit);

// The list as it arrives, written to a temporary file beside the list copy through a buffer of a
// fixed size, so that a list of any size is never held in a buffer that grows.
class ListCopySink : public BodySink
{
public:
    ListCopySink(NativeHandle dir, const std::string& leaf, std::string what);
    bool write(const char* data, std::size_t size) override;
    std::string error() const override { return m_error; }

    // The bytes taken, read back in one go, once they are the list copy `leaf`. The copy is a
    // scratch file no later run reads, so it is not flushed to disk first.
    KnownSizeBytes finish(const std::string& leaf);

private:
    static constexpr std::size_t kBuffer = 256 * 1024;

    bool flush();
    bool writeOut(const char* data, std::size_t size);

    std::string m_what;
    safefile::TempFile m_temp; // removed unless it became the copy
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_used = 0;
    std::size_t m_taken = 0;
    std::string m_error;
};

// Tells whether an answer is `bytes` again, without holding it.
class SameBody : public BodySink
{
public:
    SameBody(std::string_view bytes, std::string what)
        : m_bytes(bytes)
        , m_what(std::move(what))
    {
    }
    bool write(const char* data, std::size_t size) override;
    std::string error() const override;
    bool same() const { return m_same && m_taken == m_bytes.size(); }

private:
    std::string_view m_bytes;
    std::string m_what;
    std::size_t m_taken = 0;
    bool m_same = true;
};

// The installed version record, read from its start only as far as it is asked for: its stamp is
// near the start, and the whole of it is wanted only to check its signature.
class InstalledRecord
{
public:
    // A missing record, or anything but a regular file, reads as empty.
    explicit InstalledRecord(const std::filesystem::path& file);

    std::string_view text() const { return { m_bytes.get(), m_size }; }
    // Brings in the first `n` bytes (all, when there are fewer).
    void load(std::size_t n);
    std::string_view whole()
    {
        load(m_size);
        return text();
    }

private:
    std::filesystem::path m_file;
    UniqueFd m_fd;
    std::unique_ptr<char[]> m_bytes;
    std::size_t m_size = 0, m_loaded = 0;
};

} // namespace upd
