#include "host/main_window.h"

#include <QAction>
#include <QKeySequence>
#include <QScreen>

namespace doz::host {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("main-window"));
    setWindowTitle(QStringLiteral("DOZ Chat"));
    setMinimumSize(kMinimumSize);
    resize(startSize(screen() ? screen()->availableGeometry() : QRect()));

    auto *quit = new QAction(this);
    quit->setObjectName(QStringLiteral("quit-action"));
    // Ctrl+Q itself: a desktop theme with another key scheme binds no key to the standard Quit.
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, &MainWindow::quitRequested);
    addAction(quit);
    _quit = quit;
}

MainWindow::~MainWindow()
{
    delete takeCentralWidget();
}

QSize MainWindow::startSize(const QRect &available)
{
    if (available.isEmpty())
        return kStartSize;
    // Room for the desktop's window frame on a small screen; never under the minimum.
    const QSize room = available.size() - QSize(32, 48);
    return kStartSize.boundedTo(room).expandedTo(kMinimumSize);
}

} // namespace doz::host
