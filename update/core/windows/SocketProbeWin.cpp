#include "SocketProbe.h"

#include <winsock2.h>

namespace upd::net {

// curl's sockets are non-blocking already, so a peek never waits.
bool idleSocketOpen(curl_socket_t s)
{
    WSAPOLLFD p { s, POLLRDNORM, 0 };
    const int r = ::WSAPoll(&p, 1, 0);
    if (r == 0)
        return true;
    if (r < 0 || (p.revents & (POLLERR | POLLNVAL)))
        return false;
    char c;
    const int n = ::recv(s, &c, 1, MSG_PEEK);
    return n > 0 || (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK);
}

bool inputWaiting(curl_socket_t s)
{
    WSAPOLLFD p { s, POLLRDNORM, 0 };
    return ::WSAPoll(&p, 1, 0) != 0;
}

} // namespace upd::net
