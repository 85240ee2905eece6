// Patches against a fixed reference: the applier never writes past its output, never reads past
// its inputs, and either fills the output exactly or says why not. Input: 3 bytes of output size
// (big-endian, at most 16 MiB), then the patch.

#include "FuzzCheck.h"
#include "Patch.h"

#include <string>
#include <vector>

namespace {

// The reference the seeds were made against with zstd --patch-from (and a few bytes changed).
const std::vector<unsigned char>& reference()
{
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> r(32768);
        std::uint32_t x = 1;
        for (std::size_t i = 0; i < r.size(); ++i) {
            x = x * 1103515245u + 12345u;
            r[i] = (i / 512) % 2 ? static_cast<unsigned char>('a' + i % 26) : static_cast<unsigned char>(x >> 16);
        }
        return r;
    }();
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::size_t outSize = (std::size_t(data[0]) << 16 | std::size_t(data[1]) << 8 | data[2]) % (16u << 20);
    // Guard bytes behind the output show any write past it.
    std::vector<unsigned char> out(outSize + 64, 0xA5);
    std::string why;
    const bool ok = upd::patch::apply(reference(), { data + 3, size - 3 }, { out.data(), outSize }, &why);
    FUZZ_CHECK(ok || !why.empty());
    for (std::size_t i = outSize; i < out.size(); ++i)
        FUZZ_CHECK(out[i] == 0xA5);
    if (ok) {
        // The same patch makes the same bytes again.
        std::vector<unsigned char> again(outSize);
        FUZZ_CHECK(upd::patch::apply(reference(), { data + 3, size - 3 }, { again.data(), outSize }, nullptr));
        FUZZ_CHECK(std::equal(again.begin(), again.end(), out.begin()));
    }
    return 0;
}
