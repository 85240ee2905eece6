#pragma once

#include "FileDigest.h"
#include "NativeHandle.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace upd::patch {

// Patches are one zstd frame compressed with the earlier file as its prefix; the decoder's window
// must reach back over the reference and the result, so both stay within it.
inline constexpr std::uint64_t kWindow = std::uint64_t(1) << 31;
inline constexpr int kWindowLog = 31;

// Makes `out` (exactly its size) from `reference` and `patch`. False, with the reason in `why`,
// when the patch is no single frame against this reference or does not fill `out` exactly.
// `progress` hears how many bytes of `out` are written now and then.
bool apply(std::span<const unsigned char> reference, std::span<const unsigned char> patch, std::span<unsigned char> out,
    std::string* why, const std::function<void(std::size_t)>& progress = {});

// As apply(), from and into files: the reference and the patch mapped, `size` bytes written into
// `outFd` (an empty temporary file, given its room first so that a full disk fails here). Memory
// stays flat: the pages behind go back to the system as the output grows. Returns the size and
// hash of what it wrote, taken as it was written. Throws FileError.
FileDigest applyFiles(NativeHandle referenceFd, NativeHandle patchFd, NativeHandle outFd, std::uint64_t size,
    const std::function<void()>& progress = {});

} // namespace upd::patch
