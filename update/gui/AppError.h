#pragma once

#include "Guarded.h"

#include <QLoggingCategory>
#include <QString>
#include <utility>

class QWidget;

// The application's standard error box: a Critical box titled with the application's name, its
// text ending in a full stop.
void showApplicationError(QWidget* parent, const QString& text);

// Failures that reach the standard error box; on with QT_LOGGING_RULES="update.handler.warning=true".
Q_DECLARE_LOGGING_CATEGORY(lcHandler)

// Runs a handler body so that no exception leaves it: a failure is logged, ends in the standard
// error box, and the program goes on.
template <class F> void guarded(QWidget* parent, F&& body) noexcept
{
    guarded(lcHandler(), std::forward<F>(body), [parent](const QString& text) { showApplicationError(parent, text); });
}
