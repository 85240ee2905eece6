/*
 * Measures notice titles and texts by their GBK size and cuts them to a byte limit. Measuring and
 * cutting share one walk over the code points, which asks iconv for the size of each, so both
 * count alike. The text is cut first and has its line ends mended after.
 */
#include "NoticeText.h"

#include "AutoRelease.h"

#include <iconv.h>
#include <limits>
#include <utility>

namespace radio {
namespace {

using IconvHandle = AutoReleaseHandle<iconv_t, iconv_close>;

// Converts one character at a time, so a cut can fall between any two of them.
class GbkCounter
{
public:
    GbkCounter()
    {
        iconv_t cd = iconv_open("GBK", "UTF-32LE");
        // iconv_open reports failure as -1, not null; the handle then stays empty and every
        // character counts as one byte.
        if (cd != reinterpret_cast<iconv_t>(-1))
            m_cd.reset(cd);
    }

    int bytes(char32_t ucs)
    {
        if (ucs < 0x80 || !m_cd)
            return 1;
        char in[4] = { char(ucs & 0xFF), char((ucs >> 8) & 0xFF), char((ucs >> 16) & 0xFF), char(ucs >> 24) };
        char out[8];
        char* src = in;
        char* dst = out;
        std::size_t srcLeft = sizeof in;
        std::size_t dstLeft = sizeof out;
        const auto cd = static_cast<iconv_t>(m_cd.get());
        const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        // Puts the converter back in its initial state, so a character that failed cannot affect
        // the next.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (r == std::size_t(-1) || srcLeft != 0)
            return 1;
        return int(dst - out);
    }

private:
    IconvHandle m_cd;
};

// Walks `text` by code points (surrogate pairs stay together) until `maxBytes` would be
// exceeded; returns the UTF-16 length that fits and its GBK byte count.
std::pair<qsizetype, int> fit(const QString& text, int maxBytes)
{
    GbkCounter counter;
    int total = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        char32_t ucs = text.at(i).unicode();
        qsizetype units = 1;
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ucs = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            units = 2;
        }
        const int n = counter.bytes(ucs);
        // With 63 bytes and two-byte characters, 31 fit (62 bytes); the 32nd would make 64, so the
        // walk ends there.
        if (total + n > maxBytes)
            break;
        total += n;
        i += units;
    }
    return { i, total };
}

} // namespace

int gbkLength(const QString& text)
{
    return fit(text, std::numeric_limits<int>::max()).second;
}

QString cutToGbkBytes(const QString& text, int maxBytes)
{
    return text.left(fit(text, std::max(maxBytes, 0)).first);
}

QString loneCrToLf(const QString& text)
{
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (out.at(i) == u'\r' && (i + 1 == out.size() || out.at(i + 1) != u'\n'))
            out[i] = u'\n';
    }
    return out;
}

QString noticeTitle(const QString& title)
{
    return cutToGbkBytes(title, kNoticeTitleBytes);
}

QString noticeText(const QString& text)
{
    // The cut may split a CR LF pair; the CR left at the end then becomes LF, at the same byte
    // count.
    return loneCrToLf(cutToGbkBytes(text, kNoticeTextBytes));
}

} // namespace radio
