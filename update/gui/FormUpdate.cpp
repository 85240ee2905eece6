#include "FormUpdate.h"

#include "AppError.h"
#include "AppPath.h"
#include "BlockedClose.h"
#include "Config.h"
#include "Gauge.h"
#include "Gbk.h"
#include "MessageBox.h"
#include "Pictures.h"
#include "RunHold.h"
#include "Widgets.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <utility>

// Failures the window catches and goes on from; on with QT_LOGGING_RULES="update.window.debug=true".
Q_LOGGING_CATEGORY(lcWindow, "update.window", QtInfoMsg)

namespace {

const QString kNextCaption = QStringLiteral("下一步");

// The Next button's caption and state in each phase of a run.
struct NextButton
{
    QString caption;
    bool enabled;
};

NextButton nextButtonIn(upd::Phase phase)
{
    switch (phase) {
    case upd::Phase::Check:
        break;
    case upd::Phase::Download:
        return { QStringLiteral("正下载文件.."), false };
    case upd::Phase::Install:
        return { QStringLiteral("复制新文件.."), false };
    case upd::Phase::Done:
        return { QStringLiteral("完成升级"), true };
    }
    return { kNextCaption, true };
}

// List rows of a fixed height, whatever the font's line spacing.
class FixedHeightDelegate : public QStyledItemDelegate
{
public:
    FixedHeightDelegate(int height, QObject* parent)
        : QStyledItemDelegate(parent)
        , m_height(height)
    {
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return { QStyledItemDelegate::sizeHint(option, index).width(), m_height };
    }

private:
    int m_height;
};

QPushButton* button(QWidget* parent, const char* name, const QString& text, const QRect& geometry)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(geometry);
    b->setAutoDefault(true); // Enter presses the focused button
    return b;
}

MessageBox::Icon boxIcon(upd::MsgIcon icon)
{
    switch (icon) {
    case upd::MsgIcon::Information:
        return MessageBox::Icon::Information;
    case upd::MsgIcon::Warning:
        return MessageBox::Icon::Warning;
    case upd::MsgIcon::Critical:
        return MessageBox::Icon::Critical;
    case upd::MsgIcon::None:
        break;
    }
    return MessageBox::Icon::None;
}

QString fromUtf8(const std::string& s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Where btn_next's right edge stays when a caption needs more than its designed width.
constexpr int kNextRight = 376 + 75;

} // namespace

