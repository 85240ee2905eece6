#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The loopback sockets the test servers use, in each platform's form. Sockets are kept in ints:
// Winsock's handle values are small in practice.

// A listening TCP socket on 127.0.0.1; port 0 takes a free one. Returns the socket and sets
// `bound` to its port; throws std::runtime_error when it cannot listen.
int listenOnLoopback(std::uint16_t port, int backlog, std::uint16_t& bound);

namespace loopback {

// A one-way channel that wakes a thread waiting in waitReadable(); throws when it cannot be made.
struct WakePair
{
    int reader = -1;
    int writer = -1;
};
WakePair makeWakePair();
void signal(int writer, char c);
// The next signalled character, or -1.
int takeSignal(int reader);

// An accepted connection, in non-blocking mode; -1 when none was waiting.
int acceptClient(int listener);
// Bytes read, 0 once the peer has ended, -1 on an error; a spurious wake-up reads as -2.
long receive(int fd, char* buffer, std::size_t size);
// Whether the peer has closed `fd`, without waiting.
bool endedByPeer(int fd);
void closeSocket(int fd);

// Waits until one of `fds` can be read (or has ended); `ready` gets one flag per socket.
void waitReadable(const std::vector<int>& fds, std::vector<bool>& ready);

// Sends `bytes` unless the peer goes away, `stop` is set, or nothing moves for 10 s: a client
// that stopped reading must not hold the server's thread for good.
void sendAll(int fd, const std::string& bytes, const std::atomic<bool>& stop);

} // namespace loopback
