#pragma once

#include "Player.h"
#include "support/RtspServerProcess.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace player_test {

constexpr int kPlayTimeoutMs = 30000;
// Renders in real time, as a sound card would, but needs none.
inline const QString kSink = QStringLiteral("fakesink sync=true");

// Everything one player reported, in order.
struct Recorder
{
    explicit Recorder(radio::Player& player)
    {
        clock.start();
        QObject::connect(&player, &radio::Player::stateChanged, &context, [this](int old, int now) {
            if (!states.empty() && old != states.back())
                inconsistent = true;
            states.push_back(now);
            times.push_back(clock.elapsed());
            stamps.push_back(std::chrono::steady_clock::now());
        });
        QObject::connect(&player, &radio::Player::error, &context,
            [this](const QString& description) { errors.push_back(description); });
    }
    void clear()
    {
        states.clear();
        times.clear();
        stamps.clear();
        errors.clear();
    }
    int last() const { return states.empty() ? -1 : states.back(); }
    // When `state` was first reported, in ms since the recorder started; -1 if never.
    qint64 timeOf(int state) const
    {
        const auto it = std::find(states.begin(), states.end(), state);
        return it == states.end() ? -1 : times[size_t(it - states.begin())];
    }
    // When `state` was first reported, on the steady clock.
    std::optional<std::chrono::steady_clock::time_point> stampOf(int state) const
    {
        const auto it = std::find(states.begin(), states.end(), state);
        if (it == states.end())
            return std::nullopt;
        return stamps[size_t(it - states.begin())];
    }
    bool waitFor(int state, int timeoutMs = kPlayTimeoutMs)
    {
        return processEventsUntil([&] { return last() == state; }, timeoutMs);
    }

    QObject context;
    QElapsedTimer clock;
    std::vector<int> states;
    std::vector<qint64> times;
    std::vector<std::chrono::steady_clock::time_point> stamps;
    std::vector<QString> errors;
    bool inconsistent = false; // an old state that was not the last new one
};

inline bool isNoticeState(int state)
{
    return state == radio::Connecting || state == radio::Buffering || state == radio::Playing;
}

// Lets the event loop run for `ms` whatever happens.
inline void idle(int ms)
{
    processEventsUntil([] { return false; }, ms);
}

} // namespace player_test
