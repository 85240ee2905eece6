#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>

class QObject;
typedef struct _GstMessage GstMessage;

namespace radio {

// GStreamer's playbin set up for a radio: audio only, the output parsed from a sink
// description, and the moment the first sound of each request is heard, read from the sound
// card's own position. It does the plumbing; what a report means is its owner's business.
//
// It lives on the thread that made it, which needs a Qt event loop. What GStreamer reports
// from its own threads, and what the pipeline's own thread found, is handed over to that
// thread, and reports of an earlier request are dropped there: the listener hears only of the
// request under way.
class StreamPipeline
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        // Errors, end of stream, warnings and buffering of the request, and playbin's own
        // state changes.
        virtual void pipelineMessage(GstMessage* message) = 0;
        // Data came in from the network, or audio reached the output: the request is buffering.
        virtual void pipelineDataArrived() = 0;
        // The first sound is out of the speakers (or a pretend sink played it).
        virtual void pipelineRendered() = 0;
        // autoaudiosink found no real output: nothing would be heard.
        virtual void pipelineOutputMissing() = 0;
        // READY could not be reached: the output cannot be opened (`why` may be empty).
        virtual void pipelineOutputFailed(const QString& why) = 0;
        // The stream could not even start (an address no source handles); nothing more is
        // reported of it.
        virtual void pipelineStartFailed(const QString& why) = 0;
    };

    // A pipeline for `audioSink` (as gst-launch takes it). Null with `why` when GStreamer,
    // playbin or the output cannot be set up.
    static std::unique_ptr<StreamPipeline> create(const QString& audioSink, Listener* listener, QString* why);
    ~StreamPipeline();
    StreamPipeline(const StreamPipeline&) = delete;
    StreamPipeline& operator=(const StreamPipeline&) = delete;

    // Starts a request for `url`: through NULL to READY, which ends the old session before the
    // new one is opened and has autoaudiosink choose its output anew, then PLAYING. The state
    // changes run on the pipeline's own thread, since a sound server that does not answer holds
    // them for half a minute; a later command replaces one that has not begun. How the start
    // went comes to the listener.
    void start(const QString& url);
    // Ends the request under way, if any, and shuts the pipeline down to NULL.
    void stop();
    // Ends everything without waiting: nothing more is reported and commands are ignored. The
    // destructor waits up to 2 s from here for the pipeline's thread to shut down.
    void close();

    // rtspsrc's jitter buffer for the next request.
    void setLatency(int milliseconds);
    // How the jitter buffer times packets (rtspsrc's buffer-mode: 0 none, 1 slave, 2 buffer,
    // 3 auto, 4 synced) for the next request; -1 leaves rtspsrc's own choice.
    void setBufferMode(int mode);
    // Software volume, linear (1.0 as recorded), set on the pipeline's thread.
    void setVolume(double volume);

    // Buffers that have reached the output since the pipeline was made: what a stall is told by.
    quint64 buffersOut() const;

    // Whether an output that plays for real can be opened now: the sink description is made
    // afresh and taken to READY and back. Cheap (a connection to the sound server), no stream.
    static bool outputAvailable(const QString& audioSink);

    struct Impl;

private:
    explicit StreamPipeline(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

// Whether streams can be played at all: GStreamer starts and has playbin and rtspsrc.
// When not, `why` says what is missing. Safe to call from any thread.
bool playerAvailable(QString* why = nullptr);

// The description of a failure as the user sees it: no trailing blanks or full stops.
QString cleanDescription(QString text);

} // namespace radio
