#pragma once

#include <QLoggingCategory>
#include <QString>
#include <exception>
#include <utility>

// Runs an event handler's body so that no exception leaves it into Qt's event loop: the failure
// is logged to `category` and its text (UTF-8, as both programs write them) goes to `show`; a
// failure with no text of its own shows as "unknown error".
template <class F, class Show> void guarded(const QLoggingCategory& category, F&& body, Show&& show) noexcept
{
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        qCWarning(category) << "a handler failed:" << e.what();
        show(QString::fromUtf8(e.what()));
    } catch (...) {
        qCWarning(category) << "a handler failed";
        show(QStringLiteral("未知错误"));
    }
}
