#pragma once

#include <functional>
#include <memory>

class QWidget;

// Hears the window manager's request to close `window` while a modal box of the program blocks
// it. Qt drops such a request; the updater takes it once the box is answered. Where a blocked
// window cannot be asked to close (its owner is disabled, as on Windows), this hears nothing.
class BlockedCloseWatch
{
public:
    BlockedCloseWatch(QWidget& window, std::function<void()> onClose);
    ~BlockedCloseWatch();
    BlockedCloseWatch(const BlockedCloseWatch&) = delete;
    BlockedCloseWatch& operator=(const BlockedCloseWatch&) = delete;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
