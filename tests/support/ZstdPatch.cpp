/*
 * Has the zstd program write the patch, replacing an existing file because of -f, and reports
 * whether it returned 0.
 */
#include "ZstdPatch.h"

#include "support/RunProgram.h"

bool makeZstdPatch(
    const std::filesystem::path& reference, const std::filesystem::path& target, const std::filesystem::path& patch)
{
    return testrun::run(
               { "zstd", "-q", "-f", "--patch-from=" + reference.string(), target.string(), "-o", patch.string() })
        == 0;
}
