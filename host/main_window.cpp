#include "host/main_window.h"

#include "host/mac_native.h"
#include "host/register_app_plugins.h"

#include "widgets/controls/brand_mark.h"

#include <QAction>
#include <QIcon>
#include <QPixmap>
#include <QScreen>

namespace doz::host {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("main-window"));
    setWindowTitle(QStringLiteral("DOZ Chat"));
    setWindowIcon(appIcon());
    setMinimumSize(kMinimumSize);
    resize(startSize(screen() ? screen()->availableGeometry() : QRect()));

    auto *quit = new QAction(this);
    quit->setObjectName(QStringLiteral("quit-action"));
    // Ctrl+Q itself: a desktop theme with another key scheme binds no key to the standard Quit.
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, &MainWindow::quitRequested);
    addAction(quit);
}

MainWindow::~MainWindow()
{
    delete takeCentralWidget();
}

QIcon MainWindow::appIcon()
{
    QIcon icon;
    for (int edge : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(BrandMark::render(edge)));
    return icon;
}

QSize MainWindow::startSize(const QRect &available)
{
    if (available.isEmpty())
        return kStartSize;
    // Room for the desktop's window frame on a small screen; never under the minimum.
    const QSize room = available.size() - QSize(32, 48);
    return kStartSize.boundedTo(room).expandedTo(kMinimumSize);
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
