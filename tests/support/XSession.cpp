/*
 * Starts Xvfb, connects to it through xcb, and then starts openbox, each step needing the one
 * before. Windows are found and watched through the properties that the window manager keeps on
 * the root window, read afresh on each call. Close requests go out over the xcb connection, while
 * focus, clicks, keys and screenshots are left to command-line tools started by run(). Waiting is
 * done by polling, as no X events are read.
 */
#include "XSession.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

using namespace std::chrono_literals;

// Owns a reply from xcb, which allocates it with malloc and leaves freeing it to the caller. A
// failed request gives a null pointer, so test it before using the arrow.
template <class T> struct Reply
{
    T* p;
    explicit Reply(T* reply)
        : p(reply)
    {
    }
    ~Reply() { std::free(p); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Tests the condition before the clock, so even a zero timeout gets one try. The system call of
// the same name is written ::poll here.
template <class F> bool poll(std::chrono::milliseconds timeout, F&& done)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace

XSession::XSession(const std::filesystem::path& dir)
    : m_dir(dir)
{
    std::filesystem::create_directories(m_dir);
    // -displayfd: the server writes its display number there once it listens; no guessing at
    // free displays. -noreset: it does not start over when its last client leaves.
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // The child inherits the write end under the same number it is told. The parent closes its own
    // copy right afterwards, so that the read below sees the end of the pipe if Xvfb exits early.
    m_server = std::make_unique<ChildProcess>(std::vector<std::string> { "Xvfb", "-displayfd", std::to_string(fds[1]),
                                                  "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" },
        m_dir / "xvfb.log");
    ::close(fds[1]);
    std::string number;
    pollfd p { fds[0], POLLIN, 0 };
    // The number may come in pieces, and only the newline shows that it is complete: "1" and then
    // "2\n" make display ":12". The 10 seconds apply to each wait, not to the whole loop.
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos)
        throw std::runtime_error("Xvfb did not start; see " + (m_dir / "xvfb.log").string());
    m_display = ":" + number.substr(0, number.find('\n'));

    m_conn = xcb_connect(m_display.c_str(), nullptr);
    // xcb_connect returns a connection object even on failure, so the error has to be asked for.
    if (xcb_connection_has_error(m_conn))
        throw std::runtime_error("cannot open display " + m_display);
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;

    m_wm = std::make_unique<ChildProcess>(
        std::vector<std::string> { "openbox" }, m_dir / "openbox.log", std::vector<std::string> { displayEnv() });
    // A window manager sets this property on the root window when it takes over. Going on earlier
    // would let windows() look for a client list that nobody maintains yet.
    const std::uint32_t check = atom("_NET_SUPPORTING_WM_CHECK");
    if (!poll(10s, [&] { return !property(m_root, check, XCB_ATOM_WINDOW).empty(); }))
        throw std::runtime_error("openbox did not start; see " + (m_dir / "openbox.log").string());
}

XSession::~XSession()
{
    // Clients go before the server: first this connection, then openbox, then Xvfb.
    if (m_conn)
        xcb_disconnect(m_conn);
    m_wm.reset();
    m_server.reset();
}

// The 0 asks the server to create the atom if it does not exist, so a name is valid even before
// another client has used it.
std::uint32_t XSession::atom(const char* name)
{
    Reply r(xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : std::uint32_t(XCB_ATOM_NONE);
}

// Returns the raw bytes, or an empty string when the property is absent or of another type. The
// length is counted in 4-byte units, so at most 262144 bytes are fetched.
std::string XSession::property(Window window, std::uint32_t prop, std::uint32_t type)
{
    Reply r(xcb_get_property_reply(m_conn, xcb_get_property(m_conn, 0, window, prop, type, 0, 1 << 16), nullptr));
    if (!r || r->type != type)
        return {};
    return std::string(
        static_cast<const char*>(xcb_get_property_value(r.p)), std::size_t(xcb_get_property_value_length(r.p)));
}

std::vector<XSession::Window> XSession::windows(long pid, const std::string& title)
{
    const std::string list = property(m_root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    std::vector<Window> found;
    // The list is packed 4-byte window ids: 12 bytes give offsets 0, 4 and 8. They are copied out
    // with memcpy because a string's bytes need not be aligned for an integer.
    for (std::size_t off = 0; off + 4 <= list.size(); off += 4) {
        Window w;
        std::memcpy(&w, list.data() + off, 4);
        const std::string pidBytes = property(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        // Stays 0 for a window that states no process, so it cannot match a real pid.
        std::uint32_t owner = 0;
        if (pidBytes.size() >= 4)
            std::memcpy(&owner, pidBytes.data(), 4);
        if (long(owner) == pid && property(w, atom("_NET_WM_NAME"), atom("UTF8_STRING")) == title)
            found.push_back(w);
    }
    return found;
}

std::optional<XSession::Window> XSession::waitWindow(
    long pid, const std::string& title, std::chrono::milliseconds timeout)
{
    std::optional<Window> found;
    poll(timeout, [&] {
        const auto list = windows(pid, title);
        if (!list.empty())
            found = list.front();
        return found.has_value();
    });
    return found;
}

// Looks for the id in the client list, so an empty list counts as gone. False means that the
// window was still listed at the time-out.
bool XSession::waitGone(Window window, std::chrono::milliseconds timeout)
{
    return poll(timeout, [&] {
        const std::string list = property(m_root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        for (std::size_t off = 0; off + 4 <= list.size(); off += 4) {
            if (std::memcmp(list.data() + off, &window, 4) == 0)
                return false;
        }
        return true;
    });
}

// Translates the window's own (0, 0) into root coordinates. A window that no longer exists gives
// (0, 0).
XSession::Point XSession::origin(Window window)
{
    Reply r(xcb_translate_coordinates_reply(m_conn, xcb_translate_coordinates(m_conn, window, m_root, 0, 0), nullptr));
    return r ? Point { r->dst_x, r->dst_y } : Point {};
}

void XSession::requestClose(Window window)
{
    // _NET_CLOSE_WINDOW, as a pager or task bar sends it; the window manager answers it as it
    // answers a click on the close button.
    xcb_client_message_event_t ev {};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = atom("_NET_CLOSE_WINDOW");
    ev.data.data32[0] = XCB_CURRENT_TIME;
    ev.data.data32[1] = 2; // from a pager: the user's own request
    // Addressed to the root window with these masks, because that is where a window manager
    // listens for such requests.
    xcb_send_event(m_conn, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&ev));
    // xcb buffers requests and no reply is awaited here, so without the flush the event could stay
    // unsent.
    xcb_flush(m_conn);
}

void XSession::activate(Window window)
{
    run({ "xdotool", "windowactivate", "--sync", std::to_string(window) });
}

void XSession::click(Point p)
{
    // No --sync: it waits for a motion that never comes when the pointer is there already.
    run({ "xdotool", "mousemove", std::to_string(p.x), std::to_string(p.y), "sleep", "0.05", "click", "1" });
}

// All keys go into one xdotool call, which sends them in order with a 30 ms delay.
void XSession::keys(const std::vector<std::string>& keys)
{
    std::vector<std::string> argv { "xdotool", "key", "--delay", "30" };
    argv.insert(argv.end(), keys.begin(), keys.end());
    run(argv);
}

void XSession::screenshot(const std::filesystem::path& png)
{
    run({ "import", "-window", "root", png.string() });
}

// Waits for the tool to finish, so its input has been sent when the caller goes on. Anything but
// exit status 0 within 10 seconds throws. argv needs at least two entries, as the message quotes
// the second.
void XSession::run(const std::vector<std::string>& argv)
{
    ChildProcess tool(argv, m_dir / "tools.log", { displayEnv() });
    const auto status = tool.waitExit(10s);
    if (status != 0)
        throw std::runtime_error(argv.front() + " " + argv[1] + " failed; see " + (m_dir / "tools.log").string());
}
