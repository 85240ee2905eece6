#pragma once

#include <QIcon>

// The program's icon, drawn from its SVG at the sizes trays ask for.
QIcon sonorilIcon();
