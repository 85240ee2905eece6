#pragma once

#include "ChildProcess.h"

#include <filesystem>
#include <memory>
#include <string>

// nginx in the foreground as one process on 127.0.0.1, with everything it writes below `work`.
// `serverBlock` is what its one server block holds besides the listen line ("root /x;",
// locations); `logging` the http block's access log directives.
class NginxServer
{
public:
    NginxServer(const std::filesystem::path& work, const std::string& serverBlock,
        const std::string& logging = "access_log off;");
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    bool start(const std::string& serverBlock, const std::string& logging);

    std::filesystem::path m_work;
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};
