#pragma once

// What the window holds while a run works: the wait cursor, and its controls' input.

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

// The wait cursor while a run works; none is left behind on any way out of it.
class WaitCursor
{
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// The normal cursor while a box waits for the user, the wait cursor again after it.
class CursorLifted
{
public:
    CursorLifted()
        : m_lifted(QApplication::overrideCursor() != nullptr)
    {
        if (m_lifted)
            QApplication::restoreOverrideCursor();
    }
    ~CursorLifted()
    {
        if (m_lifted)
            QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    CursorLifted(const CursorLifted&) = delete;
    CursorLifted& operator=(const CursorLifted&) = delete;

private:
    bool m_lifted;
};

// While a run works, the window's controls take no input: the run's nested event loops keep the
// window painted and take its close button, but a click or a key must not reach a button, the
// list or the address field. Message boxes are windows of their own and are not held.
class InputHeld : public QObject
{
public:
    explicit InputHeld(QWidget* window)
        : m_window(window)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~InputHeld() override { QCoreApplication::instance()->removeEventFilter(this); }
    InputHeld(const InputHeld&) = delete;
    InputHeld& operator=(const InputHeld&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static bool isInput(QEvent::Type type);

    QWidget* m_window;
};
