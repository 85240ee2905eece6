/*
 * Finds each child widget of the wizard by type and object name when a FormWidgets is built, and
 * keeps plain pointers to them. A lookup that finds nothing records a test failure and leaves
 * null, so the test runs on until it uses that pointer. The widgets belong to the form, so a
 * FormWidgets is good only as long as its form.
 */
#pragma once

// The wizard's widgets as a test reaches them: by their object names, as the window's design
// names its components.

#include "FormUpdate.h"
#include "Gauge.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <gtest/gtest.h>

template <class T> T* formChild(const QWidget& form, const char* name)
{
    T* child = form.findChild<T*>(QString::fromLatin1(name));
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function returning a pointer.
    EXPECT_NE(child, nullptr) << "no " << name;
    return child;
}

struct FormWidgets
{
    explicit FormWidgets(const QWidget& f)
        : Image1(formChild<QLabel>(f, "Image1"))
        , Notebook_step(formChild<QStackedWidget>(f, "Notebook_step"))
        , Label1(formChild<QLabel>(f, "Label1"))
        , ListBox_servers(formChild<QListWidget>(f, "ListBox_servers"))
        , GroupBox1(formChild<QGroupBox>(f, "GroupBox1"))
        , Label2(formChild<QLabel>(f, "Label2"))
        , Edt_url(formChild<QLineEdit>(f, "Edt_url"))
        , Label3(formChild<QLabel>(f, "Label3"))
        , ListView_files(formChild<QTreeWidget>(f, "ListView_files"))
        , Gauge_process(formChild<Gauge>(f, "Gauge_process"))
        , btn_pre(formChild<QPushButton>(f, "btn_pre"))
        , btn_next(formChild<QPushButton>(f, "btn_next"))
    {
    }

    QLabel* Image1;
    QStackedWidget* Notebook_step;
    QLabel* Label1;
    QListWidget* ListBox_servers;
    QGroupBox* GroupBox1;
    QLabel* Label2;
    QLineEdit* Edt_url;
    QLabel* Label3;
    QTreeWidget* ListView_files;
    Gauge* Gauge_process;
    QPushButton* btn_pre;
    QPushButton* btn_next;
};
