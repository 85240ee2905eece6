#include "Loopback.h"

#include <chrono>
#include <stdexcept>
#include <winsock2.h>

namespace {

// Winsock is started once for the test program and left running until it ends.
void startWinsock()
{
    // The static's initialiser runs once, even when several threads arrive together. A failed
    // start is remembered, so later calls throw as well.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw std::runtime_error("WSAStartup failed");
}

SOCKET sock(int fd)
{
    return static_cast<SOCKET>(fd);
}

bool wouldBlock()
{
    // The error code has to be read before another Winsock call on this thread can replace it.
    const int e = ::WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINTR;
}

} // namespace

// Port 0 lets the system choose a free port; `bound` is read back from the socket, so it holds the
// real number either way.
int listenOnLoopback(std::uint16_t port, int backlog, std::uint16_t& bound)
{
    startWinsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        throw std::runtime_error("socket failed");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // No SO_REUSEADDR: on Windows it would let a second listener take a port already in use.
    int len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::closesocket(s);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    bound = ntohs(addr.sin_port);
    return static_cast<int>(s);
}

namespace loopback {

// No pipes to poll on Windows: a connected loopback pair.
WakePair makeWakePair()
{
    std::uint16_t port = 0;
    const int listener = listenOnLoopback(0, 1, port);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const SOCKET writer = ::socket(AF_INET, SOCK_STREAM, 0);
    // The connection completes in the listener's backlog before accept is called, so one thread
    // can make both ends.
    if (writer == INVALID_SOCKET || ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (writer != INVALID_SOCKET)
            ::closesocket(writer);
        ::closesocket(sock(listener));
        throw std::runtime_error("cannot make the wake-up pair");
    }
    const SOCKET reader = ::accept(sock(listener), nullptr, nullptr);
    ::closesocket(sock(listener));
    if (reader == INVALID_SOCKET) {
        ::closesocket(writer);
        throw std::runtime_error("cannot make the wake-up pair");
    }
    return { static_cast<int>(reader), static_cast<int>(writer) };
}

void signal(int writer, char c)
{
    ::send(sock(writer), &c, 1, 0);
}

int takeSignal(int reader)
{
    char c;
    // The cast keeps a signal byte apart from the failure value: 0xFF comes back as 255, not -1.
    return ::recv(sock(reader), &c, 1, 0) == 1 ? static_cast<unsigned char>(c) : -1;
}

int acceptClient(int listener)
{
    const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET)
        return -1;
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    return static_cast<int>(s);
}

// Returns the count of bytes read, 0 once the peer has ended, -2 when nothing has arrived yet and
// -1 on other errors.
long receive(int fd, char* buffer, std::size_t size)
{
    const int n = ::recv(sock(fd), buffer, int(size), 0);
    if (n < 0 && wouldBlock())
        return -2;
    return long(n);
}

bool endedByPeer(int fd)
{
    // On a non-blocking socket, nothing to read yet is an error of its own, not a zero.
    char c;
    // The peek leaves the byte in the socket's queue, so a later receive still gets it.
    return ::recv(sock(fd), &c, 1, MSG_PEEK) == 0;
}

void closeSocket(int fd)
{
    ::closesocket(sock(fd));
}

void waitReadable(const std::vector<int>& fds, std::vector<bool>& ready)
{
    std::vector<WSAPOLLFD> polled;
    for (int fd : fds)
        polled.push_back({ sock(fd), POLLRDNORM, 0 });
    ready.assign(fds.size(), false);
    if (::WSAPoll(polled.data(), ULONG(polled.size()), -1) < 0)
        return;
    // Errors and hang-ups count as ready too, so the caller goes on to read and finds the end.
    for (std::size_t i = 0; i < fds.size(); ++i)
        ready[i] = polled[i].revents != 0;
}

void sendAll(int fd, const std::string& bytes, const std::atomic<bool>& stop)
{
    using Clock = std::chrono::steady_clock;
    std::size_t sent = 0;
    // The ten-second limit runs from the last progress, not from the start, so a slow client that
    // keeps reading is served to the end.
    auto moved = Clock::now();
    while (sent < bytes.size() && !stop) {
        const int n = ::send(sock(fd), bytes.data() + sent, int(bytes.size() - sent), 0);
        if (n > 0) {
            sent += std::size_t(n);
            moved = Clock::now();
            continue;
        }
        if (n < 0 && !wouldBlock())
            return; // the client went away; what it saw is its business
        if (Clock::now() - moved > std::chrono::seconds(10))
            return;
        // The wait is cut into 100 ms pieces so that `stop` is looked at again even when the
        // client reads nothing.
        WSAPOLLFD p { sock(fd), POLLWRNORM, 0 };
        ::WSAPoll(&p, 1, 100);
    }
}

} // namespace loopback