TForm_Update::TForm_Update(std::unique_ptr<upd::HttpClient> http, std::string appPath, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    , AppPath(std::move(appPath))
    , IdHTTP(std::move(http))
{
    createComponents();
    // Keeps the window painted while a request waits; a close request then may ask to stop it.
    IdHTTP->setProgressHandler([this] {
        const bool outer = !m_inRequest;
        m_inRequest = true;
        pump();
        if (outer)
            m_inRequest = false;
        return !m_stopRequested;
    });
    // A failed creation is reported, and the window opens all the same.
    guarded(nullptr, [this] { FormCreate(); });
    m_run = std::make_unique<upd::UpdateRun>(*this, *IdHTTP, AppPath, SubSysName);
    m_blockedClose = std::make_unique<BlockedCloseWatch>(*this, [this] { closeWhileBlocked(); });
}

TForm_Update::~TForm_Update()
{
    m_blockedClose.reset();
    m_run.reset();
    IdHTTP->setProgressHandler({});
}

void TForm_Update::createComponents()
{
    setObjectName(QStringLiteral("Form_Update"));
    setWindowTitle(QStringLiteral("Melvora在线升级"));
    setWindowIcon(pictures::windowIcon());
    setFont(widgets::cjkFont());
    setFixedSize(468, 279);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(8, 8, pictures::kSideSize.width(), pictures::kSideSize.height());
    Image1->setPixmap(pictures::sidePicture(devicePixelRatioF()));

    Notebook_step = new QStackedWidget(this);
    Notebook_step->setObjectName(QStringLiteral("Notebook_step"));
    Notebook_step->setGeometry(131, 8, 332, 231);

    auto* page0 = new QWidget(Notebook_step);
    page0->setObjectName(QStringLiteral("Default"));
    Notebook_step->addWidget(page0);
    Label1 = widgets::label(page0, "Label1", QStringLiteral("选择服务器："), 5, 8);
    ListBox_servers = new QListWidget(page0);
    ListBox_servers->setObjectName(QStringLiteral("ListBox_servers"));
    ListBox_servers->setGeometry(2, 23, 327, 161);
    ListBox_servers->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox_servers->setUniformItemSizes(true);
    ListBox_servers->setItemDelegate(new FixedHeightDelegate(12, ListBox_servers));
    GroupBox1 = new QGroupBox(page0);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(1, 183, 329, 47);
    Label2 = widgets::label(GroupBox1, "Label2", QStringLiteral("服务器地址："), 8, 20);
    Edt_url = new QLineEdit(GroupBox1);
    Edt_url->setObjectName(QStringLiteral("Edt_url"));
    Edt_url->setGeometry(80, 16, 241, 20);

    auto* page1 = new QWidget(Notebook_step);
    page1->setObjectName(QStringLiteral("nextpage"));
    Notebook_step->addWidget(page1);
    Label3 = widgets::label(page1, "Label3", QStringLiteral("升级进度："), 16, 16);
    ListView_files = new QTreeWidget(page1);
    ListView_files->setObjectName(QStringLiteral("ListView_files"));
    ListView_files->setGeometry(16, 32, 305, 150);
    ListView_files->setColumnCount(1);
    ListView_files->setHeaderLabels({ QStringLiteral("文件名") });
    ListView_files->header()->setStretchLastSection(true);
    ListView_files->header()->setSectionsMovable(false);
    ListView_files->setRootIsDecorated(false);
    ListView_files->setUniformRowHeights(true);
    ListView_files->setIconSize(pictures::kMarkSize);
    Gauge_process = new Gauge(page1);
    Gauge_process->setObjectName(QStringLiteral("Gauge_process"));
    Gauge_process->setGeometry(16, 192, 305, 19);
    Gauge_process->setRange(0, 100);
    Gauge_process->setValue(0);

    btn_pre = button(this, "btn_pre", QStringLiteral("上一步"), QRect(232, 248, 75, 25));
    btn_pre->setEnabled(false);
    btn_next = button(this, "btn_next", kNextCaption, QRect(kNextRight - 75, 248, 75, 25));

    ImageList = pictures::marks();

    // Widgets of the page not shown are skipped, so one chain serves both pages.
    setTabOrder(btn_pre, btn_next);
    setTabOrder(btn_next, ListBox_servers);
    setTabOrder(ListBox_servers, Edt_url);
    setTabOrder(Edt_url, ListView_files);

    connect(Notebook_step, &QStackedWidget::currentChanged, this, &TForm_Update::Notebook_stepPageChanged);
    // Selection changes only: a click on the selected entry or focus arriving in the list changes nothing.
    connect(ListBox_servers, &QListWidget::itemSelectionChanged, this, &TForm_Update::ListBox_serversClick);
    connect(btn_pre, &QPushButton::clicked, this, &TForm_Update::btn_preClick);
    connect(btn_next, &QPushButton::clicked, this, &TForm_Update::btn_nextClick);
}

void TForm_Update::FormCreate()
{
    Notebook_step->setCurrentIndex(0);
    ListBox_servers->clear();

    if (AppPath.empty())
        AppPath = upd::appPath();
    else if (AppPath.back() != '/')
        AppPath += '/';

    const upd::Config config = upd::Config::load(AppPath);
    SubSysName = config.subSys;
    for (const upd::ServerLine& server : config.servers) {
        auto* item = new QListWidgetItem(fromUtf8(upd::gbk::toUtf8Lossy(server.name)));
        // The key is read back by its own bytes, which the shown text need not reproduce.
        item->setData(Qt::UserRole, QByteArray::fromStdString(server.name));
        ListBox_servers->addItem(item);
    }
    if (!config.servers.empty())
        setUrlBytes(config.servers.front().address);
}

void TForm_Update::FormShow()
{
    btn_next->setFocus();
}

void TForm_Update::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        guarded(this, [this] { FormShow(); });
}

void TForm_Update::ListBox_serversClick()
{
    guarded(this, [this] {
        Edt_url->clear();
        const QList<QListWidgetItem*> selected = ListBox_servers->selectedItems();
        if (selected.isEmpty())
            return;
        const std::string name = selected.first()->data(Qt::UserRole).toByteArray().toStdString();
        setUrlBytes(upd::Config::load(AppPath).addressOf(name));
    });
}

