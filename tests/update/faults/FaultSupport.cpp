/*
 * Builds signed releases and app folders on disk, serves them over a loopback HTTP server that can
 * misbehave on request, and runs the updater as a child whose output lines are collected. A test
 * makes keys, publishes a folder, starts the server on it and gives baseUrl() to a driver process.
 * In the server, one thread accepts connections and starts one thread for each; they share the
 * faults, the request log and the open sockets under a single mutex. On the driver side,
 * readSome() alone reads the pipe, and the waiting, draining and finishing calls are loops around
 * it that differ in when they stop.
 */
#include "FaultSupport.h"

#include "support/Loopback.h"
#include "support/RunProgram.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sodium.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace faults {

// A file that cannot be opened gives the same empty string as an empty file; where the difference
// matters, fileHash() tells them apart. Opening at the end makes the first position the file's
// size, so the buffer is allocated once.
std::string readFile(const fs::path& p)
{
    // One read for the whole file: the server hands out files of many megabytes, also in the
    // sanitizer build, where reading them a character at a time takes seconds.
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::string out(std::size_t(in.tellg()), '\0');
    in.seekg(0);
    in.read(out.data(), std::streamsize(out.size()));
    // Trims the buffer to what was really read, in case the file became shorter after its size was
    // taken.
    out.resize(std::size_t(in.gcount()));
    return out;
}

void writeFile(const fs::path& p, const std::string& bytes)
{
    // A bare file name has an empty parent path, and there is no folder to create for it.
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

namespace {

// Two digits per byte, high half first, so the length is fixed: 0x0f becomes "0f" and 32 bytes
// become 64 characters.
std::string hex(const unsigned char* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

} // namespace

// Hashes in pieces of 1 MiB, so that memory use does not grow with the file.
std::optional<std::string> fileHash(const fs::path& p)
{
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    std::vector<unsigned char> buf(1 << 20);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A failed read must not end as the hash of the part read so far. A folder, for
            // example, can be opened read-only but fails here, and so gives nullopt.
            ok = false;
            break;
        }
        crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
    }
    ::close(fd);
    unsigned char out[32];
    crypto_generichash_final(&state, out, sizeof out);
    if (!ok)
        return std::nullopt;
    return hex(out, sizeof out);
}

// Uses the same digest length and no key, as fileHash() does, so the two results can be compared
// directly. Change these parameters in both or in neither.
std::string bytesHash(const std::string& bytes)
{
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
    return hex(out, sizeof out);
}

std::string randomBytes(std::size_t size, std::uint64_t seed)
{
    // splitmix64: fast, and the same bytes for the same seed everywhere
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The last word is cut to fit: for a size of 10 the second round starts at 8 and copies
        // only 2 of its 8 bytes.
        std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
    }
    return out;
}

std::set<std::string> filesBelow(const fs::path& dir)
{
    std::set<std::string> out;
    // Folders are walked but not listed, so an empty folder leaves no trace in the result. A
    // missing `dir` throws.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.insert(e.path().lexically_relative(dir).string());
    return out;
}

std::map<std::string, std::string> userFiles(const std::string& listed)
{
    std::map<std::string, std::string> files;
    // The last two names match isTemporary() although they are the user's. A caller sorting out
    // leftovers has to look for these names first, as the pattern cannot tell them from the
    // updater's own.
    const std::vector<std::string> names
        = { ".budget.xls.tmp-2024-06", ".notes.txt.tmp-1-1", ".settings.ini.tmp-" + std::to_string(::getpid()) + "-0",
              ".melvora.exe.~upd.0123456789abcdef.0", ".budget.xls.~upd.fedcba9876543210.17" };
    // Gives 15 entries for a `listed` other than "update". Each content names its own path, so a
    // file swapped with another of the set also counts as changed.
    for (const std::string& folder : { std::string(), std::string("update/"), listed + "/" }) {
        for (const auto& name : names)
            files[folder + name] = "the user's " + folder + name;
    }
    return files;
}

std::vector<std::string> changedFiles(const fs::path& app, const std::map<std::string, std::string>& files)
{
    std::vector<std::string> changed;
    for (const auto& [rel, bytes] : files) {
        std::error_code ec;
        // The status is that of the path itself, so a symbolic link put in the file's place counts
        // as changed even if it leads to the same bytes. A missing file is caught here too, before
        // readFile() could make it look empty.
        if (!fs::is_regular_file(fs::symlink_status(app / rel, ec)) || readFile(app / rel) != bytes)
            changed.push_back(rel);
    }
    return changed;
}

