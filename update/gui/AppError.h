#pragma once

#include <QString>
#include <exception>

class QWidget;

// The application's standard error box: a Critical box titled with the application's name, its
// text ending in a full stop.
void showApplicationError(QWidget* parent, const QString& text);

// Runs a handler body so that no exception leaves it: a failure ends in the standard error box
// and the program goes on.
template <class F> void guarded(QWidget* parent, F&& body) noexcept
{
    try {
        body();
    } catch (const std::exception& e) {
        showApplicationError(parent, QString::fromUtf8(e.what()));
    } catch (...) {
        showApplicationError(parent, QStringLiteral("未知错误"));
    }
}
