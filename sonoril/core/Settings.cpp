/*
 * Turns an INI file into a Settings value that is complete whatever the file holds. readSettings
 * starts from the defaults, opens the group and fetches each key through a Reader as trimmed text;
 * a value replaces its default only after passing that key's check. A refused value leaves the
 * default standing and adds a line to the caller's list, so one bad key does not affect the
 * others.
 */
#include "Settings.h"

#include <QFileInfo>
#include <QSettings>
#include <QUrl>
#include <optional>

namespace radio {

namespace {

const QString kGroup = QStringLiteral("radio");

// INI values with a comma come back as lists; the sink description may well hold one.
QString textOf(const QVariant& value)
{
    // QSettings splits an unquoted value at its commas, so the pieces are joined again: a,b comes
    // back as "a, b".
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QStringLiteral(", ")).trimmed();
    return value.toString().trimmed();
}

// Holds the QSettings by reference, so it must not outlive it, and looks keys up in whichever
// group is open, so beginGroup comes first.
class Reader
{
public:
    Reader(QSettings& ini, const QString& path, QStringList* problems)
        : m_ini(ini)
        , m_path(path)
        , m_problems(problems)
    {
    }

    // The trimmed text of `key`, or nothing when the key is absent.
    std::optional<QString> text(const QString& key) const
    {
        if (!m_ini.contains(key))
            return std::nullopt;
        return textOf(m_ini.value(key));
    }

    void problem(const QString& key, const QString& value, const QString& what, const QString& fallback) const
    {
        // One arg() call with all the values fills the places in a single pass, so a %1 inside a
        // user's value stays as typed.
        if (m_problems)
            m_problems->append(
                QStringLiteral("%1：[%2] %3=\"%4\" %5，已改用“%6”。").arg(m_path, kGroup, key, value, what, fallback));
    }

private:
    QSettings& m_ini;
    QString m_path;
    QStringList* m_problems;
};

bool isHttpUrl(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // An address typed without a scheme is refused here, and so is one with no host after the
    // slashes.
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

} // namespace

QString Settings::stationUrl(int n) const
{
    return QStringLiteral("rtsp://%1:%2/encoder/cnr%3").arg(streamHost).arg(streamPort).arg(n);
}

QString settingsFilePath()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("sonoril"), QStringLiteral("sonoril"))
        .fileName();
}

bool isValidStreamHost(const QString& host)
{
    if (host.isEmpty())
        return false;
    for (const QChar c : host) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c == u'/' || c == u'@' || c == u'?' || c == u'#'
            || c == u'\\')
            return false;
    }
    // A colon belongs to the port, which has a key of its own; only a bracketed IPv6
    // address may carry colons.
    const bool bracketed = host.startsWith(u'[') && host.endsWith(u']') && host.size() > 2;
    // [::1] passes on its inner ::1, while [] is too short to count as bracketed and falls to the
    // last test, which refuses its brackets.
    if (bracketed)
        return !host.mid(1, host.size() - 2).contains(u'[') && !host.mid(1, host.size() - 2).contains(u']');
    return !host.contains(u':') && !host.contains(u'[') && !host.contains(u']');
}

Settings readSettings(const QString& path, QStringList* problems)
{
    Settings s;
    if (!QFileInfo::exists(path))
        return s;

    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        if (problems)
            problems->append(QStringLiteral("%1：无法读取该文件，全部使用默认设置。").arg(path));
        return s;
    }
    ini.beginGroup(kGroup);
    const Reader r(ini, path, problems);

    if (auto host = r.text(QStringLiteral("StreamHost"))) {
        if (isValidStreamHost(*host))
            s.streamHost = *host;
        else
            r.problem(
                QStringLiteral("StreamHost"), *host, QStringLiteral("不是主机名或地址"), Settings::DefaultStreamHost);
    }
    if (auto port = r.text(QStringLiteral("StreamPort"))) {
        bool ok = false;
        // With base 10 fixed, 0554 reads as 554 and not as octal; 65536 converts but is out of
        // range, so the default stays.
        const int n = port->toInt(&ok, 10);
        if (ok && n >= 1 && n <= 65535)
            s.streamPort = n;
        else
            r.problem(QStringLiteral("StreamPort"), *port, QStringLiteral("不是 1 到 65535 之间的端口号"),
                QString::number(Settings::DefaultStreamPort));
    }
    if (auto page = r.text(QStringLiteral("HomePage"))) {
        if (isHttpUrl(*page))
            s.homePage = *page;
        else
            r.problem(QStringLiteral("HomePage"), *page, QStringLiteral("不是 http 或 https 地址"),
                Settings::DefaultHomePage);
    }
    if (auto site = r.text(QStringLiteral("AuthorSite"))) {
        // Only emptiness is refused: the default itself has no scheme, so isHttpUrl would not fit
        // here.
        if (!site->isEmpty())
            s.authorSite = *site;
        else
            r.problem(QStringLiteral("AuthorSite"), *site, QStringLiteral("为空"), Settings::DefaultAuthorSite);
    }
    if (auto sink = r.text(QStringLiteral("AudioSink"))) {
        if (!sink->isEmpty())
            s.audioSink = *sink;
        else
            r.problem(QStringLiteral("AudioSink"), *sink, QStringLiteral("为空"), Settings::DefaultAudioSink);
    }
    return s;
}

} // namespace radio
