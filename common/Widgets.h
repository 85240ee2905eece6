#pragma once

#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace widgets {

// "宋体" at `pixelSize`; machines without it get the first installed CJK font at that size.
QFont cjkFont(int pixelSize = 12);
// A label named `name` at x,y, sized to its text.
QLabel* label(QWidget* parent, const char* name, const QString& text, int x, int y);

} // namespace widgets
