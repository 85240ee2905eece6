// The zstd program is a Linux one and does not run under wine: the patch is made with libzstd,
// as the program's --patch-from makes it.
#include "AutoRelease.h"
#include "ZstdPatch.h"

#include <fstream>
#include <iterator>
#include <string>
#include <zstd.h>

namespace {

std::string readAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

bool makeZstdPatch(
    const std::filesystem::path& reference, const std::filesystem::path& target, const std::filesystem::path& patch)
{
    const std::string ref = readAll(reference), next = readAll(target);
    const AutoRelease<ZSTD_CCtx, ZSTD_freeCCtx> c(ZSTD_createCCtx());
    int windowLog = 10; // the least zstd takes
    while (windowLog < 30 && (std::size_t(1) << windowLog) < ref.size() + next.size())
        ++windowLog;
    if (!c || ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, 3))
        || ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, windowLog))
        || ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1))
        || ZSTD_isError(ZSTD_CCtx_refPrefix(c.get(), ref.data(), ref.size())))
        return false;
    std::string out(ZSTD_compressBound(next.size()), '\0');
    const std::size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), next.data(), next.size());
    if (ZSTD_isError(n))
        return false;
    out.resize(n);
    std::ofstream file(patch, std::ios::binary | std::ios::trunc);
    file.write(out.data(), std::streamsize(out.size()));
    return bool(file);
}
