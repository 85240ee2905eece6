#pragma once

#include <QByteArray>
#include <gst/sdp/sdp.h>

namespace radio {

// Vorbis and Theora over RTP carry their codec set-up in the SDP as a packed configuration:
// a count of packed headers, then per header a 24-bit ident and a 16-bit length of what
// follows. Some servers write the size of the whole configuration as that length, which
// rtpvorbisdepay refuses; with one header the right length is what is left. Anything else
// comes back as it was.
QByteArray repairedPackedConfiguration(QByteArray config);

// Mends the packed configurations of the SDP's Vorbis and Theora streams in place.
void repairXiphConfigurations(GstSDPMessage* sdp);

} // namespace radio
