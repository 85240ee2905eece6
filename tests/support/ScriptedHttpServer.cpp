// One server for both platforms; the socket calls are Loopback's.
#include "ScriptedHttpServer.h"

using namespace loopback;

ScriptedHttpServer::ScriptedHttpServer(std::uint16_t port)
{
    m_listen = listenOnLoopback(port, 16, m_port);
    // The destructor does not run when a constructor throws, so the listening socket has to be
    // closed here.
    try {
        m_wake = makeWakePair();
    } catch (...) {
        closeSocket(m_listen);
        throw;
    }
    // Started last, because run() uses both the listening socket and the wake pair at once.
    m_thread = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    // The flag goes first, as sendAll() is given it and the thread may be inside a send; the
    // signal then wakes a thread waiting in waitReadable(). The sockets are closed only after the
    // join, when nothing else uses them.
    m_stop = true;
    signal(m_wake.writer, 'q');
    m_thread.join();
    for (Connection& c : m_connections)
        if (c.fd >= 0)
            closeSocket(c.fd);
    closeSocket(m_listen);
    closeSocket(m_wake.reader);
    closeSocket(m_wake.writer);
}

void ScriptedHttpServer::release()
{
    signal(m_wake.writer, 'r');
}

void ScriptedHttpServer::addConnection(std::vector<Reply> replies)
{
    // Scripts are handed out in the order added, one to each accepted connection.
    std::lock_guard lock(m_mutex);
    m_scripts.push_back(std::move(replies));
}

std::string ScriptedHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string ScriptedHttpServer::ok(const std::string& body, const std::string& extraHeaders)
{
    // Each extra header must bring its own \r\n; the one after them makes the blank line that ends
    // the head. The body "abc" gives Content-Length: 3.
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
    // Closed connections count too: entries are never removed, so an index stays valid for the
    // server's lifetime.
    return int(m_connections.size());
}

int ScriptedHttpServer::openEarlierAtAccept(int connection) const
{
    std::lock_guard lock(m_mutex);
    return m_connections.at(std::size_t(connection)).openEarlierAtAccept;
}

bool ScriptedHttpServer::waitFor(const std::function<bool()>& done) const
{
    // The predicate runs with m_mutex held, so it reads the members directly instead of calling
    // requests() or connectionCount(). False means that 5 seconds passed without it holding.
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
        std::vector<int> fds { m_wake.reader, m_listen };
        // fds holds the wake reader and the listener first, so the connection at fds[i] is
        // owners[i - 2]. With connections 0 and 2 open, owners is {0, 2} and fds[3] belongs to
        // connection 2.
        std::vector<int> owners;
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < m_connections.size(); ++i) {
                if (m_connections[i].fd >= 0) {
                    fds.push_back(m_connections[i].fd);
                    owners.push_back(int(i));
                }
            }
        }
        std::vector<bool> ready;
        waitReadable(fds, ready);
        if (ready[0]) {
            const int c = takeSignal(m_wake.reader);
            if (c < 0 || c == 'q')
                return;
            releaseHeld();
            // Sockets that were ready as well are still readable in the next round, which builds
            // the list anew.
            continue;
        }
        // Reads first: a client that closed one connection and then opened another is seen in that order.
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (ready[i])
                readFrom(owners[i - 2]);
        if (ready[1])
            accept();
    }
}

void ScriptedHttpServer::accept()
{
    const int fd = acceptClient(m_listen);
    if (fd < 0)
        return;
    std::lock_guard lock(m_mutex);
    Connection conn;
    conn.fd = fd;
    if (!m_scripts.empty()) {
        conn.script.assign(m_scripts.front().begin(), m_scripts.front().end());
        m_scripts.pop_front();
    }
    // A client may have closed an earlier connection since the last round of reads. Checking each
    // one now keeps such a connection out of the count of those still open.
    for (Connection& earlier : m_connections) {
        if (earlier.fd < 0)
            continue;
        if (endedByPeer(earlier.fd)) {
            earlier.closedByClient = true;
            closeSocket(earlier.fd);
            earlier.fd = -1;
        } else {
            ++conn.openEarlierAtAccept;
        }
    }
    m_connections.push_back(std::move(conn));
    m_changed.notify_all();
}

// The caller holds m_mutex. An fd of -1 marks the entry as closed, and run(), accept() and
// releaseHeld() pass over it.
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
        // The lock is not kept during receive(). The fd stays valid, since while the thread runs
        // only this thread closes connections.
        std::lock_guard lock(m_mutex);
        fd = m_connections[std::size_t(index)].fd;
    }
    const long n = receive(fd, buf, sizeof buf);
    // -2 leaves the connection as it is; zero and other negative results count as closed by the
    // client.
    if (n == -2)
        return;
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
        // Cleared before answer() is called, whose loop does not run while a reply is held.
        // Requests that arrived in the meantime wait in pending and are answered then.
        conn.held.reset();
        sendAll(conn.fd, reply.released, m_stop);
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
    // Called with m_mutex held. One read can bring several requests or part of one: each blank
    // line ends a request, and an unfinished rest stays in pending.
    while (!conn.held) {
        const std::size_t end = conn.pending.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        m_requests.push_back({ conn.pending.substr(0, end + 4), index });
        conn.pending.erase(0, end + 4);
        m_changed.notify_all();
        // A request beyond the script is still recorded, then the connection is closed without a
        // reply.
        if (conn.script.empty()) {
            closeConnection(index, true);
            return;
        }
        const Reply reply = std::move(conn.script.front());
        conn.script.pop_front();
        // The sleep happens with m_mutex held, so requests() and the wait functions block until it
        // is over.
        if (reply.delay.count() > 0)
            std::this_thread::sleep_for(reply.delay);
        sendAll(conn.fd, reply.bytes, m_stop);
        if (!reply.released.empty()) {
            // The close flag is kept with the held reply and takes effect in releaseHeld(), after
            // the second part is sent.
            conn.held = reply;
            return;
        }
        if (reply.close) {
            closeConnection(index, true);
            return;
        }
    }
}