bool isTemporary(const std::string& rel, std::string* target)
{
    // The folder and the name are captured without the dot between them:
    // "data/.songs.dat.~upd.0123456789abcdef.0" gives "data/" and "songs.dat", joined to
    // "data/songs.dat". The hexadecimal part must be exactly 16 lower-case digits. `target` is
    // left untouched when nothing matches.
    static const std::regex form(R"(^((?:.*/)?)\.(.+)\.~upd\.[0-9a-f]{16}\.[0-9]+$)");
    std::smatch m;
    if (!std::regex_match(rel, m, form))
        return false;
    if (target)
        *target = m[1].str() + m[2].str();
    return true;
}

fs::path binDir()
{
    const char* bin = std::getenv("TEST_BINARY_DIR");
    if (!bin)
        throw std::runtime_error("TEST_BINARY_DIR is not set");
    return fs::path(bin) / "bin";
}

// The __has_feature test is nested because a preprocessor without that macro could not parse it in
// the same condition as its defined() check.
bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

Keys makeKeys(const fs::path& dir)
{
    fs::create_directories(dir);
    Keys keys;
    keys.secretKey = dir / "k.sec";
    const fs::path pub = dir / "k.pub";
    if (testrun::run({ "minisign", "-G", "-W", "-p", pub.string(), "-s", keys.secretKey.string() }) != 0)
        throw std::runtime_error("minisign -G failed");
    std::ifstream in(pub);
    std::getline(in, keys.publicKeyLine); // "untrusted comment: ..."
    // Overwrites the comment line just read, leaving the key line.
    std::getline(in, keys.publicKeyLine);
    return keys;
}

void publish(const fs::path& dir, const std::string& subsys, const Keys& keys, const std::string& stamp,
    std::optional<std::int64_t> signedTime, const std::vector<std::string>& extraArgs)
{
    const fs::path log = dir.parent_path() / (dir.filename().string() + ".publish.log");
    std::vector<std::string> argv { (binDir() / "update-publish").string(), dir.string(), "--subsys", subsys, "--sign",
        keys.secretKey.string(), "--stamp", stamp, "--allow-older-signed-time", "--allow-stamp-not-newer" };
    if (signedTime) {
        argv.push_back("--signed-time");
        argv.push_back(std::to_string(*signedTime));
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    if (testrun::run(argv, log) != 0)
        throw std::runtime_error("update-publish failed: " + readFile(log));
}

void signList(const fs::path& dir, const std::string& subsys, const Keys& keys, std::int64_t signedTime)
{
    const fs::path list = dir / (subsys + ".htm");
    // minisign covers this trusted comment with the signature, so the time in it cannot be edited
    // afterwards without signing again. The list itself is not rewritten.
    const std::string comment = "timestamp:" + std::to_string(signedTime) + "\tfile:" + subsys + ".htm";
    if (testrun::run({ "minisign", "-S", "-s", keys.secretKey.string(), "-t", comment, "-m", list.string() }) != 0)
        throw std::runtime_error("minisign could not sign " + list.string());
}

void makeAppFolder(const fs::path& app, const std::string& subsys, const std::string& publicKeyLine)
{
    writeFile(app / "zerv.ini", "[zerv]\r\nSubSys=" + subsys + "\r\nPublisherKey=" + publicKeyLine + "\r\n");
    fs::create_directories(app / "update");
}

// ---- FaultServer ----

namespace {

// One send may take only part of the bytes, so the rest is offered again. Without MSG_NOSIGNAL, a
// client that hung up would end the whole test process with SIGPIPE. An empty string succeeds
// without sending.
bool sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // the client went away
        sent += std::size_t(n);
    }
    return true;
}

} // namespace

FaultServer::FaultServer(fs::path root)
    : m_root(std::move(root))
{
    m_listen = listenOnLoopback(0, 64, m_port);
    // The destructor does not run when a constructor throws, so the listening socket has to be
    // closed here.
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(m_listen);
        throw std::runtime_error("pipe failed");
    }
    // Started last, since the thread uses the socket and the pipe at once.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer()
{
    const char c = 'q';
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &c, 1);
    // Once the acceptor is joined, no further connection or thread can be added, so the loops
    // below see complete lists.
    m_acceptor.join();
    {
        // Wakes connection threads blocked on an idle kept connection; each closes its own socket.
        std::lock_guard lock(m_mutex);
        for (int fd : m_open)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, because serve() takes it on its way out and would otherwise
    // deadlock. An endless reply ends as well, since sending on a socket that was shut down fails.
    for (auto& t : m_threads)
        t.join();
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::string FaultServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/dl/";
}

