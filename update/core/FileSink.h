#pragma once

#include "FileDigest.h"
#include "HttpClient.h"
#include "ProgramTree.h"
#include "SafeFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace upd {

// An answer's body streamed into a temporary file beside `leaf` in an open folder; it replaces
// `leaf` only through commit(), and is removed otherwise.
class FileSink : public BodySink
{
public:
    // Takes at most `maxSize` bytes: one more fails the write, so an endless body stops there.
    FileSink(int dirFd, std::string leaf, std::uint64_t maxSize = UINT64_MAX);

    bool write(const char* data, std::size_t size) override;
    std::string error() const override { return m_error; }
    bool tooLong() const { return m_tooLong; }

    // Flushes what is buffered; with `want`, checks the file's own bytes against it (from its
    // descriptor); then renames it over `leaf`. Throws FileError; the temporary file is gone then.
    void commit(const FileDigest* want = nullptr);

private:
    bool flush();

    std::string m_leaf;
    std::uint64_t m_maxSize;
    std::uint64_t m_taken = 0;
    safefile::TempFile m_temp;
    std::vector<char> m_buffer;
    std::size_t m_used = 0;
    std::string m_error;
    int m_errno = 0;
    bool m_tooLong = false;
};

// Fetches `url` into `relPath` below the update folder (making missing folders there), taking
// the file only when its bytes match `want`. Throws HttpError for the transfer, FileError for
// the file (TooLong, SizeMismatch, SymlinkedFolder, ...); a failure leaves the older copy as it was.
void fetchVerified(HttpClient& http, const ProgramTree& tree, const std::string& url, const std::string& relPath,
    const FileDigest& want);

} // namespace upd
