#include "Tmainform.h"

#include "MessageBox.h"
#include "Player.h"
#include "Tfrmabout.h"
#include "TrayIcon.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <exception>

namespace {
const QString kNoticeTitle = QStringLiteral("Ondaro友情提示");
} // namespace

Tmainform::Tmainform(radio::Player* player, StationUrl stationUrl, std::unique_ptr<Notifier> notifier, QWidget* parent)
    : QWidget(parent)
    , RealAudio1(player)
    , m_stationUrl(std::move(stationUrl))
    , m_notifier(std::move(notifier))
{
    setObjectName(QStringLiteral("mainform"));
    setWindowTitle(QStringLiteral("mainform"));
    resize(783, 540);

    if (RealAudio1) {
        connect(RealAudio1, &radio::Player::stateChanged, this, &Tmainform::RealAudio1StateChange);
        connect(RealAudio1, &radio::Player::statusText, this, &Tmainform::RealAudio1ShowStatus);
        // Queued: the box runs its own loop, and a menu command chosen meanwhile (exit
        // above all) must not run inside the player's call stack.
        connect(RealAudio1, &radio::Player::error, this, &Tmainform::RealAudio1Error, Qt::QueuedConnection);
    }

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    buildMenu();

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
        { 1, "中央人民广播电台一套", &Tmainform::N1Click },
        { 2, "中央人民广播电台二套", &Tmainform::N2Click },
        { 3, "中央人民广播电台三套", &Tmainform::N3Click },
        { 4, "中央人民广播电台四套", &Tmainform::N4Click },
        { 5, "中央人民广播电台五套", &Tmainform::N5Click },
        { 6, "中央人民广播电台六套", &Tmainform::N6Click },
        { 7, "中央人民广播电台七套", &Tmainform::N7Click },
        { 8, "中央人民广播电台八套", &Tmainform::N8Click },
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
    try {
        handler();
    } catch (const std::exception& e) {
        showError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showError(QStringLiteral("未知错误"));
    }
}

void Tmainform::showError(const QString& text)
{
    MessageBox::ok(
        nullptr, MessageBox::Icon::Critical, QGuiApplication::applicationDisplayName(), text + QLatin1Char('.'));
}

void Tmainform::FormCreate()
{
    // The window itself is never shown: only the tray icon and this notice appear.
    m_notifier->show(kNoticeTitle, QStringLiteral("Ondaro已最小化至托盘。\r您可右击托盘图标进行操作。"));
}

void Tmainform::FormClose()
{
    if (RealAudio1) {
        radio::Player* player = RealAudio1;
        RealAudio1 = nullptr;
        player->disconnect(this);
        delete player;
    }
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
    if (RealAudio1)
        RealAudio1->setSource(m_stationUrl(station));
}

void Tmainform::N13Click()
{
    if (RealAudio1)
        RealAudio1->stop();
}

void Tmainform::N11Click()
{
    if (m_about)
        m_about->showInFront();
}

void Tmainform::N10Click()
{
    close();
}

void Tmainform::RealAudio1StateChange(int /*oldState*/, int newState)
{
    const char* status = nullptr;
    switch (newState) {
    case radio::Connecting:
        status = "连接中...";
        break;
    case radio::Buffering:
        status = "缓冲中";
        break;
    case radio::Playing:
        status = "开始播放";
        break;
    default:
        return; // the notice on display stays
    }
    guarded([&] {
        m_notifier->show(kNoticeTitle, QString::fromUtf8(status) + QStringLiteral("\r可右击托盘图标进行操作。"));
    });
}

void Tmainform::RealAudio1ShowStatus(const QString& /*text*/) { }

void Tmainform::RealAudio1Error(const QString& description)
{
    showError(description);
}
