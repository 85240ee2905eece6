/*
 * Rebuilds a file from an earlier one and a zstd patch. applyFiles() checks the sizes, reserves
 * room, maps the three files and gives their bytes to apply(), which decodes straight into the
 * output mapping. During the decoding apply() calls back after each further 8 MiB or more of
 * output, and applyFiles() uses that to hash the new bytes and then let pages go. A failure is
 * false with a reason in apply() and a FileError in applyFiles(). The digest is returned without
 * being compared, so the caller has to check it.
 */
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_d_stableOutBuffer: the output is written in place, no window copy
#include "Patch.h"

#include "AutoRelease.h"
#include "FileDigest.h"
#include "SafeFile.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <zstd.h>

namespace upd::patch {
namespace {

using DCtx = AutoRelease<ZSTD_DCtx, ZSTD_freeDCtx>;

// Input is handed over in small steps: a patch of a file barely changed makes megabytes from a
// few bytes, and progress (with the hand-back of pages) is heard only between steps.
constexpr std::size_t kInputStep = 4096;
// How much output between two hand-backs of pages.
constexpr std::size_t kReleaseEvery = 8u << 20;

// The result is false in every case, so that a check can fail and give its reason in one return
// statement; a null `why` drops the text.
bool failed(std::string* why, const std::string& text)
{
    if (why)
        *why = text;
    return false;
}

std::uint64_t sizeOf(NativeHandle fd)
{
    const auto size = safefile::regularSize(fd);
    if (!size)
        throw FileError(FileFault::CannotRead, std::string("cannot read a patch's file: ") + std::strerror(errno));
    return *size;
}

} // namespace

bool apply(std::span<const unsigned char> reference, std::span<const unsigned char> patch, std::span<unsigned char> out,
    std::string* why, const std::function<void(std::size_t)>& progress)
{
    // Exactly 2 GiB still passes.
    if (reference.size() > kWindow || out.size() > kWindow)
        return failed(why, "beyond the patch window");
    const DCtx dctx(ZSTD_createDCtx());
    if (!dctx)
        return failed(why, "out of memory");
    const auto check = [&](std::size_t rc) { return !ZSTD_isError(rc) || failed(why, ZSTD_getErrorName(rc)); };
    // The decoder refuses windows this large unless its limit is raised. The prefix is referenced,
    // not copied, so `reference` must stay readable until the decoding ends, and it holds for a
    // single frame.
    if (!check(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLog))
        || !check(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1))
        || (!reference.empty() && !check(ZSTD_DCtx_refPrefix(dctx.get(), reference.data(), reference.size()))))
        return false;

    // One buffer description serves the whole decoding: with a stable output buffer zstd expects
    // the same memory in each call, with only the position moved on.
    ZSTD_outBuffer output { out.data(), out.size(), 0 };
    // `fed` counts the patch bytes the decoder has consumed, `reported` the output position last
    // told to `progress`.
    std::size_t fed = 0, reported = 0;
    for (;;) {
        const std::size_t step = std::min(kInputStep, patch.size() - fed);
        ZSTD_inBuffer input { patch.data() + fed, step, 0 };
        std::size_t rc;
        // Ends when the frame is complete (rc is 0), this step's input is used up or the output is
        // full. Input left over is not lost, as `fed` moves on only by what was consumed.
        do {
            rc = ZSTD_decompressStream(dctx.get(), &output, &input);
            if (!check(rc))
                return false;
        } while (rc != 0 && input.pos < input.size && output.pos < output.size);
        fed += input.pos;
        // Checked between steps only, so the distance may be greater than 8 MiB: if one step ends
        // at 9 MiB, that is reported, and the next report comes at 17 MiB or later. What follows
        // the last report is not announced.
        if (progress && output.pos - reported >= kReleaseEvery) {
            reported = output.pos;
            progress(output.pos);
        }
        if (rc == 0) {
            if (fed != patch.size())
                return failed(why, "bytes after the patch's frame");
            if (output.pos != out.size())
                return failed(
                    why, "the patch makes " + std::to_string(output.pos) + " bytes, not " + std::to_string(out.size()));
            return true;
        }
        if (output.pos == output.size && input.pos < input.size)
            return failed(why, "the patch makes more than " + std::to_string(out.size()) + " bytes");
        if (fed == patch.size() && input.pos == input.size) {
            // Everything given: one more call drains what the decoder holds.
            ZSTD_inBuffer none { nullptr, 0, 0 };
            rc = ZSTD_decompressStream(dctx.get(), &output, &none);
            if (!check(rc))
                return false;
            // With no input left, anything but 0 means that the frame still expects bytes.
            if (rc != 0)
                return failed(why, "the patch is cut short");
            if (output.pos != out.size())
                return failed(
                    why, "the patch makes " + std::to_string(output.pos) + " bytes, not " + std::to_string(out.size()));
            return true;
        }
    }
}

FileDigest applyFiles(NativeHandle referenceFd, NativeHandle patchFd, NativeHandle outFd, std::uint64_t size,
    const std::function<void()>& progress)
{
    const std::uint64_t referenceSize = sizeOf(referenceFd), patchSize = sizeOf(patchFd);
    // Refused before any room is taken or anything is mapped. An empty reference, which apply()
    // would accept, is turned down here.
    if (size == 0 || referenceSize == 0 || patchSize == 0 || size > kWindow || referenceSize > kWindow)
        throw FileError(FileFault::SizeMismatch, "no patch applies here");
    // A store into mapped memory has no error to return, so lack of room has to be found before
    // the decoding starts.
    if (const int err = safefile::reserve(outFd, size); err != 0)
        throw FileError(FileFault::CannotWrite, std::string("no room for the patched file: ") + std::strerror(err));
    const safefile::Mapping reference(referenceFd, std::size_t(referenceSize), false);
    const safefile::Mapping input(patchFd, std::size_t(patchSize), false);
    const safefile::Mapping out(outFd, std::size_t(size), true);
    input.readInOrder();
    std::string why;
    // Hashed as it is made, before its pages go: the result is checked without reading it again.
    DigestBuilder digest;
    std::size_t hashed = 0;
    const bool ok = apply({ reference.data(), reference.size() }, { input.data(), input.size() },
        { out.data(), out.size() }, &why, [&](std::size_t written) {
            // `written` is a total, not a step: with `hashed` at 9 MiB and `written` at 17 MiB,
            // the 8 MiB between them are added.
            digest.add(out.data() + hashed, written - hashed);
            hashed = written;
            // Written pages are the file's now, and the reference is read back as matches need it.
            out.release(written);
            reference.release(reference.size());
            input.release(input.size());
            if (progress)
                progress();
        });
    if (!ok)
        throw FileError(FileFault::HashMismatch, "the patch does not apply: " + why);
    // The tail since the last callback. For an output below 8 MiB no callback came, so this hashes
    // the whole of it.
    digest.add(out.data() + hashed, out.size() - hashed);
    return digest.finish();
}

} // namespace upd::patch
