#pragma once

#include "Loopback.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// An HTTP server on 127.0.0.1 that answers from a script. Each accepted connection takes the next
// script (in the order given to addConnection); every request on it (read up to the blank line)
// is recorded byte for byte and answered with the script's next canned reply. A request beyond the
// script closes the connection unanswered, so a client never waits for ever.
class ScriptedHttpServer
{
public:
    struct Reply
    {
        std::string bytes; // sent exactly as given
        bool close = false; // close the connection after sending
        std::chrono::milliseconds delay { 0 }; // wait this long before answering
        // Sent after `bytes` once release() is called (a server that stalls, then answers or
        // fails); meanwhile later requests on the connection wait too.
        std::string released {};
    };
    struct Request
    {
        std::string raw;
        int connection = 0; // 0 for the first accepted connection
    };

    // Port 0 takes a free one; a fixed port that is taken throws.
    explicit ScriptedHttpServer(std::uint16_t port = 0);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    void addConnection(std::vector<Reply> replies);
    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "/") const;

    // Sends the `released` part of every reply that waits for it now.
    void release();

    std::vector<Request> requests() const;
    int connectionCount() const;
    // How many earlier connections the client still had open when `connection` was accepted.
    int openEarlierAtAccept(int connection) const;
    // Waits (up to a few seconds) until the client has closed `connection`; false on time-out.
    bool waitClosedByClient(int connection) const;
    // Waits until the server has closed `connection` itself (after a reply with close).
    bool waitClosedByServer(int connection) const;

    // A canned answer with a Content-Length.
    static std::string ok(const std::string& body, const std::string& extraHeaders = {});

private:
    struct Connection
    {
        int fd = -1;
        std::deque<Reply> script;
        std::string pending;
        std::optional<Reply> held; // waiting for release()
        bool closedByClient = false;
        bool closedByServer = false;
        int openEarlierAtAccept = 0;
    };
    void run();
    void accept();
    void readFrom(int index);
    void answer(int index); // the requests read so far, up to a reply that waits
    void releaseHeld();
    void closeConnection(int index, bool byServer);
    bool waitFor(const std::function<bool()>& done) const;

    int m_listen = -1;
    loopback::WakePair m_wake;
    std::atomic<bool> m_stop { false }; // ends a send in progress when the server goes
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<std::vector<Reply>> m_scripts;
    std::vector<Connection> m_connections;
    std::vector<Request> m_requests;
    std::thread m_thread;
};
