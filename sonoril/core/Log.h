#pragma once

#include <QLoggingCategory>

// The player's own trace, caught failures included: off unless QT_LOGGING_RULES="sonoril.player=true".
Q_DECLARE_LOGGING_CATEGORY(lcPlayer)
