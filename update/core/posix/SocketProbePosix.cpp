/*
 * Asks about a socket's state with a poll that has a zero timeout, so neither function waits or
 * takes input away.
 */
#include "SocketProbe.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace upd::net {

bool idleSocketOpen(curl_socket_t s)
{
    pollfd p { s, POLLIN, 0 };
    const int r = ::poll(&p, 1, 0);
    if (r == 0)
        return true; // nothing to read: open and idle
    if (r < 0 || (p.revents & (POLLERR | POLLNVAL)))
        return false;
    char c;
    // recv gives 0 once the peer has closed; MSG_PEEK leaves a waiting byte for the real reader.
    const ssize_t n = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

bool inputWaiting(curl_socket_t s)
{
    pollfd p { s, POLLIN, 0 };
    return ::poll(&p, 1, 0) != 0;
}

} // namespace upd::net
