#include "host/main_window.h"

#include "host/mac_native.h"
#include "host/main_menu.h"
#include "host/register_app_plugins.h"

#include "base/app_version.h"

#include "widgets/controls/brand_mark.h"

#include <QAction>
#include <QIcon>
#include <QIconEngine>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <map>

namespace doz::host {

namespace {

// The mark as an icon drawn at the size asked, when it is asked: a start that shows no icon
// (offscreen, or a desktop that reads it later) draws none before its first frame.
class MarkIconEngine : public QIconEngine {
public:
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override
    {
        const int edge = std::min(rect.width(), rect.height());
        painter->drawPixmap(QRect(rect.topLeft(), QSize(edge, edge)), _at(edge));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        return _at(std::max(1, std::min(size.width(), size.height())));
    }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const int edge = std::min(size.width(), size.height());
        return {edge, edge};
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (int edge : {16, 24, 32, 48, 64, 128, 256})
            sizes.append(QSize(edge, edge));
        return sizes;
    }
    QIconEngine *clone() const override { return new MarkIconEngine(*this); }
    QString key() const override { return QStringLiteral("doz-mark"); }

private:
    const QPixmap &_at(int edge)
    {
        auto found = _drawn.find(edge);
        if (found == _drawn.end())
            found = _drawn.emplace(edge, QPixmap::fromImage(BrandMark::render(edge))).first;
        return found->second;
    }
    std::map<int, QPixmap> _drawn;
};

} // namespace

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
    _quit = quit;
}

MainWindow::~MainWindow()
{
    delete takeCentralWidget();
}

QIcon MainWindow::appIcon()
{
    return QIcon(new MarkIconEngine);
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
    MacNative &native = MacNative::shared();
    connect(&native, &MacNative::menuRebuildRequested, this, &MainWindow::buildMenu, Qt::UniqueConnection);
    native.attach(engine.messenger, this);
    // Whatever the set-up installed, the window keeps the frame it was given.
    setGeometry(frame);
}

void MainWindow::buildMenu(const QString &language)
{
    MacNative &native = MacNative::shared();
    MainMenuActions actions;
    actions.openSettings = [&native] { native.openSettings(); };
    actions.openHelp = [&native] { native.openHelp(); };
    actions.about = [this] {
        QMessageBox::about(this, QStringLiteral("DOZ Chat"),
                           QStringLiteral("DOZ Chat ") + QString::fromLatin1(appVersion()));
    };
    buildMainMenu(this, language, _quit, actions);
}

} // namespace doz::host
