#include "FileSink.h"

#include "NativeFile.h"
#include "PathText.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace upd {
namespace {

// Few large writes: curl hands over at most its receive buffer at a time.
constexpr std::size_t kFileBuffer = 1024 * 1024;

} // namespace

FileSink::FileSink(NativeHandle dirFd, std::string leaf, const FileDigest* expected)
    : m_leaf(std::move(leaf))
    , m_expected(expected ? std::optional<FileDigest>(*expected) : std::nullopt)
    , m_maxSize(expected ? expected->size : UINT64_MAX)
    , m_buffer(kFileBuffer)
{
    m_temp.create(dirFd, m_leaf, 0666);
    native::keepModeOf(dirFd, m_leaf, m_temp.fd()); // the replacement keeps the old copy's permissions
    if (m_expected && m_expected->size >= kTrailingFrom)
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
        m_error = "cannot write " + m_temp.name() + ": " + native::lastErrorText();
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
            const auto size = native::regularSize(m_temp.fd());
            if (!size || *size != m_expected->size)
                throw FileError(FileFault::SizeMismatch,
                    std::to_string(m_taken) + " bytes fetched, the list names " + std::to_string(m_expected->size));
            bool same;
            if (m_trailing) {
                const auto got = m_trailing->finish();
                m_trailing.reset();
                if (!got)
                    throw FileError(FileFault::CannotRead, "cannot read back " + m_temp.name());
                same = got->size == m_expected->size
                    && sodium_memcmp(got->blake2b.data(), m_expected->blake2b.data(), got->blake2b.size()) == 0;
            } else {
                same = matches(m_temp.fd(), *m_expected);
            }
            if (!same)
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
    std::string why;
    const UniqueFd dir = native::openFolderPath(folder, &why);
    if (!dir)
        throw HttpError("cannot open the folder of " + textOf(target) + ": " + why, HttpError::Kind::Write);
    try {
        FileSink sink(dir.get(), textOf(target.filename()));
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
