// A local RTSP server with the eight stations /encoder/cnr1 ... /encoder/cnr8, each a live
// sine tone of its own pitch (220 Hz times the station number) as 16 kHz mono L16; the same
// 440 Hz tone in every codec stations use, as /codec/NAME (see kCodecs); and streams with
// video, /video/av (H.264 and AAC) and /video/only (H.264).
//
//   rtsp-test-server [--port N] [--fail-path PATH]... [--fail-status CODE] [--close-at-once]
//                    [--bye-after MS] [--no-content-base] [--list-codecs]
//
// Listens on 127.0.0.1 only. Prints, one per line and flushed at once:
//   PORT <n>                  once it listens (--port 0, the default, picks a free port)
//   OPEN <path> <session>     a client started playing a station
//   BYE <path> <session>      the stream of that session ended, so RTCP BYE went out
//   CLOSE <path> <session>    that session ended (TEARDOWN, connection lost, or closed by us)
// --fail-path answers DESCRIBE for PATH with --fail-status (503 unless given).
// --close-at-once ends every session right after its PLAY was answered.
// --bye-after ends each session's stream MS after its first PLAY, as a server does at the end
// of a file it loops; the session itself stays open.
// --no-content-base answers DESCRIBE without a Content-Base header, so clients must resolve
// the relative track addresses of the SDP themselves.
// --list-codecs prints "CODEC <name>" for every codec mount whose elements are installed, and
// exits.
#include "AutoRelease.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

template <typename T> using Ref = AutoRelease<T, g_object_unref>;

struct Options
{
    int port = 0;
    std::set<std::string> failPaths;
    int failStatus = GST_RTSP_STS_SERVICE_UNAVAILABLE;
    bool closeAtOnce = false;
    int byeAfterMs = 0;
    bool noContentBase = false;
};

// A 440 Hz tone in one codec: the elements from the raw tone to the payloader (named pay0).
struct Codec
{
    const char* name;
    const char* chain;
    std::vector<const char*> elements; // all must be installed for the mount to exist
};

const Codec kCodecs[] = {
    { "aac", "audio/x-raw,rate=44100,channels=2 ! voaacenc ! rtpmp4gpay", { "voaacenc", "rtpmp4gpay" } },
    { "aac-latm", "audio/x-raw,rate=44100,channels=2 ! voaacenc ! rtpmp4apay", { "voaacenc", "rtpmp4apay" } },
    { "mp3", "audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! rtpmpapay", { "lamemp3enc", "rtpmpapay" } },
    { "opus", "audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay", { "opusenc", "rtpopuspay" } },
    { "vorbis", "audio/x-raw,rate=44100,channels=2 ! vorbisenc ! rtpvorbispay", { "vorbisenc", "rtpvorbispay" } },
    // As VLC describes Vorbis: the packed configuration's length field holds the size of the
    // whole configuration (see describeLikeVlc).
    { "vorbis-vlc", "audio/x-raw,rate=44100,channels=2 ! vorbisenc ! rtpvorbispay", { "vorbisenc", "rtpvorbispay" } },
    { "l16", "audio/x-raw,rate=44100,channels=2 ! rtpL16pay", { "rtpL16pay" } },
    { "alaw", "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay", { "alawenc", "rtppcmapay" } },
    { "mulaw", "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay", { "mulawenc", "rtppcmupay" } },
};

bool installed(const std::vector<const char*>& elements)
{
    for (const char* name : elements) {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (!factory)
            return false;
        gst_object_unref(factory);
    }
    return true;
}

const char* const kTone = "audiotestsrc is-live=true wave=sine freq=440 ! audioconvert ! audioresample ! ";
const char* const kVideo = "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1"
                           " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! rtph264pay";

Options g_options;
std::mutex g_mutex;
// Open sessions per client: session id -> station path.
std::map<GstRTSPClient*, std::map<std::string, std::string>> g_sessions;

