#pragma once

#include "FileDigest.h"
#include "HttpClient.h"
#include "ProgramTree.h"
#include "SafeFile.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace upd {

// An answer's body streamed into a temporary file beside `leaf` in an open folder; it replaces
// `leaf` only through commit(), and is removed otherwise.
class FileSink : public BodySink
{
public:
    // With `expected`, takes at most its size (one byte more fails the write, so an endless body
    // stops there) and commits only a file whose own bytes match it, read back from its descriptor
    // while the body still arrives.
    FileSink(NativeHandle dirFd, std::string leaf, const FileDigest* expected = nullptr);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool write(const char* data, std::size_t size) override;
    std::string error() const override { return m_error; }
    bool tooLong() const { return m_tooLong; }

    // Flushes what is buffered, checks the file against `expected`, and renames it over `leaf`.
    // Throws FileError; the temporary file is gone then.
    void commit();

private:
    bool flush();
    bool writeOut(const char* data, std::size_t size);

    std::string m_leaf;
    std::optional<FileDigest> m_expected;
    std::uint64_t m_maxSize;
    std::uint64_t m_taken = 0, m_written = 0;
    safefile::TempFile m_temp;
    std::unique_ptr<TrailingDigest> m_trailing; // reads m_temp's descriptor, so goes before it
    std::vector<char> m_buffer;
    std::size_t m_used = 0;
    std::string m_error;
    bool m_tooLong = false;
};

// Fetches `url` into `relPath` below the update folder (making missing folders there), taking
// the file only when its bytes match `want`. Throws HttpError for the transfer, FileError for
// the file (TooLong, SizeMismatch, SymlinkedFolder, ...); a failure leaves the older copy as it was.
void fetchVerified(HttpClient& http, const ProgramTree& tree, const std::string& url, const std::string& relPath,
    const FileDigest& want);

} // namespace upd
