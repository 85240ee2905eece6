// The Windows form of ScriptedHttpServer.cpp, on Winsock. Sockets are kept in the header's ints:
// Winsock's handle values are small in practice. The wake-up pipe is a connected loopback pair.
#include "Loopback.h"
#include "ScriptedHttpServer.h"

#include <stdexcept>
#include <winsock2.h>

namespace {

SOCKET sock(int fd)
{
    return static_cast<SOCKET>(fd);
}

void closeSocket(int fd)
{
    ::closesocket(sock(fd));
}

// The sockets here are blocking, so send waits for room by itself, and a partial send is carried
// on from where it stopped.
void sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = ::send(sock(fd), bytes.data() + sent, int(bytes.size() - sent), 0);
        if (n <= 0)
            return; // the client went away; what it saw is its business
        sent += std::size_t(n);
    }
}

} // namespace

ScriptedHttpServer::ScriptedHttpServer(std::uint16_t port)
{
    // With port 0 the system picks one, and m_port receives the number that url() puts into
    // addresses.
    m_listen = listenOnLoopback(port, 16, m_port);
    std::uint16_t wakePort = 0;
    const int wakeListen = listenOnLoopback(0, 1, wakePort);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(wakePort);
    const SOCKET writer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (writer == INVALID_SOCKET || ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closeSocket(wakeListen);
        closeSocket(m_listen);
        throw std::runtime_error("cannot make the wake-up pair");
    }
    m_wake[1] = static_cast<int>(writer);
    m_wake[0] = static_cast<int>(::accept(sock(wakeListen), nullptr, nullptr));
    closeSocket(wakeListen);
    // The thread starts last because run() polls the listener and the wake pair at once.
    m_thread = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    // The byte makes the wake socket readable, which ends the wait in run(). The join has to come
    // before the closing below: after it nothing else touches m_connections, so no lock is needed,
    // and no socket is closed while it is being polled.
    const char c = 'q';
    ::send(sock(m_wake[1]), &c, 1, 0);
    m_thread.join();
    for (Connection& c : m_connections)
        if (c.fd >= 0)
            closeSocket(c.fd);
    closeSocket(m_listen);
    closeSocket(m_wake[0]);
    closeSocket(m_wake[1]);
}

// Scripts are handed out in the order they were added, one to each accepted connection. A script
// has to be queued before its client connects, because accept() takes it at that moment.
void ScriptedHttpServer::addConnection(std::vector<Reply> replies)
{
    std::lock_guard lock(m_mutex);
    m_scripts.push_back(std::move(replies));
}

std::string ScriptedHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// Each extra header has to bring its own "\r\n", since the blank line follows directly. ok("hi",
// "A: b\r\n") gives Content-Length: 2, then A: b, the blank line and the body.
std::string ScriptedHttpServer::ok(const std::string& body, const std::string& extraHeaders)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const
{
    // The server thread appends to the list, so the caller gets a copy made under the lock.
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Closed connections are counted too: they stay in the list, which keeps the index of each one
// valid.
int ScriptedHttpServer::connectionCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_connections.size());
}

int ScriptedHttpServer::openEarlierAtAccept(int connection) const
{
    std::lock_guard lock(m_mutex);
    // at() throws for a connection that has not been accepted yet, so a test waits for it first.
    return m_connections.at(std::size_t(connection)).openEarlierAtAccept;
}

// Runs `done` with m_mutex held, once at the start and again after notifications, and gives false
// if it is still not true after five seconds.
bool ScriptedHttpServer::waitFor(const std::function<bool()>& done) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(5), done);
}

bool ScriptedHttpServer::waitClosedByClient(int connection) const
{
    return waitFor([&] {
        // The size check lets a test wait for a connection that has yet to be accepted.
        return std::size_t(connection) < m_connections.size() && m_connections[std::size_t(connection)].closedByClient;
    });
}

bool ScriptedHttpServer::waitClosedByServer(int connection) const
{
    return waitFor([&] {
        return std::size_t(connection) < m_connections.size() && m_connections[std::size_t(connection)].closedByServer;
    });
}

