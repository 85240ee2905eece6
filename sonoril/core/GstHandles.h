#pragma once

#include "AutoRelease.h"

#include <gst/gst.h>

namespace radio {

using ElementPtr = AutoRelease<GstElement, gst_object_unref>;
using BusPtr = AutoRelease<GstBus, gst_object_unref>;
using PadPtr = AutoRelease<GstPad, gst_object_unref>;
using FactoryPtr = AutoRelease<GstElementFactory, gst_object_unref>;
using ClockPtr = AutoRelease<GstClock, gst_object_unref>;
using MessagePtr = AutoRelease<GstMessage, gst_message_unref>;
using EventPtr = AutoRelease<GstEvent, gst_event_unref>;
using QueryPtr = AutoRelease<GstQuery, gst_query_unref>;
using ErrorPtr = AutoRelease<GError, g_error_free>;
using StringPtr = AutoRelease<gchar, g_free>;
using IteratorPtr = AutoRelease<GstIterator, gst_iterator_free>;

// A clock entry is unscheduled before its last reference goes, so its callback cannot run
// after its owner let go of it.
inline void releaseClockId(GstClockID id)
{
    gst_clock_id_unschedule(id);
    gst_clock_id_unref(id);
}
using ClockIdPtr = AutoReleaseHandle<GstClockID, releaseClockId>;

} // namespace radio
