/*
 * Looks through the application's native xcb events for the window manager's request to close one
 * window, and runs a callback when another widget is modal at that moment. The filter only
 * observes: it returns false on every path, so Qt still handles the event. Without the xcb
 * platform or a connection no filter is installed, and the callback is never run.
 */
#include "BlockedClose.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    // Passing 0 asks the server to create the atom if it does not exist. The reply is allocated by
    // xcb and must be freed here.
    xcb_intern_atom_reply_t* r
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return atom;
}

} // namespace

// On X11 the window manager's close is a WM_DELETE_WINDOW client message: seen here before Qt
// drops it for a window under a modal box.
class BlockedCloseWatch::Impl : public QAbstractNativeEventFilter
{
public:
    Impl(QWidget& window, std::function<void()> onClose)
        : m_window(window)
        , m_onClose(std::move(onClose))
    {
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection())
            return;
        m_protocols = internAtom(x11->connection(), "WM_PROTOCOLS");
        m_delete = internAtom(x11->connection(), "WM_DELETE_WINDOW");
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~Impl() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks an event sent by another client, as a window manager's message is;
        // without the mask such a message (33 + 128 = 161) would not equal XCB_CLIENT_MESSAGE
        // (33).
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* cm = static_cast<const xcb_client_message_event_t*>(message);
        if (cm->format != 32 || cm->type != m_protocols || cm->data.data32[0] != m_delete)
            return false;
        // winId() would create a native window if there were none, so the created state is tested
        // first.
        if (!m_window.testAttribute(Qt::WA_WState_Created) || cm->window != xcb_window_t(m_window.winId()))
            return false;
        const QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != &m_window)
            m_onClose();
        return false; // Qt goes on as it would
    }

private:
    QWidget& m_window;
    std::function<void()> m_onClose;
    xcb_atom_t m_protocols = XCB_ATOM_NONE;
    xcb_atom_t m_delete = XCB_ATOM_NONE;
};

BlockedCloseWatch::BlockedCloseWatch(QWidget& window, std::function<void()> onClose)
{
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        m_impl = std::make_unique<Impl>(window, std::move(onClose));
}

BlockedCloseWatch::~BlockedCloseWatch() = default;
