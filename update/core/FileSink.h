#pragma once

#include "FileDigest.h"
#include "HttpClient.h"
#include "ProgramTree.h"
#include "SafeFile.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace upd {

// An answer's body streamed into a temporary file beside `leaf` in an open folder; it replaces
// `leaf` only through commit(), and is removed otherwise.
class FileSink : public BodySink
{
public:
    // With `expected`, takes at most its size (one byte more fails the write, so an endless body
    // stops there) and commits only a file whose bytes match it: a large file is read back from
    // its descriptor while the body still arrives; a small one written from offset 0 in this sink
    // is hashed as its bytes are written, the bytes the file holds.
    // With `partial`, the temporary file an earlier transfer kept beside `leaf` is taken up when
    // it is still there and no longer than `expected`: the sink resumes after its bytes.
    FileSink(NativeHandle dirFd, std::string leaf, const FileDigest* expected = nullptr,
        const std::string* partial = nullptr);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool write(const char* data, std::size_t size) override;
    std::string error() const override { return m_error; }
    std::uint64_t resumeFrom() const override { return m_resumedAt; }
    bool restartAt(std::uint64_t at) override;
    bool tooLong() const { return m_tooLong; }
    const std::string& tempName() const { return m_temp.name(); }
    std::uint64_t taken() const { return m_taken; }
    // Leaves what has come so far in the temporary file for a later transfer to go on with.
    void keepPartial();

    // Flushes what is buffered, checks the file against `expected`, and renames it over `leaf`.
    // Throws FileError; the temporary file is gone then.
    void commit();

    // Flushes what is buffered and checks the file against `expected`, leaving it a temporary
    // file whose descriptor is fd(). Throws FileError; the temporary file is gone then.
    void verify();
    NativeHandle fd() const { return m_temp.fd(); }

private:
    bool flush();
    void fail();
    bool writeOut(const char* data, std::size_t size);

    std::string m_leaf;
    std::optional<FileDigest> m_expected;
    std::uint64_t m_maxSize;
    std::uint64_t m_taken = 0, m_written = 0;
    std::uint64_t m_resumedAt = 0; // bytes taken up from the partial file
    bool m_started = false; // where the body starts is settled
    safefile::TempFile m_temp;
    std::unique_ptr<TrailingDigest> m_trailing; // reads m_temp's descriptor, so goes before it
    std::optional<DigestBuilder> m_writtenDigest; // every byte in the file, as written; else read back
    std::size_t m_capacity;
    std::unique_ptr<char[]> m_buffer; // m_capacity bytes, once a write needs them
    std::size_t m_used = 0;
    std::string m_error;
    bool m_tooLong = false;
};

// Fetches `url` into `relPath` below the update folder (making missing folders there), taking
// the file only when its bytes match `want`. Throws HttpError for the transfer, FileError for
// the file (TooLong, SizeMismatch, SymlinkedFolder, ...); a failure leaves the older copy as it was.
// With `partials`, a large file goes on from the partial file an earlier run kept for the same
// name, size and hash, and one broken off is kept there for the next run; an answer that does not
// go on from it, or a result that does not match, is fetched again whole. With `folders`, the
// folder is taken from there and stays open in it for the next files.
class Partials;
void fetchVerified(HttpClient& http, const ProgramTree& tree, const std::string& url, const std::string& relPath,
    const FileDigest& want, Partials* partials = nullptr, ProgramTree::Folders* folders = nullptr);

} // namespace upd
