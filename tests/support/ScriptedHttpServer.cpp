#include "ScriptedHttpServer.h"

#include "Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return; // the client went away; what it saw is its business
        sent += std::size_t(n);
    }
}

} // namespace

ScriptedHttpServer::ScriptedHttpServer(std::uint16_t port)
{
    m_listen = listenOnLoopback(port, 16, m_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(m_listen);
        throw std::runtime_error("pipe failed");
    }
    m_thread = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    const char c = 'q';
    [[maybe_unused]] ssize_t n = ::write(m_wake[1], &c, 1);
    m_thread.join();
    for (Connection& c : m_connections)
        if (c.fd >= 0)
            ::close(c.fd);
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void ScriptedHttpServer::release()
{
    const char c = 'r';
    [[maybe_unused]] ssize_t n = ::write(m_wake[1], &c, 1);
}

void ScriptedHttpServer::addConnection(std::vector<Reply> replies)
{
    std::lock_guard lock(m_mutex);
    m_scripts.push_back(std::move(replies));
}

std::string ScriptedHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string ScriptedHttpServer::ok(const std::string& body, const std::string& extraHeaders)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int ScriptedHttpServer::connectionCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_connections.size());
}

int ScriptedHttpServer::openEarlierAtAccept(int connection) const
{
    std::lock_guard lock(m_mutex);
    return m_connections.at(std::size_t(connection)).openEarlierAtAccept;
}

bool ScriptedHttpServer::waitFor(const std::function<bool()>& done) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(5), done);
}

bool ScriptedHttpServer::waitClosedByClient(int connection) const
{
    return waitFor([&] {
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
        std::vector<pollfd> fds { { m_wake[0], POLLIN, 0 }, { m_listen, POLLIN, 0 } };
        std::vector<int> owners;
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < m_connections.size(); ++i) {
                if (m_connections[i].fd >= 0) {
                    fds.push_back({ m_connections[i].fd, POLLIN, 0 });
                    owners.push_back(int(i));
                }
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents) {
            char c = 'q';
            if (::read(m_wake[0], &c, 1) != 1 || c == 'q')
                return;
            releaseHeld();
            continue;
        }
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
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::lock_guard lock(m_mutex);
    Connection conn;
    conn.fd = fd;
    if (!m_scripts.empty()) {
        conn.script.assign(m_scripts.front().begin(), m_scripts.front().end());
        m_scripts.pop_front();
    }
    for (Connection& earlier : m_connections) {
        if (earlier.fd < 0)
            continue;
        char c;
        const ssize_t n = ::recv(earlier.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            earlier.closedByClient = true;
            ::close(earlier.fd);
            earlier.fd = -1;
        } else {
            ++conn.openEarlierAtAccept;
        }
    }
    m_connections.push_back(std::move(conn));
    m_changed.notify_all();
}

void ScriptedHttpServer::closeConnection(int index, bool byServer)
{
    Connection& conn = m_connections[std::size_t(index)];
    ::close(conn.fd);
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
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::lock_guard lock(m_mutex);
    Connection& conn = m_connections[std::size_t(index)];
    if (n <= 0) {
        closeConnection(index, false);
        return;
    }
    conn.pending.append(buf, std::size_t(n));
    answer(index);
}

void ScriptedHttpServer::releaseHeld()
{
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_connections.size(); ++i) {
        Connection& conn = m_connections[i];
        if (conn.fd < 0 || !conn.held)
            continue;
        const Reply reply = std::move(*conn.held);
        conn.held.reset();
        sendAll(conn.fd, reply.released);
        if (reply.close) {
            closeConnection(int(i), true);
            continue;
        }
        answer(int(i));
    }
}

void ScriptedHttpServer::answer(int index)
{
    Connection& conn = m_connections[std::size_t(index)];
    while (!conn.held) {
        const std::size_t end = conn.pending.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        m_requests.push_back({ conn.pending.substr(0, end + 4), index });
        conn.pending.erase(0, end + 4);
        m_changed.notify_all();
        if (conn.script.empty()) {
            closeConnection(index, true);
            return;
        }
        const Reply reply = std::move(conn.script.front());
        conn.script.pop_front();
        if (reply.delay.count() > 0)
            std::this_thread::sleep_for(reply.delay);
        sendAll(conn.fd, reply.bytes);
        if (!reply.released.empty()) {
            conn.held = reply;
            return;
        }
        if (reply.close) {
            closeConnection(index, true);
            return;
        }
    }
}
