#pragma once

#include <QLoggingCategory>

// The player's own trace: off unless QT_LOGGING_RULES="sonoril.player.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcPlayer)
