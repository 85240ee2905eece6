/*
 * Relays TCP connections to a port on loopback and delays what comes back, to imitate a poor line.
 * One thread accepts; each connection gets a worker, which reads from the server and stamps each
 * chunk with a due time, plus a writer that sends the chunks when due and an upstream thread for
 * the other direction. Sockets are only shut down while threads may use them and are closed in the
 * destructor, after the joins.
 */
#include "LossyRelay.h"

#include "support/Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Repeats until everything is out, as send may take only part. MSG_NOSIGNAL turns a closed peer
// into an error instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

int connectTo(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    // Without this, Nagle's algorithm could hold small writes back and add delay that the link
    // settings do not account for.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

LossyRelay::LossyRelay(std::uint16_t targetPort, Link link)
    : m_target(targetPort)
    , m_link(link)
{
    // Must come before the thread, which polls m_listen from its first pass.
    m_listen = listenOnLoopback(0, 16, m_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

LossyRelay::~LossyRelay()
{
    m_stop = true;
    shutdown(m_listen, SHUT_RDWR);
    // Once the acceptor is joined, m_workers can no longer grow, so it is walked below without the
    // lock.
    if (m_acceptor.joinable())
        m_acceptor.join();
    {
        // Shutting the sockets down wakes workers blocked in recv. The lock is released before the
        // joins, because serve() takes it to register its server socket.
        const std::lock_guard lock(m_mutex);
        for (int fd : m_fds)
            shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : m_workers)
        t.join();
    for (int fd : m_fds)
        close(fd);
    close(m_listen);
}

void LossyRelay::acceptLoop()
{
    while (!m_stop) {
        pollfd p { m_listen, POLLIN, 0 };
        // The timeout bounds how long a stop can go unnoticed to about 100 ms.
        if (poll(&p, 1, 100) <= 0)
            continue;
        const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::lock_guard lock(m_mutex);
        m_fds.push_back(client);
        m_workers.emplace_back([this, client] { serve(client); });
    }
}

// Client to server passes straight; server to client goes through the simulated link.
void LossyRelay::serve(int client)
{
    const int server = connectTo(m_target);
    if (server < 0) {
        // Only shut down: m_fds holds the descriptor and the destructor closes it.
        shutdown(client, SHUT_RDWR);
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        m_fds.push_back(server);
    }
    // Each connection has its own repeatable sequence: with seed 7 the first uses 7, the second 8.
    std::mt19937 rng(m_link.seed + m_connections++);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    struct Chunk
    {
        Clock::time_point due;
        std::string bytes;
    };
    std::mutex qm;
    std::condition_variable qc;
    std::deque<Chunk> queue;
    bool ended = false;

    std::thread upstream([&] {
        char buf[16384];
        while (true) {
            const ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0 || !sendAll(server, buf, size_t(n)))
                break;
        }
        // Ends the recv on the server socket below, and with it the connection.
        shutdown(server, SHUT_RDWR);
    });
    std::thread writer([&] {
        std::unique_lock lock(qm);
        while (true) {
            qc.wait(lock, [&] { return ended || !queue.empty(); });
            // Reached with an empty queue only after the end, so chunks still queued are sent
            // first.
            if (queue.empty())
                return;
            Chunk c = std::move(queue.front());
            queue.pop_front();
            // Unlocked while sleeping and sending, so the reader goes on stamping chunks at their
            // real arrival.
            lock.unlock();
            std::this_thread::sleep_until(c.due);
            const bool ok = sendAll(client, c.bytes.data(), c.bytes.size());
            lock.lock();
            if (!ok)
                return;
        }
    });

    Clock::time_point last = Clock::now();
    char buf[1500];
    while (true) {
        const ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        const auto now = Clock::now();
        // With 20 ms delay, 40 ms jitter and a draw of 0.5, the chunk is due 40 ms after it came.
        auto due = now + std::chrono::milliseconds(m_link.delayMs)
            + std::chrono::microseconds(int(unit(rng) * m_link.jitterMs * 1000));
        // At 3 percent a draw of 0.02 counts as lost; a next draw of 0.5 between 200 and 600 adds
        // 400 ms.
        if (unit(rng) * 100.0 < m_link.lossPercent) {
            ++m_stalls;
            due += std::chrono::milliseconds(
                m_link.retransmitMinMs + int(unit(rng) * (m_link.retransmitMaxMs - m_link.retransmitMinMs)));
        }
        // TCP delivers in order: nothing overtakes a stalled segment.
        if (due < last)
            due = last;
        last = due;
        const std::lock_guard lock(qm);
        queue.push_back({ due, std::string(buf, size_t(n)) });
        qc.notify_one();
    }
    {
        const std::lock_guard lock(qm);
        ended = true;
        qc.notify_one();
    }
    // The writer drains the queue before the client is shut down; that shutdown then wakes the
    // upstream thread for its join.
    writer.join();
    shutdown(client, SHUT_RDWR);
    upstream.join();
}
