#pragma once

#include "Notifier.h"
#include "Player.h"

#include <QList>
#include <QStringList>
#include <ostream>
#include <stdexcept>
#include <utility>

// Readable gtest failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << '[' << l.join(", ").toStdString() << ']';
}

// Records the player calls the window makes; can be told to throw from the next one.
class FakePlayer : public radio::Player
{
public:
    bool setSource(const QString& url) override
    {
        calls << QStringLiteral("setSource ") + url;
        maybeThrow();
        return true;
    }
    bool stop() override
    {
        calls << QStringLiteral("stop");
        maybeThrow();
        return true;
    }
    void setVolume(double v) override { m_volume = v; }
    double volume() const override { return m_volume; }

    QStringList calls;
    QString throwNext;

private:
    double m_volume = 1.0;
    void maybeThrow()
    {
        if (!throwNext.isEmpty())
            throw std::runtime_error(std::exchange(throwNext, {}).toStdString());
    }
};

struct Notice
{
    QString title;
    QString text;
    bool operator==(const Notice&) const = default;
};
inline void PrintTo(const Notice& n, std::ostream* os)
{
    *os << '{' << n.title.toStdString() << " | " << n.text.toStdString() << '}';
}

// A notice replaces the one on display, so only the current one is kept (plus a count).
class FakeNotifier : public Notifier
{
public:
    void show(const QString& title, const QString& text) override
    {
        current = Notice { title, text };
        ++shown;
    }
    Notice current;
    int shown = 0;
};
