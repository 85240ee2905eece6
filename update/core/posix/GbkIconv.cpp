/*
 * Converts strings between GBK and UTF-8 through iconv. The four public functions differ in
 * direction and in how they treat bad input: the strict pair gives nullopt, the lossy pair puts in
 * a replacement and goes on. They all run through convert(), which opens its own descriptor for
 * each call, so no conversion state is shared.
 */
#include "AutoRelease.h"
#include "Gbk.h"

#include <cerrno>
#include <iconv.h>

namespace upd::gbk {
namespace {

using IconvHandle = AutoReleaseHandle<iconv_t, iconv_close>;

IconvHandle open(const char* to, const char* from)
{
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure as -1 cast to a pointer, not as null, so it becomes the empty
    // handle convert() tests for.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return nullptr;
    return IconvHandle(cd);
}

// Converts all of `in`; with `lossy`, an invalid sequence becomes `replacement` and one character
// is skipped (one byte of GBK; a UTF-8 character with its continuation bytes).
std::optional<std::string> convert(
    const char* to, const char* from, std::string_view in, bool lossy, std::string_view replacement)
{
    IconvHandle cd = open(to, from);
    if (!cd)
        return std::nullopt;
    std::string out;
    out.reserve(in.size() * 2);
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char buf[4096];
    const bool utf8Source = std::string_view(from) == "UTF-8";
    while (srcLeft > 0) {
        char* dst = buf;
        std::size_t dstLeft = sizeof buf;
        const std::size_t r = iconv(static_cast<iconv_t>(cd.get()), &src, &srcLeft, &dst, &dstLeft);
        out.append(buf, std::size_t(dst - buf));
        if (r == std::size_t(-1)) {
            // E2BIG means only that buf is full: src and srcLeft already stand past the converted
            // input, so the next round carries on from there.
            if (errno == E2BIG)
                continue;
            if (!lossy)
                return std::nullopt; // EILSEQ or EINVAL (truncated sequence)
            out.append(replacement);
            // With UTF-8 bytes E4 BD 41, E4 and BD are skipped together for one replacement, and
            // 41 is converted next.
            do {
                ++src;
                --srcLeft;
            } while (utf8Source && srcLeft > 0 && (static_cast<unsigned char>(*src) & 0xC0) == 0x80);
            iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

} // namespace

std::optional<std::string> toUtf8(std::string_view gbk)
{
    return convert("UTF-8", "GBK", gbk, false, {});
}

std::string toUtf8Lossy(std::string_view gbk)
{
    return convert("UTF-8", "GBK", gbk, true, "\xEF\xBF\xBD").value_or(std::string {});
}

std::optional<std::string> fromUtf8(std::string_view utf8)
{
    return convert("GBK", "UTF-8", utf8, false, {});
}

std::string fromUtf8Lossy(std::string_view utf8)
{
    return convert("GBK", "UTF-8", utf8, true, "?").value_or(std::string {});
}

} // namespace upd::gbk
