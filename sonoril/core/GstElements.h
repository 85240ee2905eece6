#pragma once

#include "GstHandles.h"

#include <QLatin1String>
#include <QString>
#include <functional>

namespace radio {

// GStreamer started (once per process); when not, `why` (if given) says why.
bool initGstreamer(QString* why);
QString errorText(const GError* error);
// "The GStreamer element `name` is not installed", as the user reads it.
QString missingElement(const char* name);
bool hasFactory(const char* name);
// The output as gst-launch takes its description, floating reference sunk; null with `why`.
ElementPtr parseSink(const QString& description, QString* why);

// The sink pad of the element that actually renders: the first sink inside `bin` (itself a
// bin for autoaudiosink and the like), so "playing" means audio reached the output.
PadPtr renderingSinkPad(GstElement* bin);
// Every element below `element`, depth first, `element` included.
void forEachElement(GstElement* element, const std::function<void(GstElement*)>& fn);
QLatin1String factoryName(GstElement* element);
// The sound card's own sink below `bin`, once it is READY (autoaudiosink picks its child
// then); none for sinks that only pretend to play.
ElementPtr audioDeviceSink(GstElement* bin);
// Whether autoaudiosink below `bin` fell back to its own stand-in, having found no output
// that opens.
bool hasAutoFallback(GstElement* bin);
bool hasProperty(gpointer object, const char* name);
// The running time of `buffer` in the segment that `pad` has now; none when it has no
// time stamp or the segment is not in time.
GstClockTime runningTimeAt(GstPad* pad, GstBuffer* buffer);

} // namespace radio
