#include "Tmainform.h"

#include "Guarded.h"
#include "MessageBox.h"
#include "Player.h"
#include "Tfrmabout.h"
#include "TrayIcon.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <iterator>
#include <utility>

namespace {
Q_LOGGING_CATEGORY(lcWindow, "sonoril.window", QtCriticalMsg)

const QString kNoticeTitle = QStringLiteral("Ondaro友情提示");
const char* const kStations[] = {
    "中央人民广播电台一套",
    "中央人民广播电台二套",
    "中央人民广播电台三套",
    "中央人民广播电台四套",
    "中央人民广播电台五套",
    "中央人民广播电台六套",
    "中央人民广播电台七套",
    "中央人民广播电台八套",
};
// Long enough for a tray host that docks late; a host that never docks gets the notice anyway.
constexpr int kPlacementWaitMs = 2000;
} // namespace

QString Tmainform::stationCaption(int station)
{
    if (station < 1 || station > int(std::size(kStations)))
        return {};
    return QString::fromUtf8(kStations[station - 1]);
}

Tmainform::Tmainform(
    std::unique_ptr<radio::Player> player, StationUrl stationUrl, std::unique_ptr<Notifier> notifier, QWidget* parent)
    : QWidget(parent)
    , RealAudio1(std::move(player))
    , m_stationUrl(std::move(stationUrl))
    , m_notifier(std::move(notifier))
{
    setObjectName(QStringLiteral("mainform"));
    setWindowTitle(QStringLiteral("mainform"));
    resize(783, 540);

    if (RealAudio1) {
        connect(RealAudio1.get(), &radio::Player::stateChanged, this, &Tmainform::RealAudio1StateChange);
        // Queued: an error of a call is shown after the command that made it has returned.
        connect(RealAudio1.get(), &radio::Player::error, this, &Tmainform::RealAudio1Error, Qt::QueuedConnection);
    }

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    buildMenu();
    // Queued: a command chosen from the menu runs first, and its own notice outdates the held one.
    connect(
        PopupMenu1, &QMenu::aboutToHide, this, [this] { guarded([this] { showHeldNotice(); }); }, Qt::QueuedConnection);

    CoolTrayIcon1 = new QSystemTrayIcon(sonorilIcon(), this);
    CoolTrayIcon1->setObjectName(QStringLiteral("CoolTrayIcon1"));
    CoolTrayIcon1->setToolTip(QStringLiteral("Ondaro"));
    // The icon's host opens the menu on a right click; left and double clicks do nothing.
    CoolTrayIcon1->setContextMenu(PopupMenu1);
    if (!m_notifier)
        m_notifier = std::make_unique<AutoNotifier>(
            std::make_unique<DBusNotifier>(), std::make_unique<TrayNotifier>(CoolTrayIcon1));
    CoolTrayIcon1->show();

    FormCreate();
}

Tmainform::~Tmainform()
{
    FormClose();
}

void Tmainform::buildMenu()
{
    struct Item
    {
        int number;
        const char* caption; // nullptr: separator
        void (Tmainform::*handler)();
    };
    static const Item items[] = {
        { 1, kStations[0], &Tmainform::N1Click },
        { 2, kStations[1], &Tmainform::N2Click },
        { 3, kStations[2], &Tmainform::N3Click },
        { 4, kStations[3], &Tmainform::N4Click },
        { 5, kStations[4], &Tmainform::N5Click },
        { 6, kStations[5], &Tmainform::N6Click },
        { 7, kStations[6], &Tmainform::N7Click },
        { 8, kStations[7], &Tmainform::N8Click },
        { 14, nullptr, nullptr },
        { 13, "广播停止", &Tmainform::N13Click },
        { 9, nullptr, nullptr },
        { 11, "说明...", &Tmainform::N11Click },
        { 12, nullptr, nullptr },
        { 10, "退出", &Tmainform::N10Click },
    };
    for (const Item& item : items) {
        QAction* action
            = item.caption ? PopupMenu1->addAction(QString::fromUtf8(item.caption)) : PopupMenu1->addSeparator();
        action->setObjectName(QStringLiteral("N%1").arg(item.number));
        if (item.handler)
            connect(
                action, &QAction::triggered, this, [this, h = item.handler] { guarded([this, h] { (this->*h)(); }); });
    }
}

template <class F> void Tmainform::guarded(F&& handler)
{
    ::guarded(lcWindow(), std::forward<F>(handler), [this](const QString& text) { showError(text); });
}

