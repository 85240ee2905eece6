#pragma once

#include <cstdint>

// Lowers the process's file-size limit for as long as it lives, so that writes past it fail
// (EFBIG: the signal is ignored meanwhile). Where the system has no such limit, supported() is
// false and nothing changes.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    static bool supported();

private:
    std::uint64_t m_old[2] {};
    void (*m_oldHandler)(int) = nullptr;
};