void TForm_Update::Notebook_stepPageChanged()
{
    if (Notebook_step->currentIndex() != 0) {
        btn_pre->setEnabled(true);
    } else {
        btn_pre->setEnabled(false);
        setNextCaption(kNextCaption);
        btn_next->setEnabled(true);
    }
}

void TForm_Update::btn_preClick()
{
    guarded(this, [this] {
        try {
            IdHTTP->disconnect();
        } catch (const std::exception& e) {
            // going back never fails on a connection that is already gone
            qCDebug(lcWindow) << "going back: disconnect failed:" << e.what();
        } catch (...) {
            qCDebug(lcWindow) << "going back: disconnect failed";
        }
        const int page = Notebook_step->currentIndex();
        if (page > 0)
            Notebook_step->setCurrentIndex(page - 1);
        setNextCaption(kNextCaption);
        btn_next->setEnabled(true);
    });
}

void TForm_Update::btn_nextClick()
{
    guarded(this, [this] {
        if (m_running)
            return;
        m_running = true;
        m_stopRequested = false;
        m_closePending = false;
        struct Done
        {
            bool& flag;
            ~Done() { flag = false; }
        } done { m_running };
        {
            const InputHeld held(this);
            const WaitCursor busy;
            m_run->run();
        }
        if (m_run->stopped()) {
            quitNow(); // the user chose to leave while a request waited
            return;
        }
        m_running = false;
        // A close that came while no question could be asked (between requests, or as a request
        // failed) is taken now that the run has told its outcome.
        if (std::exchange(m_closePending, false) && isVisible())
            close();
    });
}

bool TForm_Update::askToLeave()
{
    const CursorLifted normal;
    m_asking = true;
    struct Asked
    {
        bool& flag;
        ~Asked() { flag = false; }
    } asked { m_asking };
    return MessageBox::yesNo(
               this, MessageBox::Icon::Question, QStringLiteral("信息提示"), QStringLiteral("正在下载文件，要退出吗？"))
        == MessageBox::Yes;
}

bool TForm_Update::FormCloseQuery()
{
    if (m_quitting)
        return true;
    if (m_asking)
        return false; // one question at a time
    if (m_running && !m_closeFromRun) {
        // While a request waits the user may leave: it is stopped, the run ends, then the window
        // closes. Anywhere else in the run (the copies, a box of the run) the close waits for
        // the run's end.
        if (m_stopRequested)
            return false;
        if (m_inRequest) {
            m_stopRequested = askToLeave();
            m_closePending = false;
        } else {
            m_closePending = true;
        }
        return false;
    }
    if (!IdHTTP->connected())
        return true;
    return askToLeave();
}

// A box of the run is up (the failure of a check): the close is taken once the run is over.
void TForm_Update::closeWhileBlocked()
{
    if (m_running && !m_asking && !m_stopRequested && !m_quitting)
        m_closePending = true;
}

void TForm_Update::closeEvent(QCloseEvent* event)
{
    bool canClose = false;
    guarded(this, [&] { canClose = FormCloseQuery(); });
    if (canClose)
        event->accept();
    else
        event->ignore();
}

QIcon TForm_Update::markIcon(upd::Mark mark) const
{
    const int index = int(mark);
    if (index >= 0 && index < ImageList.size())
        return ImageList[index];
    // A blank mark keeps the row's text in line with the marked rows.
    QPixmap blank(pictures::kMarkSize);
    blank.fill(Qt::transparent);
    return QIcon(blank);
}

void TForm_Update::goToNextPage()
{
    const int page = Notebook_step->currentIndex();
    if (page + 1 < Notebook_step->count())
        Notebook_step->setCurrentIndex(page + 1);
}

void TForm_Update::phaseChanged(upd::Phase phase)
{
    const NextButton next = nextButtonIn(phase);
    setNextCaption(next.caption);
    btn_next->setEnabled(next.enabled);
}

