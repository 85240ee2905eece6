/*
 * Signs a file by running minisign as a child process, and reads the key id out of a signature's
 * text. sign waits for the child and reports any unsuccessful end as a Failure; keyIdText starts
 * no process.
 */
#include "Signing.h"

#include "Errors.h"
#include "Minisign.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace publish {

void sign(const fs::path& secretKey, const fs::path& file, const std::string& comment, const fs::path& signatureFile)
{
    std::vector<std::string> args { "minisign", "-S", "-s", fs::absolute(secretKey).string(), "-t", comment, "-x",
        signatureFile.string(), "-m", fs::absolute(file).string() };
    // These pointers lead into the strings of args, which must stay unchanged until execvp; the
    // null marks the end.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Puts earlier messages on the terminal before minisign's prompt.
    std::cout.flush();
    const pid_t pid = fork();
    if (pid < 0)
        throw Failure(std::string("cannot start minisign: ") + std::strerror(errno));
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // Saved first, as fprintf may change errno.
        const int err = errno;
        std::fprintf(stderr, "update-publish: cannot run minisign: %s\n", std::strerror(err));
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, so EINTR tries again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw Failure(std::string("lost track of minisign: ") + std::strerror(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Failure(std::string("minisign could not sign")
            + (WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")" : ""));
}

std::string keyIdText(const std::string& signatureText)
{
    const auto sig = upd::minisign::parseSignature(signatureText);
    if (!sig)
        return "unknown";
    std::string out;
    char buf[4];
    // Bytes are printed last to first: 12 34 would give "3412".
    for (auto it = sig->keyId.rbegin(); it != sig->keyId.rend(); ++it) {
        std::snprintf(buf, sizeof buf, "%02X", unsigned(*it));
        out += buf;
    }
    return out;
}

} // namespace publish
