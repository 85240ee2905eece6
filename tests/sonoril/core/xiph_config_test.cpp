// The repair of packed Vorbis/Theora configurations in an SDP: the one length that some
// servers write wrongly is mended, and everything else is left exactly as it came.
#include "AutoRelease.h"
#include "XiphConfig.h"

#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

// Readable gtest failure messages.
void PrintTo(const QByteArray& b, std::ostream* os)
{
    *os << '"' << b.toStdString() << '"';
}

using radio::repairedPackedConfiguration;
using radio::repairXiphConfigurations;

namespace {

// A packed configuration: the header count, then one header's 24-bit ident and 16-bit
// length, then `body` bytes.
QByteArray packed(quint32 count, quint16 length, int body)
{
    // The head takes 4 + 3 + 2 = 9 bytes, high byte first. packed(1, 39, 30) gives 00000001 c0ffee
    // 0027 and thirty times 'x': 39 bytes in all, so the length field holds the size of the whole
    // configuration.
    QByteArray c;
    for (int shift : { 24, 16, 8, 0 })
        c += char(count >> shift & 0xff);
    c += QByteArray::fromHex("c0ffee");
    c += char(length >> 8);
    c += char(length & 0xff);
    c += QByteArray(body, 'x');
    return c;
}

TEST(XiphConfig, PackedConfigurationLength)
{
    struct Case
    {
        const char* what;
        QByteArray in;
        QByteArray out;
    };
    // A length is mended when a single header claims more than the bytes that follow the head: 39
    // with 30 present becomes 30. A claim that is too short stays, as does one with nothing behind
    // it. A body of 0x10000 bytes stays too, since 16 bits end at 0xffff. The four-byte input
    // passes its size because a plain C string would end at its first zero byte.
    const Case cases[] = {
        { "right length", packed(1, 30, 30), packed(1, 30, 30) },
        { "whole size as length", packed(1, 39, 30), packed(1, 30, 30) },
        { "shorter than what follows", packed(1, 10, 30), packed(1, 10, 30) },
        { "two headers", packed(2, 39, 30), packed(2, 39, 30) },
        { "no header", packed(0, 39, 30), packed(0, 39, 30) },
        { "nothing after the head", packed(1, 5, 0), packed(1, 5, 0) },
        { "too short for a head", QByteArray("\0\0\0\1", 4), QByteArray("\0\0\0\1", 4) },
        { "empty", QByteArray(), QByteArray() },
        { "too long for the field", packed(1, 0xffff, 0x10000), packed(1, 0xffff, 0x10000) },
        { "longest that fits", packed(1, 0xffff, 0xfffe), packed(1, 0xfffe, 0xfffe) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray repaired = repairedPackedConfiguration(c.in);
        // Compared inside EXPECT_TRUE so that a failure prints the nine bytes of the head and not
        // a body of up to 65536.
        EXPECT_TRUE(repaired == c.out) << "head " << repaired.left(9).toHex().toStdString();
    }
}

using SdpMessage = AutoRelease<GstSDPMessage, gst_sdp_message_free>;

// The returned wrapper owns the message and frees it. The result of parsing is not passed on; the
// caller checks the number of media before it touches one.
SdpMessage parse(const QByteArray& text)
{
    GstSDPMessage* m = nullptr;
    gst_sdp_message_new(&m);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.constData()), guint(text.size()), m);
    return SdpMessage(m);
}

// Copies the value, so the result does not depend on the message afterwards. Where the attribute
// is missing the result is empty and the comparison fails.
QByteArray fmtp(GstSDPMessage* m, guint media)
{
    return QByteArray(gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(m, media), "fmtp"));
}

TEST(XiphConfig, OnlyXiphMediaOfTheSdpAreMended)
{
    const QByteArray bad = packed(1, 39, 30).toBase64();
    const QByteArray good = packed(1, 30, 30).toBase64();
    struct Case
    {
        const char* what;
        const char* rtpmap;
        QByteArray fmtpBefore;
        QByteArray fmtpAfter;
    };
    // The codec name is matched without regard to case, and the parameter is found both before a
    // ';' and at the end of the line. What stands around it, blanks included, has to survive
    // unchanged.
    const Case cases[] = {
        { "vorbis", "96 vorbis/44100/2", "96 configuration=" + bad + ";delivery-method=inline",
            "96 configuration=" + good + ";delivery-method=inline" },
        { "theora, upper case, last parameter", "96 THEORA/90000", "96 sampling=YCbCr-4:2:0; configuration=" + bad,
            "96 sampling=YCbCr-4:2:0; configuration=" + good },
        { "vorbis already right", "96 vorbis/44100/2", "96 configuration=" + good, "96 configuration=" + good },
        { "another codec with the same parameter", "96 MP4A-LATM/44100/2", "96 configuration=" + bad,
            "96 configuration=" + bad },
        { "vorbis without a configuration", "96 vorbis/44100/2", "96 delivery-method=out_band",
            "96 delivery-method=out_band" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second medium carries the same wrong configuration and the same payload number 96,
        // but its rtpmap says L16. It shows that the codec is judged for each medium by itself.
        const QByteArray text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=radio\r\nt=0 0\r\n"
                                "m=audio 0 RTP/AVP 96\r\na=rtpmap:"
            + QByteArray(c.rtpmap) + "\r\na=fmtp:" + c.fmtpBefore
            + "\r\n"
              "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\na=fmtp:96 configuration="
            + bad + "\r\n";
        auto sdp = parse(text);
        ASSERT_EQ(gst_sdp_message_medias_len(sdp.get()), 2u);
        repairXiphConfigurations(sdp.get());
        EXPECT_EQ(fmtp(sdp.get(), 0), c.fmtpAfter);
        EXPECT_EQ(fmtp(sdp.get(), 1), "96 configuration=" + bad) << "the other medium is left alone";
    }
}

} // namespace
