/*
 * Swallows the input events bound for one window, its native handle or its child widgets, and lets
 * all other events through.
 */
#include "RunHold.h"

#include <QWindow>

bool InputHeld::eventFilter(QObject* watched, QEvent* event)
{
    if (!isInput(event->type()))
        return false;
    // window() gives the nearest top-level widget, so a control matches however deep it sits,
    // while a dialog counts as its own window even with m_window as parent.
    if (watched->isWidgetType())
        return static_cast<QWidget*>(watched)->window() == m_window;
    // Native input reaches the QWindow before any widget, so it is held there too.
    if (watched->isWindowType())
        return watched == m_window->windowHandle();
    return false;
}

bool InputHeld::isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}