void say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// "/encoder/cnr3/stream=0" and "/encoder/cnr3/" (the content base) both name the station.
std::string stationPath(const GstRTSPUrl* url)
{
    std::string path = url && url->abspath ? url->abspath : "";
    if (const auto slash = path.rfind("/stream="); slash != std::string::npos)
        path.erase(slash);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string sessionId(GstRTSPContext* ctx)
{
    const char* id = ctx->session ? gst_rtsp_session_get_sessionid(ctx->session) : nullptr;
    return id ? id : "";
}

GstRTSPStatusCode onPreDescribe(GstRTSPClient*, GstRTSPContext* ctx, gpointer)
{
    if (g_options.failPaths.count(stationPath(ctx->uri)))
        return GstRTSPStatusCode(g_options.failStatus);
    return GST_RTSP_STS_OK;
}

struct CloseJob
{
    Ref<GstRTSPClient> client;
    Ref<GstRTSPSession> session;
};

gboolean closeSession(gpointer data)
{
    std::unique_ptr<CloseJob> job(static_cast<CloseJob*>(data));
    Ref<GstRTSPSessionPool> pool(gst_rtsp_client_get_session_pool(job->client.get()));
    if (pool)
        gst_rtsp_session_pool_remove(pool.get(), job->session.get());
    gst_rtsp_client_close(job->client.get());
    return G_SOURCE_REMOVE;
}

struct ByeJob
{
    Ref<GstRTSPMedia> media;
    std::string path;
    std::string session;
};

// End of stream at the sources: the RTP session sends BYE for it.
gboolean endStream(gpointer data)
{
    std::unique_ptr<ByeJob> job(static_cast<ByeJob*>(data));
    Ref<GstElement> element(gst_rtsp_media_get_element(job->media.get()));
    if (element && gst_element_send_event(element.get(), gst_event_new_eos()))
        say("BYE " + job->path + " " + job->session);
    return G_SOURCE_REMOVE;
}

void onPlay(GstRTSPClient* client, GstRTSPContext* ctx, gpointer)
{
    const std::string id = sessionId(ctx);
    const std::string path = stationPath(ctx->uri);
    {
        const std::lock_guard lock(g_mutex);
        auto& open = g_sessions[client];
        if (open.count(id))
            return; // a second PLAY of a session that plays already
        open[id] = path;
        say("OPEN " + path + " " + id);
    }
    if (g_options.byeAfterMs > 0 && ctx->media) {
        auto* job = new ByeJob { Ref<GstRTSPMedia>(GST_RTSP_MEDIA(g_object_ref(ctx->media))), path, id };
        g_timeout_add(guint(g_options.byeAfterMs), endStream, job);
    }
    if (g_options.closeAtOnce && ctx->session) {
        auto* job = new CloseJob { Ref<GstRTSPClient>(GST_RTSP_CLIENT(g_object_ref(client))),
            Ref<GstRTSPSession>(GST_RTSP_SESSION(g_object_ref(ctx->session))) };
        g_idle_add(closeSession, job);
    }
}

void onTeardown(GstRTSPClient* client, GstRTSPContext* ctx, gpointer)
{
    const std::string id = sessionId(ctx);
    const std::lock_guard lock(g_mutex);
    auto& open = g_sessions[client];
    if (auto it = open.find(id); it != open.end()) {
        say("CLOSE " + it->second + " " + id);
        open.erase(it);
    }
}

void onClosed(GstRTSPClient* client, gpointer)
{
    const std::lock_guard lock(g_mutex);
    if (auto it = g_sessions.find(client); it != g_sessions.end()) {
        for (const auto& [id, path] : it->second)
            say("CLOSE " + path + " " + id);
        g_sessions.erase(it);
    }
}

void onSendMessage(GstRTSPClient*, GstRTSPContext*, GstRTSPMessage* message, gpointer)
{
    gst_rtsp_message_remove_header(message, GST_RTSP_HDR_CONTENT_BASE, -1);
}

// Rewrites the "configuration=" of an SDP so that the length of its one packed header is the
// size of the whole configuration, 9 bytes too many.
std::string describeLikeVlc(std::string sdp)
{
    const std::string key = "configuration=";
    const size_t at = sdp.find(key);
    if (at == std::string::npos)
        return sdp;
    const size_t begin = at + key.size();
    const size_t end = std::min(sdp.find_first_of(";\r\n", begin), sdp.size());
    gsize size = 0;
    guchar* raw = g_base64_decode(sdp.substr(begin, end - begin).c_str(), &size);
    if (raw && size >= 9 && size <= 0xffff) {
        raw[7] = guchar(size >> 8);
        raw[8] = guchar(size & 0xff);
        gchar* text = g_base64_encode(raw, size);
        sdp.replace(begin, end - begin, text);
        g_free(text);
    }
    g_free(raw);
    return sdp;
}

void onSendDescribe(GstRTSPClient*, GstRTSPContext* ctx, GstRTSPMessage* message, gpointer)
{
    if (stationPath(ctx->uri) != "/codec/vorbis-vlc" || gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_RESPONSE)
        return;
    guint8* body = nullptr;
    guint size = 0;
    if (gst_rtsp_message_get_body(message, &body, &size) != GST_RTSP_OK || !body || size == 0)
        return;
    const std::string fixed = describeLikeVlc(std::string(reinterpret_cast<const char*>(body), size));
    gst_rtsp_message_set_body(message, reinterpret_cast<const guint8*>(fixed.data()), guint(fixed.size()));
}

void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer)
{
    if (g_options.noContentBase)
        g_signal_connect(client, "send-message", G_CALLBACK(onSendMessage), nullptr);
    g_signal_connect(client, "send-message", G_CALLBACK(onSendDescribe), nullptr);
    g_signal_connect(client, "pre-describe-request", G_CALLBACK(onPreDescribe), nullptr);
    g_signal_connect(client, "play-request", G_CALLBACK(onPlay), nullptr);
    g_signal_connect(client, "teardown-request", G_CALLBACK(onTeardown), nullptr);
    g_signal_connect(client, "closed", G_CALLBACK(onClosed), nullptr);
}

