#include "FileSizeLimit.h"

// Windows has no per-process limit on file sizes.
FileSizeLimit::FileSizeLimit(std::uint64_t) { }

FileSizeLimit::~FileSizeLimit() = default;

bool FileSizeLimit::supported()
{
    return false;
}