// `target` is the full request target, such as "/dl/list.htm", not the bare name. A later call
// replaces the fault, and an empty one brings back the normal answer, also for connections already
// open.
void FaultServer::setFault(const std::string& target, Fault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults[target] = std::move(fault);
}

std::vector<FaultServer::Request> FaultServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::optional<FaultServer::Request> FaultServer::lastRequestFor(const std::string& target) const
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it)
        if (it->target == target)
            return *it;
    return std::nullopt;
}

std::string FaultServer::ok(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;
}

std::string FaultServer::notFound()
{
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

void FaultServer::acceptLoop()
{
    int connections = 0;
    for (;;) {
        pollfd fds[2] = { { m_wake[0], POLLIN, 0 }, { m_listen, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents)
            return;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The socket is listed before its thread exists and under the same lock, so serve() finds
        // it when it removes it. The connection number is fixed here in the accepting thread,
        // counting from 0.
        std::lock_guard lock(m_mutex);
        m_open.push_back(fd);
        m_threads.emplace_back([this, fd, id = connections++] { serve(fd, id); });
    }
}

FaultServer::Reply FaultServer::answer(const std::string& target)
{
    std::optional<std::string> file;
    constexpr std::string_view prefix = "/dl/";
    if (target.starts_with(prefix) && target.find("..") == std::string::npos) {
        const fs::path p = m_root / target.substr(prefix.size());
        std::error_code ec;
        if (fs::is_regular_file(p, ec))
            file = readFile(p);
    }
    Fault fault;
    {
        // The fault is copied and called after the lock is released, so a slow one does not hold
        // up other connections, and one that calls setFault() or requests() does not deadlock. It
        // is called for missing files too, with nullopt.
        std::lock_guard lock(m_mutex);
        const auto it = m_faults.find(target);
        if (it != m_faults.end())
            fault = it->second;
    }
    if (fault)
        return fault(file);
    return { file ? ok(*file) : notFound(), false };
}

void FaultServer::serve(int fd, int connection)
{
    std::string pending;
    char buf[16384];
    bool open = true;
    while (open) {
        // Looks for a complete head before receiving, since one receive may bring part of a
        // request or several. What follows the blank line stays in `pending` as the start of the
        // next request; no body is expected.
        const std::size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buf, std::size_t(n));
            continue;
        }
        const std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        // "GET <target> HTTP/1.1"
        const std::size_t sp1 = head.find(' ');
        // For "GET /dl/list.htm HTTP/1.1" the spaces are at 3 and 16, so the target is the 12
        // characters from 4. A line without two spaces gives an empty target, which is answered
        // with 404 unless a fault is set for it.
        const std::size_t sp2 = head.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
        const std::string target = (sp1 == std::string::npos || sp2 == std::string::npos)
            ? std::string()
            : head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard lock(m_mutex);
            // Logged before the answer is sent, so a test whose client has the reply also finds
            // the request.
            m_requests.push_back({ target, connection });
        }
        const Reply reply = answer(target);
        open = sendAll(fd, reply.bytes);
        if (open && !reply.later.empty()) {
            // Only this connection's thread sleeps, but the server's destructor has to wait for
            // it.
            std::this_thread::sleep_for(reply.pause);
            open = sendAll(fd, reply.later);
            while (open && reply.endless)
                open = sendAll(fd, reply.later);
        }
        open = open && !reply.close;
    }
    std::lock_guard lock(m_mutex);
    // Removed and closed under one lock. Otherwise the system could give the number to a new
    // connection while the old entry is still listed, and the destructor could shut down the wrong
    // socket.
    std::erase(m_open, fd);
    ::close(fd);
}

// ---- Driver ----

bool DriverResult::has(const std::string& line) const
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> DriverResult::starting(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.starts_with(prefix))
            out.push_back(l);
    return out;
}

// Rows are taken in the order they arrive, and CLEAR starts a new listing. In "ROW 3 1 some text"
// the spaces after the index and the mark are at 5 and 7, so the text starts at 8. A row with no
// text still counts, as an empty string.
std::vector<std::string> DriverResult::rows() const
{
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l == "CLEAR") {
            out.clear();
        } else if (l.starts_with("ROW ")) {
            // "ROW i mark text"
            const std::size_t a = l.find(' ', 4);
            const std::size_t b = l.find(' ', a + 1);
            out.push_back(b == std::string::npos ? std::string() : l.substr(b + 1));
        }
    }
    return out;
}

