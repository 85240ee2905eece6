#pragma once

#include <sys/types.h> // mode_t

namespace upd {

// What the file layer holds open: a file descriptor.
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
using FileMode = mode_t;

} // namespace upd
