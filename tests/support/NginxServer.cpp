/*
 * Runs nginx on a loopback port, with its configuration, logs and temporary folders under the work
 * folder. Each attempt picks a port, writes a new configuration for it, starts the process and
 * connects until something answers. The process is held as a ChildProcess, whose destruction ends
 * it.
 */
#include "NginxServer.h"

#include "FileText.h"
#include "Loopback.h"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Lets the system choose by listening on port 0, then closes that socket so nginx can bind the
// port. Nothing reserves it in between.
int freePort()
{
    std::uint16_t port = 0;
    ::close(listenOnLoopback(0, 1, port));
    return port;
}

bool accepts(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0)
        ::close(s);
    return ok;
}

} // namespace

NginxServer::NginxServer(const fs::path& work, const std::string& serverBlock, const std::string& logging)
    : m_work(work)
{
    fs::create_directories(m_work / "logs");
    // The free port may be taken before nginx binds it; then it ends, and another is tried.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start(serverBlock, logging))
            return;
    m_process.reset();
    throw std::runtime_error("nginx did not start: " + readFile(m_work / "error.log"));
}

NginxServer::~NginxServer() = default;

bool NginxServer::start(const std::string& serverBlock, const std::string& logging)
{
    m_port = freePort();
    const std::string w = m_work.string();
    // With daemon and master process off, nginx stays the very process that was spawned, so
    // running() and the signals of ChildProcess apply to the server itself. The temporary stream
    // closes with this statement, so the file is complete before nginx reads it.
    std::ofstream(m_work / "nginx.conf", std::ios::binary | std::ios::trunc)
        << ("daemon off;\nmaster_process off;\nworker_processes 1;\npid " + w + "/nginx.pid;\nerror_log " + w
               + "/error.log;\nevents { worker_connections 64; }\nhttp {\n  " + logging + "\n  client_body_temp_path "
               + w + "/body;\n  proxy_temp_path " + w + "/proxy;\n  fastcgi_temp_path " + w
               + "/fastcgi;\n  uwsgi_temp_path " + w + "/uwsgi;\n  scgi_temp_path " + w
               + "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + ";\n    " + serverBlock
               + "\n  }\n}\n");
    m_process = std::make_unique<ChildProcess>(
        std::vector<std::string> { "nginx", "-e", w + "/error.log", "-p", w, "-c", w + "/nginx.conf" },
        m_work / "stdout.log");
    // 200 tries 25 ms apart give nginx about 5 s to start.
    for (int i = 0; i < 200; ++i) {
        if (accepts(m_port))
            return true;
        if (!m_process->running())
            return false; // the port was taken meanwhile, or the configuration failed
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Still running but not answering: it is ended here, before another attempt rewrites its
    // configuration.
    m_process.reset();
    return false;
}
