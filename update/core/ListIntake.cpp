/*
 * Takes in the check's input under size caps and turns local file trouble into CheckFailure.
 * Downloads arrive through BodySink classes whose write() returns false to refuse a chunk and
 * whose error() then gives the reason. ListCopySink needs its calls in order: construction, the
 * writes, then one finish(), which flushes, reads the bytes back and renames the temporary file.
 * InstalledRecord instead fixes its size on opening and reads forward on demand.
 */
#include "ListIntake.h"

#include "FileSink.h"
#include "IniFile.h"
#include "NativeFile.h"
#include "PathText.h"
#include "WholeFile.h"

#include <algorithm>

namespace upd {
namespace {

class BoundedBody : public BodySink
{
public:
    BoundedBody(std::size_t limit, std::string what)
        : m_limit(limit)
        , m_what(std::move(what))
    {
    }
    bool write(const char* data, std::size_t size) override
    {
        // The body never exceeds the limit, so this subtraction cannot wrap, while a sum of the
        // two sizes could. With a limit of 16384 and 16000 bytes held, 384 more fit and 385 are
        // refused whole.
        if (size > m_limit - m_body.size())
            return false;
        m_body.append(data, size);
        return true;
    }
    std::string error() const override { return m_what + " is longer than " + std::to_string(m_limit) + " bytes"; }
    std::string take() { return std::move(m_body); }

private:
    std::size_t m_limit;
    std::string m_what;
    std::string m_body;
};

} // namespace

std::string readIfPresent(const std::filesystem::path& file)
{
    std::error_code ec;
    // With `ec` a failed lookup does not throw; it counts as no regular file and gives an empty
    // string.
    if (!std::filesystem::is_regular_file(file, ec))
        return {};
    const auto bytes = readWholeFile(file);
    if (!bytes)
        throw CheckFailure("cannot read " + textOf(file));
    return *bytes;
}

std::string fetchBounded(HttpClient& http, const std::string& url, std::size_t limit)
{
    BoundedBody body(limit, url);
    http.getInto(url, body);
    return body.take();
}

ListCopySink::ListCopySink(NativeHandle dir, const std::string& leaf, std::string what)
    : m_what(std::move(what))
    , m_buffer(std::make_unique<char[]>(kBuffer))
{
    m_temp.create(dir, leaf, 0644);
    native::keepModeOf(dir, leaf, m_temp.fd());
}

bool ListCopySink::write(const char* data, std::size_t size)
{
    if (size > kMaxListBytes - m_taken) {
        m_error = m_what + " is longer than " + std::to_string(kMaxListBytes) + " bytes";
        return false;
    }
    m_taken += size;
    // Emptying the buffer first keeps the bytes in order, also for a large chunk that bypasses it
    // below. With 200000 bytes held and 100000 arriving, 300000 is over 262144, so the 200000 go
    // out and the new chunk starts the buffer.
    if (m_used + size > kBuffer && !flush())
        return false;
    if (size >= kBuffer)
        return writeOut(data, size);
    std::copy_n(data, size, m_buffer.get() + m_used);
    m_used += size;
    return true;
}

KnownSizeBytes ListCopySink::finish(const std::string& leaf)
{
    if (!flush())
        throw CheckFailure(m_error);
    // After the flush the file holds exactly m_taken bytes, so the block can be left
    // uninitialised: the loop fills all of it or throws.
    KnownSizeBytes bytes { std::make_unique_for_overwrite<char[]>(m_taken), m_taken };
    if (!safefile::seekTo(m_temp.fd(), 0))
        throw CheckFailure("cannot read back the list copy: " + native::lastErrorText());
    for (std::size_t at = 0; at < m_taken;) {
        const long long n = native::readSome(m_temp.fd(), bytes.data.get() + at, m_taken - at);
        // Zero is a failure too: the file ended before the bytes counted in.
        if (n <= 0)
            throw CheckFailure("cannot read back the list copy: " + native::lastErrorText());
        at += std::size_t(n);
    }
    try {
        m_temp.close();
        m_temp.renameOver(leaf);
    } catch (const FileError& e) {
        throw CheckFailure(std::string("cannot save the list copy: ") + e.what());
    }
    return bytes;
}

bool ListCopySink::flush()
{
    const bool ok = writeOut(m_buffer.get(), m_used);
    m_used = 0;
    return ok;
}

bool ListCopySink::writeOut(const char* data, std::size_t size)
{
    if (safefile::writeAll(m_temp.fd(), data, size))
        return true;
    m_error = "cannot save the list copy: " + native::lastErrorText();
    return false;
}

bool SameBody::write(const char* data, std::size_t size)
{
    if (size > kMaxListBytes - m_taken)
        return false;
    // Once false, m_same stays false, which also keeps substr() from starting past the end. With
    // 10 expected bytes and 8 taken, a chunk of 4 exceeds the 2 left and settles it.
    m_same = m_same && size <= m_bytes.size() - std::min(m_taken, m_bytes.size())
        && m_bytes.substr(m_taken, size) == std::string_view(data, size);
    m_taken += size;
    return true;
}

std::string SameBody::error() const
{
    return m_what + " is longer than " + std::to_string(kMaxListBytes) + " bytes";
}

InstalledRecord::InstalledRecord(const std::filesystem::path& file)
    : m_file(file)
{
    native::PathFile f = native::openForReading(file);
    if (f.status == native::Opened::Ok) {
        const auto size = native::regularSize(f.fd.get());
        if (!size)
            return;
        if (*size > IniFile::kMaxFileBytes)
            throw CheckFailure(textOf(file) + " is too large");
        m_fd = std::move(f.fd);
        m_size = std::size_t(*size);
        // Unset until load() fills it from the front, so only the first m_loaded bytes of text()
        // mean anything.
        m_bytes = std::make_unique_for_overwrite<char[]>(m_size);
    } else if (f.status == native::Opened::Failed) {
        throw CheckFailure("cannot read " + textOf(file) + ": " + f.error);
    }
}

void InstalledRecord::load(std::size_t n)
{
    // Asking again for a part already loaded reads nothing.
    n = std::min(n, m_size);
    while (m_loaded < n) {
        const long long got = native::readSome(m_fd.get(), m_bytes.get() + m_loaded, n - m_loaded);
        if (got <= 0)
            throw CheckFailure("cannot read " + textOf(m_file) + (got == 0 ? ": it became shorter" : ""));
        m_loaded += std::size_t(got);
    }
}

} // namespace upd
