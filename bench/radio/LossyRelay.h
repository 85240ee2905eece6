#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A TCP relay on 127.0.0.1 that behaves like a lossy, jittery link for what the server sends:
// each chunk is held back by a delay with jitter, in order as TCP keeps it, and a lost segment
// stalls the stream until its retransmission (Linux waits at least 200 ms for it). RTSP over
// TCP (rtspt://) through it meets what a listener on a poor line meets.
class LossyRelay
{
public:
    struct Link
    {
        double lossPercent = 3.0; // chunks whose segment is lost once
        int delayMs = 20; // one way
        int jitterMs = 40; // added, uniform 0..jitter
        int retransmitMinMs = 200; // stall of a lost segment: uniform min..max
        int retransmitMaxMs = 600;
        unsigned seed = 1;
    };

    LossyRelay(std::uint16_t targetPort, Link link);
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    std::uint16_t port() const { return m_port; }
    // Chunks that were "lost" and stalled the stream so far.
    int stalls() const { return m_stalls.load(); }

private:
    void acceptLoop();
    void serve(int client);

    std::uint16_t m_target;
    Link m_link;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_stalls { 0 };
    std::atomic<unsigned> m_connections { 0 };
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::vector<int> m_fds;
};
