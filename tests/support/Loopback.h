#pragma once

#include <cstdint>

// A listening TCP socket on 127.0.0.1; port 0 takes a free one. Returns the socket and sets
// `bound` to its port; throws std::runtime_error when it cannot listen.
int listenOnLoopback(std::uint16_t port, int backlog, std::uint16_t& bound);
