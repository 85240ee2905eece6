#include "FileSink.h"

#include "NativeFile.h"
#include "Partials.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace upd {
namespace {

// Few large writes: curl hands over at most its receive buffer at a time. A file of known size
// needs no more than its size; a sink has one for each file, so it is neither zeroed nor taken
// before the first bytes come.
constexpr std::size_t kFileBuffer = 1024 * 1024;

} // namespace

FileSink::FileSink(NativeHandle dirFd, std::string leaf, const FileDigest* expected, const std::string* partial)
    : m_leaf(std::move(leaf))
    , m_expected(expected ? std::optional<FileDigest>(*expected) : std::nullopt)
    , m_maxSize(expected ? expected->size : UINT64_MAX)
    , m_capacity(static_cast<std::size_t>(std::min<std::uint64_t>(kFileBuffer, m_maxSize)))
{
    if (partial && m_temp.adopt(dirFd, *partial)) {
        const auto held = safefile::regularSize(m_temp.fd());
        if (held && *held <= m_maxSize && safefile::seekTo(m_temp.fd(), *held))
            m_resumedAt = m_taken = m_written = *held;
    }
    if (m_resumedAt == 0) {
        m_temp.discard(); // an empty or over-long partial file is worth nothing
        m_temp.create(dirFd, m_leaf, 0666);
    }
    native::keepModeOf(dirFd, m_leaf, m_temp.fd()); // the replacement keeps the old copy's permissions
    if (m_expected && m_expected->size >= kTrailingFrom) {
        m_trailing = std::make_unique<TrailingDigest>(m_temp.fd());
        m_trailing->advance(m_written);
    } else if (m_expected && m_resumedAt == 0) {
        m_writtenDigest.emplace();
    }
}

bool FileSink::restartAt(std::uint64_t at)
{
    m_started = true;
    if (at == m_resumedAt)
        return true;
    if (at != 0) {
        m_error = "the answer goes on from byte " + std::to_string(at) + ", not " + std::to_string(m_resumedAt);
        return false;
    }
    // The whole body after all: the bytes held go.
    m_trailing.reset();
    if (!safefile::truncateTo(m_temp.fd(), 0) || !safefile::seekTo(m_temp.fd(), 0)) {
        m_error = "cannot write " + m_temp.name() + ": " + std::strerror(errno);
        return false;
    }
    m_resumedAt = m_taken = m_written = 0;
    if (m_expected && m_expected->size >= kTrailingFrom)
        m_trailing = std::make_unique<TrailingDigest>(m_temp.fd());
    else if (m_expected)
        m_writtenDigest.emplace();
    return true;
}

void FileSink::keepPartial()
{
    flush();
    m_trailing.reset();
    m_temp.keep();
}

FileSink::~FileSink()
{
    m_trailing.reset(); // before the file goes
}

bool FileSink::write(const char* data, std::size_t size)
{
    // A client that was not told of the bytes held sends the whole body.
    if (!m_started && !restartAt(0))
        return false;
    if (size > m_maxSize - m_taken) {
        m_tooLong = true;
        m_error = "the answer is longer than the " + std::to_string(m_maxSize) + " bytes listed";
        return false;
    }
    m_taken += size;
    if (m_used + size > m_capacity && !flush())
        return false;
    if (size >= m_capacity)
        return writeOut(data, size);
    if (!m_buffer)
        m_buffer = std::make_unique_for_overwrite<char[]>(m_capacity);
    std::memcpy(m_buffer.get() + m_used, data, size);
    m_used += size;
    return true;
}

bool FileSink::flush()
{
    const bool ok = m_used == 0 || writeOut(m_buffer.get(), m_used);
    m_used = 0;
    return ok;
}

