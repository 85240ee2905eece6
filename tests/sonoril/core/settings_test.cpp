/*
 * Writes small ini files into a temporary directory, reads them back with radio::readSettings and
 * compares the fields, which pins what happens when a file is absent, partial or wrong. A value
 * that fails its check falls back to its default alone and adds one entry to the problem list,
 * while its neighbours are kept. Host syntax and station addresses are tested directly, without a
 * file. The last test moves the user's configuration directory and reads through the default path.
 */
#include "Settings.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QDir>
#include <gtest/gtest.h>

using radio::Settings;

namespace {

QString path(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

// One settings file and what comes of it.
struct Case
{
    const char* name;
    const char* ini; // nullptr: no file at all
    // The initialisers double as expectations: a row lists fields only up to the last one its file
    // changes, and the rest must come out as the defaults.
    QString host = Settings::DefaultStreamHost;
    int port = Settings::DefaultStreamPort;
    QString homePage = Settings::DefaultHomePage;
    QString authorSite = Settings::DefaultAuthorSite;
    QString audioSink = Settings::DefaultAudioSink;
    // Order matters: entry i is looked for in problem i, so the keys stand in the order in which
    // readSettings reports them.
    QStringList problemKeys = {}; // each problem names its key
};

TEST(Settings, ReadsValuesAndFallsBackPerKey)
{
    // A key left out falls back silently, but AuthorSite= or AudioSink= with nothing after it is
    // reported as a problem. In the row with commas the expected text has a blank after the comma
    // that the file lacks, so such a value does not come back byte for byte.
    const Case cases[] = {
        { "no file", nullptr },
        { "empty file", "" },
        { "other group only", "[other]\nStreamHost=elsewhere\n" },
        { "partial file", "[radio]\nStreamHost=relay.lan\n", "relay.lan" },
        { "every key",
            "[radio]\nStreamHost=10.0.0.7\nStreamPort=8554\nHomePage=https://radio.lan/home\n"
            "AuthorSite=radio.lan\nAudioSink=pulsesink\n",
            "10.0.0.7", 8554, "https://radio.lan/home", "radio.lan", "pulsesink" },
        { "blanks around values", "[radio]\nStreamHost = relay.lan \nStreamPort = 8554 \n", "relay.lan", 8554 },
        { "bracketed IPv6 host", "[radio]\nStreamHost=[::1]\n", "[::1]" },
        { "sink description with commas", "[radio]\nAudioSink=capsfilter caps=audio/x-raw,rate=48000 ! fakesink\n",
            Settings::DefaultStreamHost, Settings::DefaultStreamPort, Settings::DefaultHomePage,
            Settings::DefaultAuthorSite, "capsfilter caps=audio/x-raw, rate=48000 ! fakesink" },
        { "Chinese author line", "[radio]\nAuthorSite=作者的网站\n", Settings::DefaultStreamHost,
            Settings::DefaultStreamPort, Settings::DefaultHomePage, QString::fromUtf8("作者的网站") },
        { "bad port, good host", "[radio]\nStreamHost=relay.lan\nStreamPort=abc\n", "relay.lan",
            Settings::DefaultStreamPort, Settings::DefaultHomePage, Settings::DefaultAuthorSite,
            Settings::DefaultAudioSink, { "StreamPort" } },
        { "everything bad",
            "[radio]\nStreamHost=a b\nStreamPort=0\nHomePage=javascript:alert(1)\nAuthorSite=\nAudioSink=\n",
            Settings::DefaultStreamHost, Settings::DefaultStreamPort, Settings::DefaultHomePage,
            Settings::DefaultAuthorSite, Settings::DefaultAudioSink,
            { "StreamHost", "StreamPort", "HomePage", "AuthorSite", "AudioSink" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path() / "sonoril.ini";
        // An empty string still writes a file, which keeps "empty file" apart from "no file".
        if (c.ini)
            dir.write("sonoril.ini", c.ini);
        QStringList problems;
        const Settings s = radio::readSettings(path(file), &problems);
        EXPECT_EQ(s.streamHost, c.host);
        EXPECT_EQ(s.streamPort, c.port);
        EXPECT_EQ(s.homePage, c.homePage);
        EXPECT_EQ(s.authorSite, c.authorSite);
        EXPECT_EQ(s.audioSink, c.audioSink);
        // Stops here on a mismatch, because the loop below uses the same index for both lists.
        ASSERT_EQ(problems.size(), c.problemKeys.size()) << problems.join(u'\n').toStdString();
        for (qsizetype i = 0; i < problems.size(); ++i) {
            EXPECT_TRUE(problems[i].contains(c.problemKeys[i])) << problems[i].toStdString();
            EXPECT_TRUE(problems[i].contains(path(file))) << "says which file";
        }
    }
}

// Zero can mark a rejected text because it is out of range itself. 0x22a would be 554 in
// hexadecimal, yet only plain decimal counts, and the twenty nines exceed 64 bits, so an overflow
// has to be refused and not wrapped into range.
TEST(Settings, PortMustBeAnIntegerFrom1To65535)
{
    const struct
    {
        const char* text;
        int port; // 0: rejected
    } cases[] = {
        { "1", 1 },
        { "554", 554 },
        { "65535", 65535 },
        { "0", 0 },
        { "65536", 0 },
        { "-554", 0 },
        { "", 0 },
        { "55 4", 0 },
        { "554x", 0 },
        { "0x22a", 0 },
        { "5.54", 0 },
        { "99999999999999999999", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        dir.write("sonoril.ini", std::string("[radio]\nStreamPort=") + c.text + "\n");
        QStringList problems;
        const Settings s = radio::readSettings(path(dir.path() / "sonoril.ini"), &problems);
        EXPECT_EQ(s.streamPort, c.port ? c.port : Settings::DefaultStreamPort);
        // The default is 554 too, so the port alone cannot tell the accepted "554" from a refused
        // text; the number of problems does.
        EXPECT_EQ(problems.size(), c.port ? 0 : 1);
        if (!c.port && !problems.isEmpty()) {
            // File, key and value as written, then what is wrong and what is used instead.
            EXPECT_EQ(problems[0],
                QStringLiteral("%1：[radio] StreamPort=\"%2\" 不是 1 到 65535 之间的端口号，已改用“554”。")
                    .arg(path(dir.path() / "sonoril.ini"), QString::fromUtf8(c.text)));
        }
    }
}

TEST(Settings, HostMustFitBetweenSchemeAndPort)
{
    for (const char* good : { "127.0.0.1", "radio.example.net", "relay-1.lan", "[::1]", "[fe80::1%eth0]" })
        EXPECT_TRUE(radio::isValidStreamHost(QString::fromUtf8(good))) << good;
    for (const char* bad : { "", "a b", "tab\there", "host/path", "user@host", "host:8554", "::1", "[::1", "host?x",
             "host#x", "back\\slash", "[[::1]]", "line\nbreak" })
        EXPECT_FALSE(radio::isValidStreamHost(QString::fromUtf8(bad))) << bad;
}

TEST(Settings, StationUrls)
{
    Settings s;
    EXPECT_EQ(s.stationUrl(1), "rtsp://127.0.0.1:554/encoder/cnr1");
    s.streamHost = "relay.lan";
    s.streamPort = 8554;
    EXPECT_EQ(s.stationUrl(8), "rtsp://relay.lan:8554/encoder/cnr8");
    s.streamHost = "[::1]";
    EXPECT_EQ(s.stationUrl(3), "rtsp://[::1]:8554/encoder/cnr3");
}

TEST(Settings, UserFileLivesUnderXdgConfigHome)
{
    TempDir dir;
    // Set in the running process, so settingsFilePath() has to look at the variable when called.
    // It stays set after this test; the tests above name their file and do not depend on it.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir.path().string()));
    EXPECT_EQ(QDir::cleanPath(radio::settingsFilePath()), path(dir.path() / "sonoril" / "sonoril.ini"));

    dir.write("sonoril/sonoril.ini", "[radio]\nStreamPort=8554\n");
    EXPECT_EQ(radio::readSettings().streamPort, 8554);
}

} // namespace
