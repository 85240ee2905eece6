#pragma once

#include <cstdint>

namespace upd {

// What the file layer holds open: a HANDLE, kept as void* so that this header needs no
// <windows.h>. INVALID_HANDLE_VALUE never gets this far: the layer keeps nullptr for "none".
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
// Windows keeps no permission bits; the value is carried and ignored.
using FileMode = unsigned;

} // namespace upd
