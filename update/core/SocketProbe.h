#pragma once

#include <curl/curl.h>

// Looks at an idle connection without taking anything from it.
namespace upd::net {

// Open: nothing to read, or bytes waiting. Closed: the peer hung up or the socket failed.
bool idleSocketOpen(curl_socket_t s);
// Something to read, or an end or error to take note of.
bool inputWaiting(curl_socket_t s);

} // namespace upd::net
