// patch_apply REFERENCE PATCH OUT SIZE: applies PATCH to REFERENCE into OUT (SIZE bytes) as the
// updater does, and prints the milliseconds it took.

#include "Patch.h"
#include "SafeFile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: patch_apply REFERENCE PATCH OUT SIZE\n");
        return 2;
    }
    const upd::UniqueFd ref(::open(argv[1], O_RDONLY | O_CLOEXEC));
    const upd::UniqueFd patch(::open(argv[2], O_RDONLY | O_CLOEXEC));
    const upd::UniqueFd out(::open(argv[3], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!ref || !patch || !out) {
        std::perror("open");
        return 1;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        upd::patch::applyFiles(ref.get(), patch.get(), out.get(), std::strtoull(argv[4], nullptr, 10));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("%lld\n", static_cast<long long>(ms.count()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "patch_apply: %s\n", e.what());
        return 1;
    }
    return 0;
}
