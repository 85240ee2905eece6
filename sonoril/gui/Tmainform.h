#pragma once

#include "Notifier.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class Tfrmabout;

namespace radio {
class Player;
}

// The hidden main window: never shown, it owns the player, the tray icon and the tray menu.
class Tmainform : public QWidget
{
    Q_OBJECT
public:
    // Stream address of station 1..8.
    using StationUrl = std::function<QString(int station)>;

    // Takes ownership of `player`. Without a notifier, notices go to the desktop's
    // notification service or, when there is none, the tray icon's balloon.
    Tmainform(radio::Player* player, StationUrl stationUrl, std::unique_ptr<Notifier> notifier = nullptr,
        QWidget* parent = nullptr);
    ~Tmainform() override;

    // The box "说明..." shows; it lives beside the main window, not in it.
    void setAboutBox(Tfrmabout* about) { m_about = about; }

    radio::Player* player() const { return RealAudio1; }
    QSystemTrayIcon* trayIcon() const { return CoolTrayIcon1; }
    QMenu* trayMenu() const { return PopupMenu1; }

signals:
    // The window has closed and released the player: the program ends.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void FormCreate();
    void FormClose();
    void N1Click() { playStation(1); }
    void N2Click() { playStation(2); }
    void N3Click() { playStation(3); }
    void N4Click() { playStation(4); }
    void N5Click() { playStation(5); }
    void N6Click() { playStation(6); }
    void N7Click() { playStation(7); }
    void N8Click() { playStation(8); }
    void N10Click();
    void N11Click();
    void N13Click();
    void RealAudio1StateChange(int oldState, int newState);
    void RealAudio1ShowStatus(const QString& text);
    void RealAudio1Error(const QString& description);

    void playStation(int station);
    void buildMenu();
    // Runs a handler; a failure it throws goes to the standard error box.
    template <class F> void guarded(F&& handler);
    void showError(const QString& text);

    radio::Player* RealAudio1 = nullptr;
    QSystemTrayIcon* CoolTrayIcon1 = nullptr;
    QMenu* PopupMenu1 = nullptr;

    StationUrl m_stationUrl;
    std::unique_ptr<Notifier> m_notifier;
    QPointer<Tfrmabout> m_about;
};