// A caption wider than the space the style leaves for text widens the button to the left; it is
// never clipped.
void TForm_Update::setNextCaption(const QString& caption)
{
    btn_next->setText(caption);
    QStyleOptionButton option;
    option.initFrom(btn_next);
    option.text = caption;
    option.rect = QRect(0, 0, 75, 25);
    const int room = btn_next->style()->subElementRect(QStyle::SE_PushButtonContents, &option, btn_next).width();
    const int needed = btn_next->fontMetrics().horizontalAdvance(caption) + 4; // a little air at the ends
    const int width = 75 + std::clamp(needed - room, 0, 60);
    btn_next->setGeometry(kNextRight - width, 248, width, 25);
}

std::string TForm_Update::urlBytes() const
{
    const QString text = Edt_url->text();
    if (text == m_urlShown)
        return m_urlBytes;
    const QByteArray utf8 = text.toUtf8();
    const std::string_view view(utf8.constData(), std::size_t(utf8.size()));
    if (std::optional<std::string> gbk = upd::gbk::fromUtf8(view))
        return *gbk;
    return std::string(view);
}

void TForm_Update::setUrlBytes(const std::string& gbk)
{
    m_urlBytes = gbk;
    m_urlShown = fromUtf8(upd::gbk::toUtf8Lossy(gbk));
    Edt_url->setText(m_urlShown);
}

void TForm_Update::setGaugeMax(int max)
{
    const int pos = Gauge_process->value();
    Gauge_process->setMaximum(std::max(max, 0));
    // A progress past the new maximum is cut to it rather than resetting the gauge.
    Gauge_process->setValue(std::clamp(pos, 0, Gauge_process->maximum()));
}

void TForm_Update::setGaugePos(int pos)
{
    Gauge_process->setValue(std::clamp(pos, 0, Gauge_process->maximum()));
}

void TForm_Update::clearRows()
{
    ListView_files->clear();
}

int TForm_Update::addRow(const std::string& text, upd::Mark mark)
{
    auto* item = new QTreeWidgetItem(ListView_files, QStringList { fromUtf8(text) });
    item->setIcon(0, markIcon(mark));
    item->setData(0, Qt::UserRole, int(mark));
    return ListView_files->indexOfTopLevelItem(item);
}

void TForm_Update::setRowMark(int row, upd::Mark mark)
{
    if (QTreeWidgetItem* item = ListView_files->topLevelItem(row)) {
        item->setIcon(0, markIcon(mark));
        item->setData(0, Qt::UserRole, int(mark));
    }
}

void TForm_Update::checkFailed(const std::string& detail)
{
    std::fprintf(stderr, "update: the check failed: %s\n", detail.c_str());
}

void TForm_Update::rowFailed(int, const std::string& name, const upd::RowFault& fault)
{
    std::fprintf(stderr, "update: %s: %s: %s\n", name.c_str(), upd::describe(fault.reason), fault.detail.c_str());
}

void TForm_Update::message(upd::MsgIcon icon, const std::string& title, const std::string& text)
{
    const CursorLifted normal;
    MessageBox::ok(this, boxIcon(icon), fromUtf8(title), fromUtf8(text));
}

void TForm_Update::closeWindow()
{
    m_closeFromRun = true;
    close();
    m_closeFromRun = false;
}

void TForm_Update::quitNow()
{
    m_quitting = true;
    close();
    QCoreApplication::exit(0);
}

void TForm_Update::startProgram(const upd::ProgramStart& start)
{
    const QString target = fromUtf8(start.target);
    switch (start.kind) {
    case upd::ProgramStart::Kind::Execute:
        QProcess::startDetached(target, {}, QDir::currentPath());
        break;
    case upd::ProgramStart::Kind::OpenFile:
        QDesktopServices::openUrl(QUrl::fromLocalFile(target));
        break;
    case upd::ProgramStart::Kind::OpenAddress:
        QDesktopServices::openUrl(QUrl(target));
        break;
    case upd::ProgramStart::Kind::Nothing:
        break;
    }
}

// As in a dialog box, Enter presses the button that has the focus.
void TForm_Update::keyPressEvent(QKeyEvent* event)
{
    auto* button = qobject_cast<QPushButton*>(focusWidget());
    if (button && button->isEnabled() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        button->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Everything is taken, the window manager's close request included (Qt counts it as user input):
// the controls' input is held by InputHeld for the whole run.
void TForm_Update::pump()
{
    QCoreApplication::processEvents();
}
