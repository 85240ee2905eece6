/*
 * Applies the optional file-size limit through setrlimit and hands the narrow arguments to
 * driverMain unchanged.
 */
#include "DriverEntry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

bool applyFileSizeLimit()
{
    const char* text = std::getenv("UPDATE_DRIVER_FSIZE");
    if (!text || !*text)
        return true;
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(text, &end, 10);
    // "10k" stops at the k and is refused.
    if (*end != '\0') {
        std::fprintf(stderr, "update-driver: UPDATE_DRIVER_FSIZE must be a byte count\n");
        return false;
    }
    // By default this signal would end the process at the first write past the limit.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit { rlim_t(bytes), rlim_t(bytes) };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::perror("update-driver: setrlimit");
        return false;
    }
    return true;
}

int main(int argc, char** argv)
{
    return driverMain(std::vector<std::string>(argv, argv + argc), '/');
}
