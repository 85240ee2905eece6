#pragma once

#include <QDialog>
#include <QUrl>

class QLabel;
class QPushButton;

// The about box: modeless, fixed size, centred on the screen; closing it only hides it.
class Tfrmabout : public QDialog
{
    Q_OBJECT
public:
    Tfrmabout(const QString& authorSite, const QUrl& homePage, QWidget* parent = nullptr);

    // Shows the box, centred when it was hidden, and brings it to the front.
    void showInFront();

private:
    void Button1Click();

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QPushButton* Button1;
    QUrl m_homePage;
};
