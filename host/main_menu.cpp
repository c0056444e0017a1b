#include "host/main_menu.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QUrl>
#include <QUrlQuery>

namespace doz::host {

namespace {

struct MenuText {
    const char *en;
    const char *vi;
};

QString pick(const MenuText &text, bool english)
{
    return QString::fromUtf8(english ? text.en : text.vi);
}

// Keyed items of one build; the window drops them with the bar they belong to.
QAction *keyedItem(QMainWindow *window, QMenu *menu, const QString &name, const QString &text, const QKeySequence &key,
                   std::function<void()> act)
{
    auto *action = new QAction(text, menu);
    action->setObjectName(name);
    action->setShortcut(key);
    action->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(action, &QAction::triggered, window, [act = std::move(act)] {
        if (act)
            act();
    });
    menu->addAction(action);
    window->addAction(action);
    return action;
}

QAction *plainItem(QMenu *menu, const QString &name, const QString &text, std::function<void()> act)
{
    auto *action = new QAction(text, menu);
    action->setObjectName(name);
    QObject::connect(action, &QAction::triggered, menu, [act = std::move(act)] {
        if (act)
            act();
    });
    menu->addAction(action);
    return action;
}

// An edit item shows its key without taking it, and sends that key to the focused widget when
// chosen from the menu.
void editItem(QMenu *menu, const QString &name, const QString &text, QKeyCombination key)
{
    auto *action = new QAction(text, menu);
    action->setObjectName(name);
    action->setShortcut(QKeySequence(key));
    action->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(action, &QAction::triggered, menu, [key] {
        QWidget *target = QApplication::focusWidget();
        if (!target)
            return;
        QKeyEvent press(QEvent::KeyPress, key.key(), key.keyboardModifiers());
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key.key(), key.keyboardModifiers());
        QApplication::sendEvent(target, &release);
    });
    menu->addAction(action);
}

void toggleFullScreen(QMainWindow *window)
{
    window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
}

void toggleMaximised(QMainWindow *window)
{
    window->setWindowState(window->windowState() ^ Qt::WindowMaximized);
}

void bringToFront(QMainWindow *window)
{
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

} // namespace

QUrl helpAddress(const QUrl &origin, const QString &language)
{
    QUrl url = origin;
    url.setPath(QStringLiteral("/support"));
    url.setQuery(language == QLatin1String("en") ? QStringLiteral("lang=en") : QString());
    url.setFragment(QString());
    return url;
}

void buildMainMenu(QMainWindow *window, const QString &language, QAction *quit, const MainMenuActions &actions)
{
    const bool en = language == QLatin1String("en");
    // The window deletes a replaced bar only later: its menus, with their items and keys, go now,
    // so that no key of the earlier build stays bound beside the new one.
    if (QMenuBar *earlier = qobject_cast<QMenuBar *>(window->menuWidget()))
        qDeleteAll(earlier->findChildren<QMenu *>(Qt::FindDirectChildrenOnly));
    auto *bar = new QMenuBar(window);
    bar->setObjectName(QStringLiteral("main-menu"));
    bar->setNativeMenuBar(true);

    QMenu *app = bar->addMenu(QStringLiteral("DOZ Chat"));
    app->setObjectName(QStringLiteral("menu-app"));
    plainItem(app, QStringLiteral("menu-about"), pick({"About DOZ Chat", "Giới thiệu về DOZ Chat"}, en), actions.about);
    app->addSeparator();
    keyedItem(window, app, QStringLiteral("menu-settings"), pick({"Settings…", "Cài đặt…"}, en),
              QKeySequence(Qt::CTRL | Qt::Key_Comma), actions.openSettings);
    app->addSeparator();
    if (quit) {
        quit->setText(pick({"Quit DOZ Chat", "Thoát DOZ Chat"}, en));
        app->addAction(quit);
    }

    QMenu *edit = bar->addMenu(pick({"Edit", "Sửa"}, en));
    edit->setObjectName(QStringLiteral("menu-edit"));
    editItem(edit, QStringLiteral("menu-undo"), pick({"Undo", "Hoàn tác"}, en), Qt::CTRL | Qt::Key_Z);
    editItem(edit, QStringLiteral("menu-redo"), pick({"Redo", "Làm lại"}, en), Qt::CTRL | Qt::SHIFT | Qt::Key_Z);
    edit->addSeparator();
    editItem(edit, QStringLiteral("menu-cut"), pick({"Cut", "Cắt"}, en), Qt::CTRL | Qt::Key_X);
    editItem(edit, QStringLiteral("menu-copy"), pick({"Copy", "Sao chép"}, en), Qt::CTRL | Qt::Key_C);
    editItem(edit, QStringLiteral("menu-paste"), pick({"Paste", "Dán"}, en), Qt::CTRL | Qt::Key_V);
    editItem(edit, QStringLiteral("menu-select-all"), pick({"Select All", "Chọn tất cả"}, en), Qt::CTRL | Qt::Key_A);

    QMenu *view = bar->addMenu(pick({"View", "Xem"}, en));
    view->setObjectName(QStringLiteral("menu-view"));
    keyedItem(window, view, QStringLiteral("menu-full-screen"),
              pick({"Enter Full Screen", "Vào chế độ toàn màn hình"}, en), QKeySequence(Qt::Key_F11),
              [window] { toggleFullScreen(window); });

    QMenu *windows = bar->addMenu(pick({"Window", "Cửa sổ"}, en));
    windows->setObjectName(QStringLiteral("menu-window"));
    keyedItem(window, windows, QStringLiteral("menu-minimize"), pick({"Minimize", "Thu nhỏ"}, en),
              QKeySequence(Qt::CTRL | Qt::Key_M), [window] { window->showMinimized(); });
    plainItem(windows, QStringLiteral("menu-zoom"), pick({"Zoom", "Phóng to"}, en),
              [window] { toggleMaximised(window); });
    // The window's close request: the App decides between the tray and quitting.
    keyedItem(window, windows, QStringLiteral("menu-close"), pick({"Close Window", "Đóng cửa sổ"}, en),
              QKeySequence(Qt::CTRL | Qt::Key_W), [window] { window->close(); });
    windows->addSeparator();
    plainItem(windows, QStringLiteral("menu-front"), pick({"Bring All to Front", "Đưa tất cả lên trước"}, en),
              [window] { bringToFront(window); });

    QMenu *help = bar->addMenu(pick({"Help", "Trợ giúp"}, en));
    help->setObjectName(QStringLiteral("menu-help"));
    keyedItem(window, help, QStringLiteral("menu-help-page"), pick({"DOZ Chat Help", "Trợ giúp DOZ Chat"}, en),
              QKeySequence(Qt::Key_F1), actions.openHelp);

    window->setMenuBar(bar);
    if (!bar->isNativeMenuBar())
        bar->setVisible(false);
}

} // namespace doz::host
