/*
 * Mends Vorbis and Theora set-up data in a session description when its stated length runs past
 * the bytes present. The description is walked media by media; the configuration in each fmtp
 * attribute is decoded, passed through repairedPackedConfiguration and, only if that changed it,
 * encoded again and put back in place.
 */
#include "XiphConfig.h"

#include <gst/sdp/sdp.h>

namespace radio {

QByteArray repairedPackedConfiguration(QByteArray config)
{
    constexpr qsizetype kHead = 4 + 3 + 2;
    // What follows the head must not be empty and must fit the two-byte length field.
    if (config.size() <= kHead || config.size() - kHead > 0xffff)
        return config;
    const auto byte = [&](qsizetype i) { return quint32(quint8(config[i])); };
    const quint32 count = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    const quint32 length = byte(7) << 8 | byte(8);
    const quint32 left = quint32(config.size() - kHead);
    // Only a length that claims too much is cut back: with 300 bytes left, a claim of 400 becomes
    // 0x01 0x2c. A shorter claim stays as it is.
    if (count == 1 && length > left) {
        config[7] = char(left >> 8);
        config[8] = char(left & 0xff);
    }
    return config;
}

void repairXiphConfigurations(GstSDPMessage* sdp)
{
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
        // Found in a pass of its own, since an fmtp attribute may come before the rtpmap that
        // names the codec.
        bool xiph = false;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (g_strcmp0(attr->key, "rtpmap") == 0 && attr->value) {
                const QByteArray map = QByteArray(attr->value).toUpper();
                xiph = xiph || map.contains(" VORBIS/") || map.contains(" THEORA/");
            }
        }
        if (!xiph)
            continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (g_strcmp0(attr->key, "fmtp") != 0 || !attr->value)
                continue;
            QByteArray value(attr->value);
            const QByteArray key("configuration=");
            const qsizetype begin = value.indexOf(key);
            if (begin < 0)
                continue;
            const qsizetype from = begin + key.size();
            qsizetype to = value.indexOf(';', from);
            if (to < 0)
                to = value.size();
            const QByteArray config = QByteArray::fromBase64(value.mid(from, to - from).trimmed());
            const QByteArray repaired = repairedPackedConfiguration(config);
            if (repaired == config)
                continue;
            value.replace(from, to - from, repaired.toBase64());
            // The set call copies the strings and the media then takes them over, so replacement
            // must not be cleared here.
            GstSDPAttribute replacement;
            gst_sdp_attribute_set(&replacement, "fmtp", value.constData());
            gst_sdp_media_replace_attribute(media, a, &replacement);
        }
    }
}

} // namespace radio
