/*
 * Routes the listed URL schemes to this object's open() slot, and unregisters them before the
 * object is gone.
 */
#include "UrlOpener.h"

#include <QDesktopServices>

namespace {
const char* const kSchemes[] = { "file", "http", "https" };
}

UrlOpener::UrlOpener()
{
    for (const char* scheme : kSchemes)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}

UrlOpener::~UrlOpener()
{
    for (const char* scheme : kSchemes)
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}
