// Times a program from its spawn to the moment the X server maps its window, watching from
// outside so the program needs no hooks.
//
//   startup-watch --window TITLE [--cwd DIR] [--log FILE] [--timeout S] -- PROGRAM [ARGS...]
//       stops at the map of a top-level window of PROGRAM's process titled TITLE
//   startup-watch --tray [--cwd DIR] [--log FILE] [--timeout S] -- PROGRAM [ARGS...]
//       stops at the map of a window of PROGRAM's process inside another client's window,
//       which is where a tray host puts an icon it docks
//
// Prints "shown_ms=<milliseconds>", then ends PROGRAM. Exit status 1 when PROGRAM ends or the
// timeout passes first, 2 on a usage or display error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

extern char** environ;

namespace {

double nowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

int usage()
{
    std::fprintf(stderr,
        "usage: startup-watch (--window TITLE | --tray) [--cwd DIR] [--log FILE] [--timeout S] -- PROGRAM "
        "[ARGS...]\n");
    return 2;
}

class Display
{
public:
    explicit Display(xcb_connection_t* c)
        : m_c(c)
        , m_root(xcb_setup_roots_iterator(xcb_get_setup(c)).data->root)
    {
        m_pidAtom = atom("_NET_WM_PID");
        m_nameAtom = atom("_NET_WM_NAME");
        m_utf8Atom = atom("UTF8_STRING");
    }

    xcb_connection_t* conn() const { return m_c; }
    xcb_window_t root() const { return m_root; }

    void watch(xcb_window_t w, uint32_t mask) { xcb_change_window_attributes(m_c, w, XCB_CW_EVENT_MASK, &mask); }

    // A round trip: every request sent before it has been handled by the server.
    void sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    long pid(xcb_window_t w)
    {
        std::string v = property(w, m_pidAtom, XCB_ATOM_CARDINAL, 32);
        if (v.size() < 4)
            return -1;
        uint32_t pid = 0;
        std::memcpy(&pid, v.data(), 4);
        return long(pid);
    }

    std::string title(xcb_window_t w) { return property(w, m_nameAtom, m_utf8Atom, 8); }

    xcb_window_t parent(xcb_window_t w)
    {
        xcb_query_tree_reply_t* r = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr);
        const xcb_window_t p = r ? r->parent : XCB_NONE;
        std::free(r);
        return p;
    }

private:
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* r
            = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }

    std::string property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t format)
    {
        xcb_get_property_reply_t* r
            = xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, w, prop, type, 0, 4096), nullptr);
        std::string v;
        if (r && r->type == type && r->format == format)
            v.assign(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
        std::free(r);
        return v;
    }

    xcb_connection_t* m_c;
    xcb_window_t m_root;
    xcb_atom_t m_pidAtom = XCB_NONE;
    xcb_atom_t m_nameAtom = XCB_NONE;
    xcb_atom_t m_utf8Atom = XCB_NONE;
};

void endChild(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    bool tray = false;
    bool window = false;
    std::string title, cwd, log = "/dev/null";
    double timeoutS = 30;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--tray") {
            tray = true;
        } else if (a == "--window" && i + 1 < argc) {
            window = true;
            title = argv[++i];
        } else if (a == "--cwd" && i + 1 < argc) {
            cwd = argv[++i];
        } else if (a == "--log" && i + 1 < argc) {
            log = argv[++i];
        } else if (a == "--timeout" && i + 1 < argc) {
            timeoutS = std::atof(argv[++i]);
        } else {
            return usage();
        }
    }
    if (tray == window || i >= argc)
        return usage();

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "startup-watch: cannot open the display\n");
        return 2;
    }
    Display d(c);
    // Every new top-level window is reported here, and so is a window taken away from the root.
    d.watch(d.root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    d.sync();

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // After the log is open, so a relative log name is the caller's.
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // The watcher's X connection stays out of the program.
    posix_spawn_file_actions_addclose(&fa, xcb_get_file_descriptor(c));

    const double start = nowMs();
    pid_t child = 0;
    const int err = posix_spawn(&child, argv[i], &fa, nullptr, argv + i, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
        std::fprintf(stderr, "startup-watch: cannot start %s: %s\n", argv[i], std::strerror(err));
        return 2;
    }

    std::map<xcb_window_t, xcb_window_t> parentOf;
    auto ours = [&](xcb_window_t w) {
        if (d.pid(w) != long(child))
            return false;
        return !window || d.title(w) == title;
    };

    double shown = -1;
    const double deadline = start + timeoutS * 1e3;
    while (shown < 0) {
        xcb_flush(c);
        xcb_generic_event_t* ev = xcb_poll_for_event(c);
        if (!ev) {
            if (xcb_connection_has_error(c)) {
                std::fprintf(stderr, "startup-watch: lost the display\n");
                endChild(child);
                return 2;
            }
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                std::fprintf(stderr, "startup-watch: %s ended (status %d) before showing\n", argv[i], status);
                return 1;
            }
            if (nowMs() > deadline) {
                std::fprintf(stderr, "startup-watch: %s showed nothing within %g s\n", argv[i], timeoutS);
                endChild(child);
                return 1;
            }
            pollfd p { xcb_get_file_descriptor(c), POLLIN, 0 };
            poll(&p, 1, 20);
            continue;
        }
        const double at = nowMs();
        switch (ev->response_type & 0x7f) {
        case XCB_CREATE_NOTIFY: {
            auto* e = reinterpret_cast<xcb_create_notify_event_t*>(ev);
            parentOf[e->window] = e->parent;
            // Followed itself, so its map after a tray host has taken it into one of its own
            // windows is still seen.
            if (tray)
                d.watch(e->window, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
            break;
        }
        case XCB_REPARENT_NOTIFY: {
            auto* e = reinterpret_cast<xcb_reparent_notify_event_t*>(ev);
            parentOf[e->window] = e->parent;
            break;
        }
        case XCB_MAP_NOTIFY: {
            auto* e = reinterpret_cast<xcb_map_notify_event_t*>(ev);
            auto p = parentOf.find(e->window);
            const xcb_window_t parent = p != parentOf.end() ? p->second : d.parent(e->window);
            const bool inPlace = tray ? parent != d.root() : parent == d.root();
            if (inPlace && ours(e->window))
                shown = at;
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
            parentOf.erase(e->window);
            break;
        }
        default: // errors for windows gone before we looked at them
            break;
        }
        std::free(ev);
    }

    std::printf("shown_ms=%.2f\n", shown - start);
    std::fflush(stdout);
    endChild(child);
    xcb_disconnect(c);
    return 0;
}
