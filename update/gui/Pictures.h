#pragma once

#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QSize>

// The updater's built-in pictures (common/Picture.h: from the SVGs, or on Windows from PNGs
// rendered from them at build time).
namespace pictures {

inline constexpr QSize kMarkSize { 16, 16 };
inline constexpr QSize kSideSize { 115, 229 };

// The side picture of the wizard, kSideSize device-independent pixels.
QPixmap sidePicture(qreal devicePixelRatio = 1.0);
QIcon windowIcon();
// The row marks, indexed by upd::Mark: 0 hourglass, 1 green check, 2 red cross.
QList<QIcon> marks();

} // namespace pictures
