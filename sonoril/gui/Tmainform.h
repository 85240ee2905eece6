#pragma once

#include "Notifier.h"
#include "Player.h"
#include "Tfrmabout.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QMessageBox;
class QSystemTrayIcon;

// The hidden main window: never shown, it owns the player, the tray icon and the tray menu.
class Tmainform : public QWidget
{
    Q_OBJECT
public:
    // Stream address of station 1..8.
    using StationUrl = std::function<QString(int station)>;

    // Without a notifier, notices go to the desktop's notification service or, when there is
    // none, the tray icon's balloon.
    Tmainform(std::unique_ptr<radio::Player> player, StationUrl stationUrl,
        std::unique_ptr<Notifier> notifier = nullptr, QWidget* parent = nullptr);
    ~Tmainform() override;

    // The box "说明..." shows; it lives beside the main window, not in it, and is made when
    // first asked for, so start-up does not wait for its fonts.
    using AboutFactory = std::function<std::unique_ptr<Tfrmabout>()>;
    void setAboutBoxFactory(AboutFactory factory) { m_aboutFactory = std::move(factory); }

    // The commands of the tray menu, also for the desktop's media controls. A failure goes
    // to the standard error box.
    void playStation(int station);
    void stopPlaying();
    void showAbout();
    // The station last chosen (1..8), 0 before the first one.
    int lastStation() const { return m_lastStation; }
    static QString stationCaption(int station);

    radio::Player* player() const { return RealAudio1.get(); }
    QSystemTrayIcon* trayIcon() const { return CoolTrayIcon1; }
    QMenu* trayMenu() const { return PopupMenu1; }

signals:
    // The window has closed and released the player: the program ends.
    void closed();
    // A station was handed to the player (from the menu or from outside).
    void stationChosen(int station);

protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void FormCreate();
    void FormClose();
    void N1Click() { startStation(1); }
    void N2Click() { startStation(2); }
    void N3Click() { startStation(3); }
    void N4Click() { startStation(4); }
    void N5Click() { startStation(5); }
    void N6Click() { startStation(6); }
    void N7Click() { startStation(7); }
    void N8Click() { startStation(8); }
    void N10Click();
    void N11Click();
    void N13Click();
    void RealAudio1StateChange(radio::State oldState, radio::State newState);
    void RealAudio1Error(const QString& description);

    void startStation(int station);
    void stopPlayer();
    void buildMenu();
    void showStartNotice();
    void notify(const QString& text);
    void showHeldNotice();
    // Runs a handler; a failure it throws goes to the standard error box.
    template <class F> void guarded(F&& handler);
    void showError(const QString& text);
    void closeErrorBox();

    std::unique_ptr<radio::Player> RealAudio1;
    QSystemTrayIcon* CoolTrayIcon1 = nullptr;
    QMenu* PopupMenu1 = nullptr;

    StationUrl m_stationUrl;
    std::unique_ptr<Notifier> m_notifier;
    QPointer<Tfrmabout> m_about;
    AboutFactory m_aboutFactory;
    std::unique_ptr<Tfrmabout> m_ownAbout;
    int m_lastStation = 0;
    // The error box on display. It blocks nothing and closes once sound plays again.
    QPointer<QMessageBox> m_errorBox;
    // The current outage has had its box (on display or answered): the player's retries,
    // whatever they report, add none until sound plays or the user gives a command.
    bool m_outageReported = false;
    // The latest notice that came while the tray menu was open, shown once it has closed.
    std::optional<QString> m_heldNotice;
};
