#include "host/main_window.h"

#include "host/mac_native.h"
#include "host/register_app_plugins.h"

#include <QAction>

namespace doz::host {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("main-window"));
    setWindowTitle(QStringLiteral("DOZ Chat"));
    resize(1100, 720);

    auto *quit = new QAction(this);
    quit->setObjectName(QStringLiteral("quit-action"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, &MainWindow::quitRequested);
    addAction(quit);
}

void MainWindow::setUp(engine::Engine &engine)
{
    const QRect frame = geometry();
    RegisterAppPlugins(*engine.registry, this);
    MacNative::shared().attach(engine.messenger, this);
    // Whatever the set-up installed, the window keeps the frame it was given.
    setGeometry(frame);
}

} // namespace doz::host
