/*
 * Wraps GStreamer calls for starting the library, building an audio output from text and
 * inspecting the result. parseSink() yields the bin that the other helpers search:
 * forEachElement() walks it recursively, and audioDeviceSink() and hasAutoFallback() pick out
 * elements during that walk. Handles from GstHandles.h release the references these functions own,
 * while borrowed pointers stay raw.
 */
#include "GstElements.h"

#include "StreamPipeline.h"

#include <gst/audio/audio.h>

namespace radio {

bool initGstreamer(QString* why)
{
    GError* raw = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok && why) {
        const QString detail = errorText(error.get());
        *why = detail.isEmpty() ? QStringLiteral("GStreamer 无法初始化")
                                : QStringLiteral("GStreamer 无法初始化：%1").arg(detail);
    }
    return ok;
}

QString errorText(const GError* error)
{
    return error && error->message ? QString::fromUtf8(error->message) : QString();
}

QString missingElement(const char* name)
{
    return QStringLiteral("未安装 GStreamer 组件“%1”").arg(QLatin1String(name));
}

bool hasFactory(const char* name)
{
    // The lookup returns a reference of its own, which the temporary handle drops at the end of
    // the statement.
    return FactoryPtr(gst_element_factory_find(name)) != nullptr;
}

ElementPtr parseSink(const QString& description, QString* why)
{
    GError* raw = nullptr;
    // TRUE asks for ghost pads on unlinked pads, which gives the bin a "sink" pad to link to.
    ElementPtr sink(gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &raw));
    ErrorPtr parseError(raw);
    // Turns the floating reference into one the handle owns; otherwise the first container to take
    // the element would claim that same reference.
    if (sink)
        gst_object_ref_sink(sink.get());
    // The parser can return an element and still set an error, so either sign counts as failure.
    // `why` is written unchecked here and must not be null.
    if (!sink || parseError) {
        const QString detail = cleanDescription(errorText(parseError.get()));
        *why = detail.isEmpty() ? QStringLiteral("无法设置音频输出“%1”").arg(description)
                                : QStringLiteral("无法设置音频输出“%1”：%2").arg(description, detail);
        return nullptr;
    }
    return sink;
}

PadPtr renderingSinkPad(GstElement* bin)
{
    PadPtr pad;
    if (GST_IS_BIN(bin)) {
        IteratorPtr it(gst_bin_iterate_sinks(GST_BIN(bin)));
        GValue item = G_VALUE_INIT;
        if (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
            // The GValue owns the reference to the element, so the pad is fetched before the value
            // is unset.
            auto* sink = GST_ELEMENT(g_value_get_object(&item));
            pad.reset(gst_element_get_static_pad(sink, "sink"));
            g_value_unset(&item);
        }
    }
    // Reached for a plain element, or for a bin that yielded no sink pad from its first sink.
    if (!pad)
        pad.reset(gst_element_get_static_pad(bin, "sink"));
    return pad;
}

void forEachElement(GstElement* element, const std::function<void(GstElement*)>& fn)
{
    fn(element);
    if (!GST_IS_BIN(element))
        return;
    // This iterator lists direct children only; the recursion reaches nested bins.
    IteratorPtr it(gst_bin_iterate_elements(GST_BIN(element)));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
        forEachElement(GST_ELEMENT(g_value_get_object(&item)), fn);
        g_value_unset(&item);
    }
}

QLatin1String factoryName(GstElement* element)
{
    // The factory is borrowed and not unreferenced. The returned string is a view of its name, not
    // a copy.
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    return QLatin1String(name ? name : "");
}

ElementPtr audioDeviceSink(GstElement* bin)
{
    ElementPtr found;
    forEachElement(bin, [&](GstElement* e) {
        // The walk cannot stop early, so `found` keeps the first match and later ones are ignored.
        if (!found && GST_IS_AUDIO_BASE_SINK(e))
            found.reset(GST_ELEMENT(gst_object_ref(e)));
    });
    return found;
}

bool hasAutoFallback(GstElement* bin)
{
    bool found = false;
    forEachElement(bin, [&](GstElement* e) {
        // Returns a new reference, or null for an element without a parent, hence the unref below.
        GstObject* parent = gst_object_get_parent(GST_OBJECT(e));
        if (parent) {
            // The parent is tested too, so a fakesink placed directly in the description does not
            // count as a fallback.
            found = found
                || (factoryName(e) == QLatin1String("fakesink")
                    && factoryName(GST_ELEMENT(parent)) == QLatin1String("autoaudiosink"));
            gst_object_unref(parent);
        }
    });
    return found;
}

bool hasProperty(gpointer object, const char* name)
{
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

GstClockTime runningTimeAt(GstPad* pad, GstBuffer* buffer)
{
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_CLOCK_TIME_NONE;
    const EventPtr event(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0));
    if (!event)
        return GST_CLOCK_TIME_NONE;
    // Points into `event`, which must stay alive until the conversion below is done.
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event.get(), &segment);
    if (!segment || segment->format != GST_FORMAT_TIME)
        return GST_CLOCK_TIME_NONE;
    // At rate 1 with base and offset 0, a segment starting at 10 s maps a 12 s time stamp to 2 s.
    // A time stamp outside the segment gives GST_CLOCK_TIME_NONE.
    return gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
}

} // namespace radio
