#include "Deltas.h"

#include "AutoRelease.h"
#include "Errors.h"
#include "Patch.h"
#include "SafeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <zstd.h>

namespace fs = std::filesystem;

namespace publish {
namespace {

struct Opened
{
    upd::UniqueFd fd;
    std::uint64_t size = 0;
};

Opened openFile(const fs::path& file)
{
    Opened o { upd::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) };
    struct stat st
    {
    };
    if (!o.fd || ::fstat(o.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Failure("cannot read \"" + file.string() + "\": " + std::strerror(errno));
    o.size = std::uint64_t(st.st_size);
    return o;
}

void check(std::size_t rc)
{
    if (ZSTD_isError(rc))
        throw Failure(std::string("cannot make a patch: ") + ZSTD_getErrorName(rc));
}

int highBit(std::uint64_t v)
{
    int bit = 0;
    while (v >>= 1)
        ++bit;
    return bit;
}

} // namespace

std::optional<std::string> makePatch(const fs::path& base, const fs::path& target)
{
    const Opened from = openFile(base), to = openFile(target);
    // Past the window the target's far end no longer reaches the base's start: fewer matches, still valid.
    if (from.size == 0 || to.size == 0 || from.size > upd::patch::kWindow || to.size > upd::patch::kWindow)
        return std::nullopt;
    const upd::safefile::Mapping reference(from.fd.get(), std::size_t(from.size), false);
    const upd::safefile::Mapping source(to.fd.get(), std::size_t(to.size), false);

    const AutoRelease<ZSTD_CCtx, ZSTD_freeCCtx> cctx(ZSTD_createCCtx());
    if (!cctx)
        throw Failure("cannot make a patch: out of memory");
    // The window reaches back over the whole base from the end of the target; past a few
    // megabytes the strongest levels take long for little.
    const int windowLog = std::max(10, std::min(upd::patch::kWindowLog, highBit(from.size + to.size) + 1));
    check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, to.size < (64u << 20) ? 19 : 9));
    check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, windowLog));
    check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1));
    check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0));
    check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1));
    check(ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), reference.size()));

    // Left uninitialised: only the pages the patch fills are ever touched.
    const std::size_t bound = ZSTD_compressBound(source.size());
    const std::unique_ptr<char[]> out(new char[bound]);
    const std::size_t n = ZSTD_compress2(cctx.get(), out.get(), bound, source.data(), source.size());
    check(n);
    return std::string(out.get(), n);
}

} // namespace publish
