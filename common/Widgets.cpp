/*
 * Picks an installed Chinese font at a given pixel size and builds labels placed and sized in one
 * call; the two helpers share no state, and both need the QApplication to exist.
 */
#include "Widgets.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>

namespace widgets {

QFont cjkFont(int pixelSize)
{
    const QStringList installed = QFontDatabase::families();
    QFont font = QApplication::font();
    // In order of preference: the first installed family wins, and with none of them the
    // application's font stays.
    for (const char* family : { "宋体", "SimSun", "NSimSun", "WenQuanYi Zen Hei", "Noto Sans CJK SC",
             "Noto Serif CJK SC", "AR PL UMing CN", "Droid Sans Fallback" }) {
        if (installed.contains(QString::fromUtf8(family), Qt::CaseInsensitive)) {
            font = QFont(QString::fromUtf8(family));
            break;
        }
    }
    font.setPixelSize(pixelSize);
    return font;
}

QLabel* label(QWidget* parent, const char* name, const QString& text, int x, int y)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->move(x, y);
    l->adjustSize();
    return l;
}

} // namespace widgets
