#pragma once

#include "HttpClient.h"
#include "UpdateRun.h"
#include "UpdateView.h"

#include <QIcon>
#include <QList>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

class BlockedCloseWatch;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class Gauge;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

// The updater's two-page wizard: page 0 picks a server, page 1 shows the update run.
// It is the application's main window; closing it ends the updater.
class TForm_Update : public QWidget, public upd::UpdateView
{
    Q_OBJECT

public:
    // The window owns `http` (the IdHTTP component). An empty `appPath` is the program folder;
    // tests give another, ending in "/".
    explicit TForm_Update(std::unique_ptr<upd::HttpClient> http, std::string appPath = {}, QWidget* parent = nullptr);
    ~TForm_Update() override;

    std::string AppPath; // program folder, ending in "/"
    std::string SubSysName; // "SubSys" of the configuration (GBK bytes)

    // File names of the current server list, owned by the run.
    const std::vector<std::string>& FileList() const { return m_run->fileList(); }

    // upd::UpdateView
    void phaseChanged(upd::Phase phase) override;
    void goToNextPage() override;
    std::string urlBytes() const override;
    void setUrlBytes(const std::string& gbk) override;
    void setGaugeMax(int max) override;
    void setGaugePos(int pos) override;
    void clearRows() override;
    int addRow(const std::string& text, upd::Mark mark) override;
    void setRowMark(int row, upd::Mark mark) override;
    void rowFailed(int row, const std::string& name, const upd::RowFault& fault) override;
    void checkFailed(const std::string& detail) override;
    void message(upd::MsgIcon icon, const std::string& title, const std::string& text) override;
    void closeWindow() override;
    void quitNow() override;
    void startProgram(const upd::ProgramStart& start) override;
    void pump() override;

public slots:
    void ListBox_serversClick();
    void Notebook_stepPageChanged();
    void btn_preClick();
    void btn_nextClick();

protected:
    void showEvent(QShowEvent* event) override; // FormShow
    void closeEvent(QCloseEvent* event) override; // FormCloseQuery
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Components, named as in the window's design; tests find the widgets by these object names.
    QLabel* Image1 = nullptr;
    QStackedWidget* Notebook_step = nullptr;
    QLabel* Label1 = nullptr;
    QListWidget* ListBox_servers = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Edt_url = nullptr;
    QLabel* Label3 = nullptr;
    QTreeWidget* ListView_files = nullptr;
    Gauge* Gauge_process = nullptr;
    QPushButton* btn_pre = nullptr;
    QPushButton* btn_next = nullptr;
    QList<QIcon> ImageList;
    std::unique_ptr<upd::HttpClient> IdHTTP;

    void createComponents();
    void FormCreate();
    void FormShow();
    bool FormCloseQuery();
    bool askToLeave(); // the close question
    void closeWhileBlocked(); // the window manager's close, under a modal box
    void setNextCaption(const QString& caption);
    QIcon markIcon(upd::Mark mark) const;

    std::unique_ptr<upd::UpdateRun> m_run;
    std::unique_ptr<BlockedCloseWatch> m_blockedClose;
    // The address as read from the configuration, kept byte for byte while the field shows it unchanged.
    std::string m_urlBytes;
    QString m_urlShown;
    bool m_running = false; // an update run is under way
    bool m_inRequest = false; // a request of the run is waiting (inside the progress handler)
    bool m_stopRequested = false; // the user chose to leave: the waiting request is stopped
    bool m_asking = false; // the close question is up
    bool m_closePending = false; // a close asked during the run when no question could be asked
    bool m_closeFromRun = false; // the run's own close (up to date) goes through the close question
    bool m_quitting = false; // quitNow: close without asking
};