// Sessions whose client vanished without a word time out here.
gboolean cleanupSessions(gpointer server)
{
    Ref<GstRTSPSessionPool> pool(gst_rtsp_server_get_session_pool(GST_RTSP_SERVER(server)));
    gst_rtsp_session_pool_cleanup(pool.get());
    return G_SOURCE_CONTINUE;
}

GstRTSPFilterResult removeClient(GstRTSPServer*, GstRTSPClient*, gpointer)
{
    return GST_RTSP_FILTER_REMOVE;
}

gboolean quitLoop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

[[noreturn]] void usage()
{
    std::fputs("usage: rtsp-test-server [--port N] [--fail-path PATH]... [--fail-status CODE] [--close-at-once]\n"
               "                        [--bye-after MS] [--no-content-base] [--list-codecs]\n",
        stderr);
    std::exit(2);
}

int number(const char* text, int low, int high)
{
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (!*text || *end || n < low || n > high)
        usage();
    return int(n);
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue)
            g_options.port = number(argv[++i], 0, 65535);
        else if (arg == "--fail-path" && hasValue)
            g_options.failPaths.insert(argv[++i]);
        else if (arg == "--fail-status" && hasValue)
            g_options.failStatus = number(argv[++i], 300, 599);
        else if (arg == "--close-at-once")
            g_options.closeAtOnce = true;
        else if (arg == "--bye-after" && hasValue)
            g_options.byeAfterMs = number(argv[++i], 1, 3600000);
        else if (arg == "--no-content-base")
            g_options.noContentBase = true;
        else if (arg == "--list-codecs") {
            for (const Codec& codec : kCodecs) {
                if (installed(codec.elements))
                    say(std::string("CODEC ") + codec.name);
            }
            return 0;
        } else
            usage();
    }

    AutoRelease<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(nullptr, FALSE));
    Ref<GstRTSPServer> server(gst_rtsp_server_new());
    gst_rtsp_server_set_address(server.get(), "127.0.0.1");
    gst_rtsp_server_set_service(server.get(), std::to_string(g_options.port).c_str());

    Ref<GstRTSPMountPoints> mounts(gst_rtsp_server_get_mount_points(server.get()));
    const auto mount = [&](const std::string& path, const std::string& launch) {
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, ("( " + launch + " )").c_str());
        gst_rtsp_mount_points_add_factory(mounts.get(), path.c_str(), factory);
    };
    for (int n = 1; n <= 8; ++n) {
        mount("/encoder/cnr" + std::to_string(n),
            "audiotestsrc is-live=true wave=sine freq=" + std::to_string(220 * n)
                + " samplesperbuffer=320 ! audioconvert ! audioresample ! audio/x-raw,rate=16000,channels=1"
                  " ! rtpL16pay name=pay0 pt=96 max-ptime=20000000");
    }
    for (const Codec& codec : kCodecs) {
        if (installed(codec.elements))
            mount(std::string("/codec/") + codec.name, std::string(kTone) + codec.chain + " name=pay0 pt=96");
    }
    if (installed({ "x264enc", "rtph264pay", "voaacenc", "rtpmp4gpay" })) {
        mount("/video/av",
            std::string(kVideo) + " name=pay0 pt=96 " + kTone
                + "audio/x-raw,rate=44100,channels=2 ! voaacenc ! rtpmp4gpay name=pay1 pt=97");
        mount("/video/only", std::string(kVideo) + " name=pay0 pt=96");
    }
    g_signal_connect(server.get(), "client-connected", G_CALLBACK(onClientConnected), nullptr);

    if (gst_rtsp_server_attach(server.get(), nullptr) == 0) {
        std::fprintf(stderr, "rtsp-test-server: cannot listen on 127.0.0.1:%d\n", g_options.port);
        return 1;
    }
    say("PORT " + std::to_string(gst_rtsp_server_get_bound_port(server.get())));

    g_timeout_add_seconds(2, cleanupSessions, server.get());
    g_unix_signal_add(SIGTERM, quitLoop, loop.get());
    g_unix_signal_add(SIGINT, quitLoop, loop.get());
    g_main_loop_run(loop.get());
    // Clients live on the server's own threads and report to the globals above: end them,
    // and wait for those threads, before the globals go.
    gst_rtsp_server_client_filter(server.get(), removeClient, nullptr);
    gst_rtsp_thread_pool_cleanup();
    return 0;
}