void ScriptedHttpServer::run()
{
    for (;;) {
        // The poll list is built anew each round, with the wake socket at 0, the listener at 1 and
        // the open connections from 2 on. owners[i - 2] turns a place in it back into a connection
        // index, which differs once earlier ones have closed.
        std::vector<WSAPOLLFD> fds { { sock(m_wake[0]), POLLRDNORM, 0 }, { sock(m_listen), POLLRDNORM, 0 } };
        std::vector<int> owners;
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < m_connections.size(); ++i) {
                if (m_connections[i].fd >= 0) {
                    fds.push_back({ sock(m_connections[i].fd), POLLRDNORM, 0 });
                    owners.push_back(int(i));
                }
            }
        }
        if (::WSAPoll(fds.data(), ULONG(fds.size()), -1) < 0)
            continue;
        // The wake socket is looked at first, so stopping does not wait for a scripted reply.
        if (fds[0].revents)
            return;
        // Reads first: a client that closed one connection and then opened another is seen in that order.
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents)
                readFrom(owners[i - 2]);
        if (fds[1].revents)
            accept();
    }
}

void ScriptedHttpServer::accept()
{
    const SOCKET s = ::accept(sock(m_listen), nullptr, nullptr);
    if (s == INVALID_SOCKET)
        return;
    const int fd = static_cast<int>(s);
    std::lock_guard lock(m_mutex);
    Connection conn;
    conn.fd = fd;
    // With no script left the connection gets an empty one: its first request is recorded and then
    // the server closes it.
    if (!m_scripts.empty()) {
        conn.script.assign(m_scripts.front().begin(), m_scripts.front().end());
        m_scripts.pop_front();
    }
    for (Connection& earlier : m_connections) {
        if (earlier.fd < 0)
            continue;
        // A peek that does not wait: nothing to read is WSAPoll's zero.
        WSAPOLLFD p { sock(earlier.fd), POLLRDNORM, 0 };
        char c;
        // Readable with zero bytes to peek at means the client has closed. Finding that here keeps
        // the count to connections still open: if the first has ended and the second has not, the
        // third gets 1. Unread data makes the peek return 1, so that connection counts as open.
        const bool ended = ::WSAPoll(&p, 1, 0) > 0 && ::recv(sock(earlier.fd), &c, 1, MSG_PEEK) == 0;
        if (ended) {
            earlier.closedByClient = true;
            closeSocket(earlier.fd);
            earlier.fd = -1;
        } else {
            ++conn.openEarlierAtAccept;
        }
    }
    // Added only after the loop, so the new connection is not counted among the earlier ones.
    m_connections.push_back(std::move(conn));
    m_changed.notify_all();
}

// The caller holds m_mutex. Setting fd to -1 takes the connection out of later polls and keeps the
// destructor from closing the same handle again.
void ScriptedHttpServer::closeConnection(int index, bool byServer)
{
    Connection& conn = m_connections[std::size_t(index)];
    closeSocket(conn.fd);
    conn.fd = -1;
    (byServer ? conn.closedByServer : conn.closedByClient) = true;
    m_changed.notify_all();
}

void ScriptedHttpServer::readFrom(int index)
{
    char buf[65536];
    int fd;
    {
        std::lock_guard lock(m_mutex);
        fd = m_connections[std::size_t(index)].fd;
    }
    // Received without the lock, so tests can read the server's state meanwhile.
    const int n = ::recv(sock(fd), buf, sizeof buf, 0);
    std::lock_guard lock(m_mutex);
    Connection& conn = m_connections[std::size_t(index)];
    // A reset counts as closed by the client, just as an orderly end does.
    if (n <= 0) {
        closeConnection(index, false);
        return;
    }
    // One request may arrive in several pieces and one read may hold several requests, so bytes
    // are collected here and the loop takes out each complete one.
    conn.pending.append(buf, std::size_t(n));
    for (;;) {
        const std::size_t end = conn.pending.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        // A request is taken to end at its blank line, which is kept in the recorded text.
        // Whatever follows is read as the start of the next request.
        m_requests.push_back({ conn.pending.substr(0, end + 4), index });
        conn.pending.erase(0, end + 4);
        m_changed.notify_all();
        if (conn.script.empty()) {
            closeConnection(index, true);
            return;
        }
        const Reply reply = std::move(conn.script.front());
        conn.script.pop_front();
        // The delay passes with m_mutex held, so calls such as requests() return only after the
        // reply has been sent.
        if (reply.delay.count() > 0)
            std::this_thread::sleep_for(reply.delay);
        sendAll(conn.fd, reply.bytes);
        if (reply.close) {
            closeConnection(index, true);
            return;
        }
    }
}
