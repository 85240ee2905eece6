#pragma once

#include <sys/types.h>

namespace upd {

// What the file layer holds open: a file descriptor.
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
using ProcessId = pid_t;
using FileMode = mode_t;

} // namespace upd
