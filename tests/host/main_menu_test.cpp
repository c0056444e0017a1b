// The host's main menu: its texts in both languages, the keys that act with no bar in the window,
// the edit keys left to the focused widget, and the items that reach the App.

#include "desktop/desktop_presence.h"
#include "desktop/mac_bridge.h"
#include "engine/method_channel.h"
#include "host/mac_native.h"
#include "host/main_menu.h"
#include "host/main_window.h"
#include "host/window_manager.h"
#include "support/fake_file_panels.h"
#include "support/test_helpers.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace doz;
using doz::engine::Messenger;
using doz::engine::MethodChannel;
using doz::engine::Side;
using doz::host::MacNative;
using doz::test::spinUntil;

namespace main_menu_test {

// A shown and active window with the main menu built on it, a text field to take the focus, and a
// record of which actions ran, in order. The quit action is made here and handed to each build, so
// it belongs to the window and outlasts a rebuilt menu.
struct Menu {
    QMainWindow window;
    QAction *quit = new QAction(&window);
    QLineEdit *field = new QLineEdit(&window);
    QStringList acted;

    Menu()
    {
        quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        quit->setShortcutContext(Qt::ApplicationShortcut);
        QObject::connect(quit, &QAction::triggered, [this] { acted.append("quit"); });
        window.addAction(quit);
        window.setCentralWidget(field);
        build("vi");
        window.show();
        window.activateWindow();
        // Shortcuts act only while the window is active, so a key sent any earlier could be lost.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    void build(const QString &language)
    {
        host::MainMenuActions actions;
        actions.openSettings = [this] { acted.append("settings"); };
        actions.openHelp = [this] { acted.append("help"); };
        actions.about = [this] { acted.append("about"); };
        host::buildMainMenu(&window, language, quit, actions);
    }
    // Lists the menus in the bar's order with their items indented by two spaces. Separators are
    // left out, and only direct children of the bar count as menus.
    QStringList titles() const
    {
        QStringList out;
        for (QMenu *menu : window.menuBar()->findChildren<QMenu *>(Qt::FindDirectChildrenOnly)) {
            out.append(menu->title());
            for (QAction *item : menu->actions()) {
                if (!item->isSeparator())
                    out.append(QStringLiteral("  ") + item->text());
            }
        }
        return out;
    }
};

TEST(MainMenu, ItsTextsFollowTheLanguageWithEveryBuildMadeAnew)
{
    Menu menu;
    const QStringList vi = menu.titles();
    EXPECT_TRUE(vi.contains("  Thoát DOZ Chat"));
    EXPECT_TRUE(vi.contains("  Cài đặt…"));
    EXPECT_TRUE(vi.contains("  Trợ giúp DOZ Chat"));
    EXPECT_EQ(vi.mid(0, 4), QStringList({"DOZ Chat", "  Giới thiệu về DOZ Chat", "  Cài đặt…", "  Thoát DOZ Chat"}));
    // A QPointer turns null when its object is deleted. No event loop runs between the build and
    // the check, so the old menus have to be deleted within the build itself and not later.
    QPointer<QMenu> before = menu.window.menuBar()->findChild<QMenu *>();
    menu.build("en");
    EXPECT_EQ(before, nullptr) << "nothing of the earlier bar is kept";
    EXPECT_EQ(menu.titles(), QStringList({"DOZ Chat",
                                          "  About DOZ Chat",
                                          "  Settings…",
                                          "  Quit DOZ Chat",
                                          "Edit",
                                          "  Undo",
                                          "  Redo",
                                          "  Cut",
                                          "  Copy",
                                          "  Paste",
                                          "  Select All",
                                          "View",
                                          "  Enter Full Screen",
                                          "Window",
                                          "  Minimize",
                                          "  Zoom",
                                          "  Close Window",
                                          "  Bring All to Front",
                                          "Help",
                                          "  DOZ Chat Help"}));
}

TEST(MainMenu, EveryKeyActsWithNoBarInsideTheWindow)
{
    Menu menu;
    // The constructor has already built the menu once in "vi". If the old items still held their
    // keys, each key would be ambiguous and Qt would trigger neither item.
    menu.build("en"); // a rebuilt bar keeps its keys, each once
    EXPECT_FALSE(menu.window.menuBar()->isVisible()) << "no global menu here: the bar stays out of the window";
    QTest::keyClick(&menu.window, Qt::Key_Comma, Qt::ControlModifier);
    QTest::keyClick(&menu.window, Qt::Key_F1);
    QTest::keyClick(&menu.window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(menu.acted, QStringList({"settings", "help", "quit"}));
    QTest::keyClick(&menu.window, Qt::Key_F11);
    EXPECT_TRUE(menu.window.windowState() & Qt::WindowFullScreen);
    // The same key leaves full screen again, so the item has to go by the window's current state.
    QTest::keyClick(&menu.window, Qt::Key_F11);
    EXPECT_FALSE(menu.window.windowState() & Qt::WindowFullScreen);
    // Comes last, as the keys before it need a window that is active and not minimized.
    QTest::keyClick(&menu.window, Qt::Key_M, Qt::ControlModifier);
    EXPECT_TRUE(menu.window.windowState() & Qt::WindowMinimized);
}

TEST(MainMenu, EditKeysStayWithTheFocusedFieldAndTheMenuItemSendsThem)
{
    Menu menu;
    menu.field->setText("xin chào");
    menu.field->setFocus();
    menu.field->selectAll();
    // Emptied before the spy is set up, so that the clearing itself is not counted as a copy.
    QApplication::clipboard()->clear();
    QSignalSpy copies(QApplication::clipboard(), &QClipboard::dataChanged);
    QTest::keyClick(menu.field, Qt::Key_C, Qt::ControlModifier);
    // One change means that the copy ran once, and not in both the field and the menu item.
    EXPECT_EQ(copies.size(), 1);
    EXPECT_EQ(QApplication::clipboard()->text(), "xin chào");
    // Chosen from the menu, the item hands the key to the focused widget.
    menu.field->setSelection(0, 3);
    // Found by object name, which does not depend on the language the menu was built in. The first
    // three characters are selected, so the clipboard has to change from the whole text to "xin".
    menu.window.findChild<QAction *>("menu-copy")->trigger();
    EXPECT_EQ(copies.size(), 2);
    EXPECT_EQ(QApplication::clipboard()->text(), "xin");
    menu.window.findChild<QAction *>("menu-select-all")->trigger();
    EXPECT_EQ(menu.field->selectedText(), "xin chào");
}

// The menu is given no action of its own for closing, so Ctrl+W has to go through the window's
// close request. The window manager passes that to the presence, which runs the function set here
// instead of letting the window close.
TEST(MainMenu, CloseWindowIsTheWindowsCloseRequestThatTheTrayTurnsIntoHiding)
{
    Menu menu;
    host::WindowManager manager(&menu.window);
    MacBridge bridge;
    DesktopPresence presence;
    presence.setBridge(&bridge);
    presence.setWindowManager(&manager);
    int closes = 0;
    presence.closeWindowThrough([&]() -> QCoro::Task<bool> {
        // Counted because hiding the window must not raise a second close request.
        ++closes;
        manager.hideWindow(); // what the running tray does while signed in
        co_return true;
    });
    QTest::keyClick(&menu.window, Qt::Key_W, Qt::ControlModifier);
    // The close function is a coroutine and may finish after the key press has returned, so the
    // test waits for the window to go.
    ASSERT_TRUE(spinUntil([&] { return !menu.window.isVisible(); }));
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(presence.hidden());
}

TEST(MainMenu, HelpOpensTheSupportPageInTheHostsLanguage)
{
    const QUrl origin("https://doz.chat");
    // Vietnamese is the page's default and adds no query; English adds "lang=en".
    EXPECT_EQ(host::helpAddress(origin, "vi").toString(), "https://doz.chat/support");
    EXPECT_EQ(host::helpAddress(origin, "en").toString(), "https://doz.chat/support?lang=en");

    auto *opener = new test::RecordingOpener;
    auto previous = setUrlOpener(std::unique_ptr<UrlOpener>(opener));
    Messenger messenger;
    MacNative native;
    native.attach(&messenger, nullptr);
    // Runs before any setLanguage call, so it uses the language the host starts with, and the
    // address carries no query.
    native.openHelp();
    MethodChannel app(&messenger, MacNative::channelName, Side::App);
    // Awaited, so that the host has the new language before help is opened again.
    test::await(app.invokeMethod("setLanguage", QVariantMap{{"lang", "en"}}));
    native.openHelp();
    setUrlOpener(std::move(previous));
    ASSERT_EQ(opener->opened.size(), 2);
    EXPECT_EQ(opener->opened.at(0).path(), "/support");
    EXPECT_EQ(opener->opened.at(0).query(), "");
    EXPECT_EQ(opener->opened.at(1).query(), "lang=en");
}

// A widget that was never shown plays the window in the tray. attach() is given it, so that the
// host can show it before it tells the App to open the settings.
TEST(MainMenu, SettingsWithTheWindowInTheTrayBringsItBackThenOpensTheSettings)
{
    Messenger messenger;
    QWidget window;
    MacNative native;
    native.attach(&messenger, &window);
    MethodChannel app(&messenger, MacNative::channelName, Side::App);
    QStringList told;
    app.setMethodCallHandler([&told](QString method, QVariant) -> QCoro::Task<QVariant> {
        told.append(method);
        co_return QVariant();
    });
    ASSERT_FALSE(window.isVisible());
    native.openSettings();
    // Both calls reach the App through the event loop. Waiting for two of them lets the check
    // below compare their order as well: "reopen" has to come first, so that the settings open in
    // a window that is back.
    ASSERT_TRUE(spinUntil([&] { return told.size() == 2; }));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(told, QStringList({"reopen", "openSettings"}));
}

} // namespace main_menu_test
