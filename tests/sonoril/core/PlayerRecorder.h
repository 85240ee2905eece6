#pragma once

#include "Player.h"
#include "support/RtspServerProcess.h"

#include <QElapsedTimer>
#include <QMetaEnum>
#include <QObject>
#include <QString>
#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <vector>

namespace radio {
// Readable gtest failure messages.
inline void PrintTo(State state, std::ostream* os)
{
    *os << QMetaEnum::fromType<State>().valueToKey(int(state));
}
} // namespace radio

namespace player_test {

using S = radio::State;

constexpr int kPlayTimeoutMs = 30000;
// Renders in real time, as a sound card would, but needs none.
inline const QString kSink = QStringLiteral("fakesink sync=true");

// Everything one player reported, in order.
struct Recorder
{
    explicit Recorder(radio::Player& player)
    {
        clock.start();
        QObject::connect(&player, &radio::Player::stateChanged, &context, [this](radio::State old, radio::State now) {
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
    std::optional<radio::State> last() const { return states.empty() ? std::nullopt : std::optional(states.back()); }
    // When `state` was first reported, in ms since the recorder started; -1 if never.
    qint64 timeOf(radio::State state) const
    {
        const auto it = std::find(states.begin(), states.end(), state);
        return it == states.end() ? -1 : times[size_t(it - states.begin())];
    }
    // When `state` was first reported, on the steady clock.
    std::optional<std::chrono::steady_clock::time_point> stampOf(radio::State state) const
    {
        const auto it = std::find(states.begin(), states.end(), state);
        if (it == states.end())
            return std::nullopt;
        return stamps[size_t(it - states.begin())];
    }
    bool waitFor(radio::State state, int timeoutMs = kPlayTimeoutMs)
    {
        return processEventsUntil([&] { return last() == state; }, timeoutMs);
    }

    QObject context;
    QElapsedTimer clock;
    std::vector<radio::State> states;
    std::vector<qint64> times;
    std::vector<std::chrono::steady_clock::time_point> stamps;
    std::vector<QString> errors;
    bool inconsistent = false; // an old state that was not the last new one
};

inline bool isNoticeState(std::optional<radio::State> state)
{
    if (!state)
        return false;
    return *state == S::Connecting || *state == S::Buffering || *state == S::Playing;
}

// Lets the event loop run for `ms` whatever happens.
inline void idle(int ms)
{
    processEventsUntil([] { return false; }, ms);
}

} // namespace player_test