bool FileSink::writeOut(const char* data, std::size_t size)
{
    if (!safefile::writeAll(m_temp.fd(), data, size)) {
        m_error = "cannot write " + m_temp.name() + ": " + native::lastErrorText();
        m_writtenDigest.reset(); // what the file holds now is not known
        return false;
    }
    if (m_writtenDigest)
        m_writtenDigest->add(data, size);
    m_written += size;
    if (m_trailing)
        m_trailing->advance(m_written);
    return true;
}

void FileSink::commit()
{
    verify();
    try {
        m_temp.close();
        m_temp.renameOver(m_leaf);
    } catch (...) {
        m_temp.discard();
        throw;
    }
}

void FileSink::verify()
{
    try {
        if (!flush())
            throw FileError(FileFault::CannotWrite, m_error);
        if (m_expected) {
            // What was written tells a short answer; a large file's size is asked of the file,
            // whose own bytes its hash read.
            const auto size = m_trailing ? native::regularSize(m_temp.fd()) : std::optional(m_written);
            if (!size || *size != m_expected->size)
                throw FileError(FileFault::SizeMismatch,
                    std::to_string(m_taken) + " bytes fetched, the list names " + std::to_string(m_expected->size));
            // The hash taken as the bytes went by, else one read back from the file now.
            std::optional<FileDigest> got;
            if (m_trailing) {
                got = m_trailing->finish();
                m_trailing.reset();
                if (!got)
                    throw FileError(FileFault::CannotRead, "cannot read back " + m_temp.name());
            } else if (m_writtenDigest) {
                got = m_writtenDigest->finish();
                m_writtenDigest.reset();
            }
            bool same;
            if (got)
                same = got->size == m_expected->size
                    && sodium_memcmp(got->blake2b.data(), m_expected->blake2b.data(), got->blake2b.size()) == 0;
            else
                same = regularMatches(m_temp.fd(), *m_expected);
            if (!same)
                throw FileError(FileFault::HashMismatch, "the bytes fetched do not match the list's hash");
        }
    } catch (...) {
        m_trailing.reset();
        m_temp.discard();
        throw;
    }
}

void fetchVerified(HttpClient& http, const ProgramTree& tree, const std::string& url, const std::string& relPath,
    const FileDigest& want, Partials* partials, ProgramTree::Folders* folders)
{
    ProgramTree::Folders own;
    const ProgramTree::KeptPlace place = tree.place(ProgramTree::Base::Update, relPath, true, folders ? *folders : own);
    const bool resumable = partials && want.size >= Partials::kFrom;
    const Partials::Entry* held = resumable ? partials->find(relPath, want) : nullptr;
    const std::string heldLeaf = held ? held->leaf : std::string();
    // A resumed transfer the server does not go on with, or whose result does not match, is
    // fetched again from zero.
    for (bool resuming = !heldLeaf.empty();; resuming = false) {
        FileSink sink(place.dir, place.leaf, &want, resuming ? &heldLeaf : nullptr);
        if (resumable && sink.tempName() != heldLeaf) {
            partials->set({ relPath, sink.tempName(), want });
            partials->save(tree);
        }
        const bool resumed = sink.resumeFrom() > 0;
        try {
            http.getInto(url, sink);
            sink.commit();
        } catch (const HttpError& e) {
            const bool broken = e.kind() == HttpError::Kind::Connection || e.kind() == HttpError::Kind::Aborted;
            if (resumable && broken && !sink.tooLong() && sink.taken() > 0) {
                sink.keepPartial();
                throw;
            }
            if (resumable)
                partials->erase(relPath);
            if (sink.tooLong())
                throw FileError(FileFault::TooLong, sink.error());
            if (resumed && e.kind() == HttpError::Kind::Refused)
                continue;
            throw;
        } catch (const FileError& e) {
            if (resumable)
                partials->erase(relPath);
            if (resumed && (e.fault() == FileFault::SizeMismatch || e.fault() == FileFault::HashMismatch))
                continue;
            throw;
        }
        if (resumable)
            partials->erase(relPath);
        return;
    }
}

} // namespace upd