// The standard error box, but one that never holds the tray up: the menu, stop and exit work
// while it is open. No owner window, since the main window is never shown. A box on display
// takes the new text in place: a box that vanishes and comes back looks like a new fault.
void Tmainform::showError(const QString& text)
{
    m_outageReported = true;
    const QString shown = text + QLatin1Char('.');
    if (m_errorBox) {
        m_errorBox->setText(shown);
        return;
    }
    m_errorBox
        = MessageBox::notice(nullptr, MessageBox::Icon::Critical, QGuiApplication::applicationDisplayName(), shown);
}

void Tmainform::closeErrorBox()
{
    if (m_errorBox)
        m_errorBox->close(); // deletes it
}

void Tmainform::FormCreate()
{
    // The window itself is never shown: only the tray icon and this notice appear. Qt opens
    // its balloon beside the icon, so the notice waits until the tray host has placed it.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        showStartNotice();
        return;
    }
    whenIconPlaced(
        this, [icon = QPointer(CoolTrayIcon1)] { return icon ? icon->geometry() : QRect(); }, kPlacementWaitMs,
        [this] { guarded([this] { showStartNotice(); }); });
}

void Tmainform::showStartNotice()
{
    notify(QStringLiteral("Ondaro已最小化至托盘。\r您可右击托盘图标进行操作。"));
}

// A notice that opens while the tray menu is up can take the menu from under the user's pointer
// (the player's retries bring one every few seconds): it waits until the menu has closed, and
// only the latest one is shown then, as a later notice replaces an earlier one anyway.
void Tmainform::notify(const QString& text)
{
    if (PopupMenu1->isVisible()) {
        m_heldNotice = text;
        return;
    }
    m_heldNotice.reset();
    m_notifier->show(kNoticeTitle, text);
}

void Tmainform::showHeldNotice()
{
    if (m_heldNotice && !PopupMenu1->isVisible())
        m_notifier->show(kNoticeTitle, *std::exchange(m_heldNotice, std::nullopt));
}

void Tmainform::FormClose()
{
    if (RealAudio1) {
        RealAudio1->disconnect(this);
        RealAudio1.reset();
    }
    closeErrorBox();
    if (CoolTrayIcon1)
        CoolTrayIcon1->hide();
}

void Tmainform::closeEvent(QCloseEvent* event)
{
    guarded([this] { FormClose(); });
    event->accept();
    emit closed();
}

void Tmainform::contextMenuEvent(QContextMenuEvent* event)
{
    PopupMenu1->popup(event->globalPos());
}

void Tmainform::playStation(int station)
{
    guarded([&] { startStation(station); });
}

void Tmainform::stopPlaying()
{
    guarded([&] { stopPlayer(); });
}

void Tmainform::startStation(int station)
{
    if (!RealAudio1)
        return;
    m_lastStation = station;
    m_outageReported = false; // a new command: its failure is news even in an outage
    emit stationChosen(station);
    RealAudio1->setSource(m_stationUrl(station));
}

void Tmainform::stopPlayer()
{
    if (!RealAudio1)
        return;
    m_outageReported = false;
    RealAudio1->stop();
}

void Tmainform::showAbout()
{
    if (!m_about && m_aboutFactory) {
        m_ownAbout = m_aboutFactory();
        m_about = m_ownAbout.get();
    }
    if (m_about)
        m_about->showInFront();
}

void Tmainform::N13Click()
{
    stopPlayer();
}

void Tmainform::N11Click()
{
    showAbout();
}

void Tmainform::N10Click()
{
    close();
}

void Tmainform::RealAudio1StateChange(radio::State /*oldState*/, radio::State newState)
{
    const char* status = nullptr;
    switch (newState) {
    case radio::State::Connecting:
        status = "连接中...";
        break;
    case radio::State::Buffering:
        status = "缓冲中";
        break;
    case radio::State::Playing:
        status = "开始播放";
        break;
    case radio::State::Stopped:
    case radio::State::Failed:
        break;
    }
    if (!status)
        return; // the notice on display stays
    if (newState == radio::State::Playing) {
        // It plays, so what the box said holds no more, and a later outage is a new one.
        m_outageReported = false;
        closeErrorBox();
    }
    guarded([&] { notify(QString::fromUtf8(status) + QStringLiteral("\r可右击托盘图标进行操作。")); });
}

// The player keeps retrying after some failures (no audio output, a station that is down), and
// its retries may fail in different words; the user hears of one outage once, in its first
// words. A box the user has answered stays answered until sound plays or a new command.
void Tmainform::RealAudio1Error(const QString& description)
{
    if (m_outageReported)
        return;
    showError(description);
}
