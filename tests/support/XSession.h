#pragma once

#include "ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

// An X server of the test's own (Xvfb, on a display it picks itself) with openbox managing its
// windows, so that programs under test are driven the way a user drives them: the window
// manager's close request, pointer clicks and keys through the server.
class XSession
{
public:
    using Window = std::uint32_t;
    struct Point
    {
        int x = 0;
        int y = 0;
    };

    // Logs go to `dir`. Throws when the server or the window manager does not come up.
    explicit XSession(const std::filesystem::path& dir);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // "DISPLAY=:N", for a child's environment.
    std::string displayEnv() const { return "DISPLAY=" + m_display; }

    // The managed top-level windows of process `pid` titled `title` (UTF-8).
    std::vector<Window> windows(long pid, const std::string& title);
    // Waits for one; nullopt when none shows within `timeout`.
    std::optional<Window> waitWindow(long pid, const std::string& title, std::chrono::milliseconds timeout);
    // Waits until `window` is no longer managed.
    bool waitGone(Window window, std::chrono::milliseconds timeout);
    // The top left corner of the window's client area on the screen.
    Point origin(Window window);

    // Asks the window manager to close `window`, as its title bar's button does: it sends the
    // client WM_DELETE_WINDOW.
    void requestClose(Window window);
    // Gives `window` the keyboard focus through the window manager.
    void activate(Window window);
    // A left click at `p` (screen coordinates), through the server's input.
    void click(Point p);
    // Keys as xdotool names them ("Return", "alt+F4", "y"), to the window that has the focus.
    void keys(const std::vector<std::string>& keys);
    void screenshot(const std::filesystem::path& png);

private:
    void run(const std::vector<std::string>& argv);
    std::uint32_t atom(const char* name);
    std::string property(Window window, std::uint32_t property, std::uint32_t type);

    std::filesystem::path m_dir;
    std::unique_ptr<ChildProcess> m_server;
    std::unique_ptr<ChildProcess> m_wm;
    std::string m_display;
    xcb_connection_t* m_conn = nullptr;
    Window m_root = 0;
};
