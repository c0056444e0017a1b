#pragma once

// A shown window holding a page stack, over a state object whose client talks to the stand-in
// service, on the manual clock. Panels open from the first page.

#include "signin/fixture.h"

#include "widgets/controls/dialog_route.h"
#include "widgets/controls/swipe_route.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

namespace doz::test {

// A plain secondary screen: a heading and some lines, painting nothing behind them.
inline QWidget *plainScreen(const QString &title, QWidget *parent = nullptr)
{
    auto *screen = new QWidget(parent);
    auto *column = new QVBoxLayout(screen);
    column->setContentsMargins(20, 20, 20, 20);
    auto *heading = new QLabel(title, screen);
    heading->setObjectName(QStringLiteral("screen-title"));
    QFont font = heading->font();
    font.setPixelSize(20);
    font.setBold(true);
    heading->setFont(font);
    heading->setStyleSheet(QStringLiteral("color: #888888;"));
    column->addWidget(heading);
    column->addStretch(1);
    return screen;
}

class PanelTest : public SigninTest {
protected:
    void SetUp() override
    {
        SigninTest::SetUp();
        navigator = new RouteNavigator;
        window->layout()->addWidget(navigator);
        base = new QWidget;
        navigator->push(new doz::Route(base));
        resizeWindow(1400, 1000);
    }

    void resizeWindow(int width, int height)
    {
        window->resize(width, height);
        QCoreApplication::processEvents();
        ASSERT_EQ(window->width(), width);
    }
    // The open dialog route, or null.
    DialogRoute *openDialog() const
    {
        for (DialogRoute *route : window->findChildren<DialogRoute *>())
            if (route->isOpen())
                return route;
        return nullptr;
    }
    QWidget *frame() const
    {
        DialogRoute *route = openDialog();
        return route ? route->findChild<QWidget *>(QStringLiteral("panel-dialog")) : nullptr;
    }
    QSize frameSize() const { return frame() ? frame()->size() : QSize(); }
    // Escape as a user presses it: to the focused control, which leaves it to the dialog.
    void escape()
    {
        QWidget *target = QApplication::focusWidget();
        if (!target || !target->isVisible())
            target = openDialog() ? static_cast<QWidget *>(openDialog()) : window.get();
        QTest::keyClick(target, Qt::Key_Escape);
        QCoreApplication::processEvents();
    }
    // Lets a closing dialog go and a waiting task resume.
    void settle()
    {
        clock.advance(400);
        for (int i = 0; i < 3; ++i)
            spinOnce();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    RouteNavigator *navigator = nullptr;
    QWidget *base = nullptr;
};

} // namespace doz::test
