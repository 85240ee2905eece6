/*
 * Wraps POSIX sockets, a pipe and poll() for servers that wait on several descriptors at once. The
 * reader of a wake pair can sit beside the listener and the clients in waitReadable(), so signal()
 * from another thread ends the wait. Accepted sockets are non-blocking, which is why receive() has
 * a "nothing yet" result and sendAll() polls between writes.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

int listenOnLoopback(std::uint16_t port, int backlog, std::uint16_t& bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    socklen_t len = sizeof addr;
    // getsockname overwrites addr with the real address, so a request for port 0 yields the port
    // the system chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    bound = ntohs(addr.sin_port);
    return fd;
}

namespace loopback {

WakePair makeWakePair()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    return { fds[0], fds[1] };
}

void signal(int writer, char c)
{
    [[maybe_unused]] const ssize_t n = ::write(writer, &c, 1);
}

int takeSignal(int reader)
{
    char c;
    // The cast keeps a signalled 0xFF (255) apart from the -1 for failure.
    return ::read(reader, &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
}

int acceptClient(int listener)
{
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

long receive(int fd, char* buffer, std::size_t size)
{
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return -2;
    return long(n);
}

bool endedByPeer(int fd)
{
    char c;
    // Peeking leaves a waiting byte for receive(). No data gives -1 here, which counts as not
    // ended.
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void closeSocket(int fd)
{
    ::close(fd);
}

void waitReadable(const std::vector<int>& fds, std::vector<bool>& ready)
{
    std::vector<pollfd> polled;
    for (int fd : fds)
        polled.push_back({ fd, POLLIN, 0 });
    ready.assign(fds.size(), false);
    if (::poll(polled.data(), polled.size(), -1) < 0)
        return;
    // Hang-ups and errors count as ready too, so the caller's next read meets them.
    for (std::size_t i = 0; i < fds.size(); ++i)
        ready[i] = polled[i].revents != 0;
}

void sendAll(int fd, const std::string& bytes, const std::atomic<bool>& stop)
{
    using Clock = std::chrono::steady_clock;
    std::size_t sent = 0;
    auto moved = Clock::now();
    while (sent < bytes.size() && !stop) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            // The 10 s run from the last progress, so a slow client that keeps reading is not cut
            // off.
            moved = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return; // the client went away; what it saw is its business
        if (Clock::now() - moved > std::chrono::seconds(10))
            return;
        // Waits at most 100 ms at a time, so `stop` is noticed soon.
        pollfd p { fd, POLLOUT, 0 };
        ::poll(&p, 1, 100);
    }
}

} // namespace loopback
