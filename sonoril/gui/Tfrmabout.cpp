#include "Tfrmabout.h"

#include "Widgets.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <algorithm>

Tfrmabout::Tfrmabout(const QString& authorSite, const QUrl& homePage, QWidget* parent)
    : QDialog(parent)
    , m_homePage(homePage)
{
    setObjectName(QStringLiteral("frmabout"));
    setWindowTitle(QStringLiteral("关于"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setModal(false);
    setFont(widgets::cjkFont());
    setFixedSize(242, 176);

    Label1 = widgets::label(this, "Label1", QStringLiteral("Tavri系列之"), 8, 16);
    Label4 = widgets::label(this, "Label4", QStringLiteral("版本:1.0"), 176, 16);
    Label2 = new QLabel(QStringLiteral("Ondaro"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    QFont big = font();
    big.setBold(true);
    big.setPixelSize(32);
    Label2->setFont(big);
    Label2->move(8, 40);
    Label2->adjustSize();
    Label3 = widgets::label(this, "Label3", QStringLiteral("作者：") + authorSite, 40, 88);

    Button1 = new QPushButton(QStringLiteral("升级访问主页"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(8, 112, 225, 25);
    Button1->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, &Tfrmabout::Button1Click);

    Label5 = new QLabel(QStringLiteral("注：由于服务器原因，广播台有时会关闭，敬请原谅。"), this);
    Label5->setObjectName(QStringLiteral("Label5"));
    Label5->setWordWrap(true);
    // Two lines need 26 pixels in a bitmap Song face; taller CJK faces get what is left
    // below the label instead of a clipped second line.
    Label5->setGeometry(16, 144, 204, std::clamp(Label5->heightForWidth(204), 26, height() - 144));
}

void Tfrmabout::showInFront()
{
    if (isHidden()) {
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
        show();
    }
    raise();
    activateWindow();
}

// The outcome is not examined: a browser that does not start is the desktop's business.
void Tfrmabout::Button1Click()
{
    QDesktopServices::openUrl(m_homePage);
}
