#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Stands in for the desktop's opener while it lives: file, http and https addresses handed to
// QDesktopServices::openUrl are recorded instead of opened.
class UrlOpener : public QObject
{
    Q_OBJECT

public:
    UrlOpener();
    ~UrlOpener() override;
    UrlOpener(const UrlOpener&) = delete;
    UrlOpener& operator=(const UrlOpener&) = delete;

    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls << url; }
};
