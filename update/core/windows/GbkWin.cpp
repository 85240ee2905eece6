// GBK through the system's code page 936. It differs from glibc's GBK table in the private-use
// area and in 0x80 (the euro sign in CP936); names a release uses are ordinary hanzi.
#include "Gbk.h"

#include <windows.h>

namespace upd::gbk {
namespace {

constexpr UINT kGbk = 936;

std::optional<std::wstring> toWide(UINT cp, std::string_view in)
{
    if (in.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, in.data(), int(in.size()), nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, in.data(), int(in.size()), out.data(), n);
    return out;
}

// nullopt when a character has no form in `cp`.
std::optional<std::string> fromWide(UINT cp, std::wstring_view in)
{
    if (in.empty())
        return std::string();
    BOOL usedDefault = FALSE;
    BOOL* used = cp == CP_UTF8 ? nullptr : &usedDefault;
    const DWORD flags = cp == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    const int n = WideCharToMultiByte(cp, flags, in.data(), int(in.size()), nullptr, 0, nullptr, used);
    if (n <= 0 || usedDefault)
        return std::nullopt;
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(cp, flags, in.data(), int(in.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::optional<std::string> convert(UINT from, UINT to, std::string_view in)
{
    const auto w = toWide(from, in);
    if (!w)
        return std::nullopt;
    return fromWide(to, *w);
}

// Bytes of the UTF-8 sequence a lead byte starts (1 for a stray byte).
std::size_t utf8Width(unsigned char c)
{
    return c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
}

} // namespace

std::optional<std::string> toUtf8(std::string_view gbk)
{
    return convert(kGbk, CP_UTF8, gbk);
}

std::string toUtf8Lossy(std::string_view gbk)
{
    // One character at a time; an invalid one becomes U+FFFD and one byte is skipped.
    std::string out;
    for (std::size_t i = 0; i < gbk.size();) {
        const std::size_t width = charWidth(gbk, i);
        if (const auto c = convert(kGbk, CP_UTF8, gbk.substr(i, width))) {
            out += *c;
            i += width;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::optional<std::string> fromUtf8(std::string_view utf8)
{
    return convert(CP_UTF8, kGbk, utf8);
}

std::string fromUtf8Lossy(std::string_view utf8)
{
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t width = std::min(utf8Width(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
        const auto w = toWide(CP_UTF8, utf8.substr(i, width));
        if (!w) {
            out += '?';
            // a byte that is not UTF-8, with the continuation bytes after it
            do
                ++i;
            while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80);
            continue;
        }
        out += fromWide(kGbk, *w).value_or("?");
        i += width;
    }
    return out;
}

} // namespace upd::gbk
