/*
 * Gives the fuzz targets a check that stays active in builds with NDEBUG, a text view of the raw
 * input and a range test for GBK lead bytes.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A broken invariant: say which, then abort so libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);                         \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

namespace fuzz {

// Copies nothing: the view may hold NUL bytes and is valid only as long as `data`.
inline std::string_view bytes(const unsigned char* data, std::size_t size)
{
    return { reinterpret_cast<const char*>(data), size };
}

// Looks at one byte only, so the caller must check that a trail byte follows.
inline bool isGbkLead(unsigned char c)
{
    return c >= 0x81 && c <= 0xFE;
}

} // namespace fuzz
