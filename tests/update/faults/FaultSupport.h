#pragma once

// Shared pieces of the fault tests: a raw-socket HTTP server that serves a folder and can be told
// to misbehave per address, the update-driver as a child process, and signed releases.

#include "support/ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace faults {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p);
void writeFile(const fs::path& p, const std::string& bytes);
// BLAKE2b-256 of a file's bytes as hex; nullopt when it cannot be read.
std::optional<std::string> fileHash(const fs::path& p);
std::string bytesHash(const std::string& bytes);
// `size` bytes from a seeded generator, different for each seed.
std::string randomBytes(std::size_t size, std::uint64_t seed);
// Files below `dir` as relative names, hidden temporaries included.
std::set<std::string> filesBelow(const fs::path& dir);
// The build's bin/ folder (from TEST_BINARY_DIR).
fs::path binDir();
// True in the ASan/UBSan build, whose processes need far more memory.
bool sanitized();

// Files of the user's (relative name -> bytes) in shapes a careless sweep takes for its own: the
// old temporary form's and the updater's own made by hand, in the program folder, update/ and
// the listed subfolder `listed`.
std::map<std::string, std::string> userFiles(const std::string& listed);
// The relative names of `files` whose bytes below `app` are not those given.
std::vector<std::string> changedFiles(const fs::path& app, const std::map<std::string, std::string>& files);
// Whether `rel` has the updater's temporary form; `target` gets the file it stands beside.
bool isTemporary(const std::string& rel, std::string* target = nullptr);

// A minisign key pair made without a password.
struct Keys
{
    fs::path secretKey;
    std::string publicKeyLine; // the base64 line that goes into zerv.ini
};
Keys makeKeys(const fs::path& dir);
// update-publish DIR --subsys SUBSYS --sign KEY --stamp STAMP [--signed-time T], allowed to go back
// behind an earlier release (the faults include rollbacks), then `extraArgs`; throws with its
// output on failure.
void publish(const fs::path& dir, const std::string& subsys, const Keys& keys, const std::string& stamp,
    std::optional<std::int64_t> signedTime = std::nullopt, const std::vector<std::string>& extraArgs = {});
// Signs DIR/SUBSYS.htm as it stands now, as update-publish would, at `signedTime`.
void signList(const fs::path& dir, const std::string& subsys, const Keys& keys, std::int64_t signedTime);
// zerv.ini with the given SubSys and publisher key, and an empty update folder.
void makeAppFolder(const fs::path& app, const std::string& subsys, const std::string& publicKeyLine);

// HTTP/1.1 server on 127.0.0.1, one thread per connection. A request for /dl/NAME is answered
// from the file NAME below the served folder (404 when missing), unless a fault is set for its
// target: then the fault builds the raw bytes from the file's content.
class FaultServer
{
public:
    struct Reply
    {
        Reply(std::string b, bool closeAfter = false)
            : bytes(std::move(b))
            , close(closeAfter)
        {
        }
        std::string bytes; // sent exactly as given
        bool close = false; // close the connection after sending
        // Sent after a pause, once the client has had time to read `bytes`.
        std::string later;
        std::chrono::milliseconds pause { 0 };
        // After `bytes`, `later` is sent again and again until the client goes away.
        bool endless = false;
    };
    // Gets the file's bytes (nullopt when missing) and returns what to send.
    using Fault = std::function<Reply(const std::optional<std::string>& file)>;
    struct Request
    {
        std::string target;
        int connection = 0;
    };

    explicit FaultServer(fs::path root);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    // "http://127.0.0.1:PORT/dl/".
    std::string baseUrl() const;
    void setFault(const std::string& target, Fault fault);
    std::vector<Request> requests() const;
    // The last request for `target`, or nullopt.
    std::optional<Request> lastRequestFor(const std::string& target) const;

    static std::string ok(const std::string& body);
    static std::string notFound();

private:
    void acceptLoop();
    void serve(int fd, int connection);
    Reply answer(const std::string& target);

    fs::path m_root;
    int m_listen = -1;
    int m_wake[2] = { -1, -1 };
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, Fault> m_faults;
    std::vector<Request> m_requests;
    std::vector<int> m_open; // connection sockets, shut down on destruction
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// Everything a finished driver run said.
struct DriverResult
{
    bool exited = false; // false: killed by a signal
    int status = -1; // exit status, or the signal number
    std::vector<std::string> lines;
    long maxRssKiB = 0;

    bool has(const std::string& line) const;
    // The lines that start with `prefix`.
    std::vector<std::string> starting(const std::string& prefix) const;
    // Texts of the rows of the last listing.
    std::vector<std::string> rows() const;
    // Final mark of each row of the last listing (-1 for none).
    std::vector<int> marks() const;
    std::string text() const;
};

// update-driver APPDIR URL as a child, its stdout read line by line.
class DriverProcess
{
public:
    DriverProcess(const fs::path& app, const std::string& url, const std::vector<std::string>& extraEnv = {});
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Reads output until a line equal to `line` arrives (true) or the output ends / `limit`
    // passes (false).
    bool waitForLine(const std::string& line, std::chrono::milliseconds limit);
    // Keeps reading output until `deadline`.
    void drainUntil(std::chrono::steady_clock::time_point deadline);
    void kill();
    // Reads the rest of the output and reaps the child.
    DriverResult finish();
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    bool readSome(int timeoutMs); // false at end of output
    ChildProcess m_child;
    std::string m_partial;
    std::vector<std::string> m_lines;
    bool m_eof = false;
};

DriverResult runDriver(const fs::path& app, const std::string& url, const std::vector<std::string>& extraEnv = {});

} // namespace faults