// Unlike rows(), places each mark by its row index, and a later MARK line replaces the one given
// with the row. "MARK 3 2" as the first line gives -1, -1, -1, 2.
std::vector<int> DriverResult::marks() const
{
    std::vector<int> out;
    for (const auto& l : lines) {
        if (l == "CLEAR") {
            out.clear();
        } else if (l.starts_with("ROW ") || l.starts_with("MARK ")) {
            const std::size_t a = l.find(' ');
            const std::size_t b = l.find(' ', a + 1);
            const std::size_t row = std::stoul(l.substr(a + 1, b - a - 1));
            // stoi stops at the first character that is no digit, so the text after a ROW line's
            // mark does no harm.
            const int mark = std::stoi(l.substr(b + 1));
            if (out.size() <= row)
                out.resize(row + 1, -1);
            out[row] = mark;
        }
    }
    return out;
}

std::string DriverResult::text() const
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

DriverProcess::DriverProcess(const fs::path& app, const std::string& url, const std::vector<std::string>& extraEnv)
    : m_child({ (binDir() / "update-driver").string(), app.string() + "/", url }, ChildProcess::ToPipe {}, extraEnv)
{
}

DriverProcess::~DriverProcess()
{
    // A run cut short by a failed test is not asked to finish.
    m_child.kill();
}

// True means only that the output may go on: a time-out or an interrupted call gives true without
// any new line. Callers therefore keep their own deadline.
bool DriverProcess::readSome(int timeoutMs)
{
    if (m_eof)
        return false;
    pollfd p { m_child.output(), POLLIN, 0 };
    const int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0)
        return true;
    char buf[65536];
    const ssize_t n = ::read(m_child.output(), buf, sizeof buf);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
        m_eof = true;
        // A last line without a newline, as a killed driver may leave, still counts as a line.
        if (!m_partial.empty())
            m_lines.push_back(std::move(m_partial));
        m_partial.clear();
        return false;
    }
    m_partial.append(buf, std::size_t(n));
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = m_partial.find('\n', start);
        if (nl == std::string::npos)
            break;
        m_lines.push_back(m_partial.substr(start, nl - start));
        start = nl + 1;
    }
    // Keeps the unfinished tail for the next read: "PHASE inst" followed by "all\nMESS" gives the
    // line "PHASE install" and leaves "MESS".
    m_partial.erase(0, start);
    return true;
}

// Searches from the first line of the run, so a line that came before the call is found at once.
// `seen` keeps later rounds from comparing the same lines again.
bool DriverProcess::waitForLine(const std::string& line, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t seen = 0;
    for (;;) {
        for (; seen < m_lines.size(); ++seen)
            if (m_lines[seen] == line)
                return true;
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readSome(int(std::min<long>(left.count(), 100))))
            return std::find(m_lines.begin() + long(seen), m_lines.end(), line) != m_lines.end();
    }
}

// Reading on while time passes keeps the driver from blocking on a full pipe, which would distort
// the moment a test wants to reach.
void DriverProcess::drainUntil(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        // At the end of output readSome() returns at once, so looping on it would only burn
        // processor time until the deadline.
        if (m_eof) {
            std::this_thread::sleep_for(left);
            return;
        }
        // poll has millisecond steps; the last bit is slept precisely
        if (left.count() < 2000) {
            std::this_thread::sleep_for(left);
            return;
        }
        // Stops at least a millisecond early, so that poll does not overrun the deadline: with
        // 5400 microseconds left it waits at most 4 ms, and the rest is slept.
        readSome(int(left.count() / 1000 - 1));
    }
}

void DriverProcess::kill()
{
    m_child.kill();
}

// Also used after kill(): what the driver wrote before it died is still in the pipe and is
// collected here.
DriverResult DriverProcess::finish()
{
    // A run that hangs is killed rather than left to the test's time-out, so its output is seen.
    // The bound is generous: the 50,000-name run takes minutes in a loaded sanitizer build.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(12);
    // Reads to the end before waiting for the child, which could not exit while blocked on a full
    // pipe. The 200 ms step lets the deadline be checked even when the driver is silent.
    while (readSome(200)) {
        if (std::chrono::steady_clock::now() > deadline)
            kill();
    }
    DriverResult result;
    const ChildProcess::Ending& end = m_child.wait();
    result.exited = end.exited;
    result.status = end.code;
    result.maxRssKiB = end.maxRssKiB;
    result.lines = m_lines;
    return result;
}

DriverResult runDriver(const fs::path& app, const std::string& url, const std::vector<std::string>& extraEnv)
{
    DriverProcess p(app, url, extraEnv);
    return p.finish();
}

} // namespace faults
