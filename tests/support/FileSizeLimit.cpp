/*
 * Sets the soft file-size limit and the SIGXFSZ handler, and puts both back on destruction.
 */
#include "FileSizeLimit.h"

#include <csignal>
#include <sys/resource.h>

FileSizeLimit::FileSizeLimit(std::uint64_t bytes)
{
    rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    m_old[0] = old.rlim_cur;
    m_old[1] = old.rlim_max;
    // Ignored before the limit drops, because the signal's default action ends the process.
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old;
    lower.rlim_cur = rlim_t(bytes);
    setrlimit(RLIMIT_FSIZE, &lower);
}

FileSizeLimit::~FileSizeLimit()
{
    const rlimit old { rlim_t(m_old[0]), rlim_t(m_old[1]) };
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, m_oldHandler);
}

bool FileSizeLimit::supported()
{
    return true;
}
