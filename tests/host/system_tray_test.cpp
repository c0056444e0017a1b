// The tray plug-in on a real desktop: the icon's picture with the count, and, on a virtual display
// with the tests' status-notifier watcher, an item that registers, exports its menu over D-Bus and
// quits from it.
#include "desktop/desktop_presence.h"
#include "desktop/desktop_tray_port.h"
#include "desktop/mac_bridge.h"
#include "desktop/tray_controller.h"
#include "l10n/l10n.h"
#include "host/desktop_fakes.h"
#include "platform/system_tray.h"
#include "support/status_notifier_watcher.h"
#include "support/test_helpers.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace system_tray_test {

using namespace doz;
using doz::test::await;
using doz::test::spinUntil;

namespace {

struct TerminateWindow : WindowManagerPort {
    int terminations = 0;
    int shows = 0;
    int focuses = 0;
    void addWindowListener(WindowListener *) override {}
    bool isFocused() const override { return true; }
    void requestTerminate() override { ++terminations; }
    void showWindow() override { ++shows; }
    void focusWindow() override { ++focuses; }
};

// One entry of an exported menu layout: (id, properties, children).
struct MenuNode {
    int id = 0;
    QVariantMap properties;
    QList<MenuNode> children;
};

MenuNode readLayout(const QDBusArgument &argument)
{
    MenuNode node;
    argument.beginStructure();
    argument >> node.id >> node.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        node.children.append(readLayout(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return node;
}

QDBusMessage callAndWait(const QDBusConnection &bus, const QDBusMessage &call)
{
    QDBusPendingCall pending = bus.asyncCall(call);
    spinUntil([&] { return pending.isFinished(); }, 5000);
    return pending.reply();
}

} // namespace

TEST(SystemTray, WithoutATrayOnTheDesktopItIsNotAvailable)
{
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        GTEST_SKIP() << "the offscreen platform has no tray";
    platform::SystemTray tray;
    EXPECT_FALSE(tray.available());
}

TEST(SystemTray, TheMenuCarriesTheEntriesAndReportsClicksByKey)
{
    platform::SystemTray tray;
    tray.setItems({{false, "open", "Mở DOZ Chat", std::nullopt},
                   {false, "autostart", "Khởi động cùng máy", true},
                   TrayItem::line(),
                   {false, "quit", "Thoát DOZ Chat", std::nullopt}});
    QStringList clicked;
    tray.onClick([&](const QString &key) { clicked.append(key); });
    const QList<QAction *> actions = tray.menu()->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_TRUE(actions[1]->isCheckable());
    EXPECT_TRUE(actions[1]->isChecked());
    EXPECT_FALSE(actions[0]->isCheckable());
    EXPECT_TRUE(actions[2]->isSeparator());
    actions[3]->trigger();
    actions[0]->trigger();
    EXPECT_EQ(clicked, QStringList({"quit", "open"}));
    tray.setItems({{false, "open", "Open DOZ Chat", std::nullopt}});
    EXPECT_EQ(tray.menu()->actions().size(), 1);
}

// The icon's pictures for a person to look at; the badge's colour is checked where it must be.
TEST(SystemTray, PicturesOfTheIconForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/tray");
    QDir().mkpath(folder);
    for (const auto &[count, name] : QList<std::pair<int, QString>>{{0, "0"}, {7, "7"}, {250, "99plus"}}) {
        for (int edge : {22, 64}) {
            const QImage image = platform::SystemTray::render(count, edge);
            EXPECT_EQ(image.size(), QSize(edge, edge));
            EXPECT_TRUE(image.save(QStringLiteral("%1/tray-%2-%3.png").arg(folder, name).arg(edge)));
            // A count paints the red badge at the top right; none leaves the mark alone.
            const QColor corner = image.pixelColor(edge - edge / 6, edge / 4);
            if (count > 0)
                EXPECT_GT(corner.red(), 150) << count << " " << edge;
        }
    }
    EXPECT_NE(platform::SystemTray::render(7, 64), platform::SystemTray::render(0, 64));
}

// On a virtual display with the watcher on the session bus (the program run by the build's
// xvfb-run entry): the item registers, its menu reads over dbusmenu, Activate brings the window, and
// "clicked" on the quit entry asks the window manager to terminate.
TEST(SystemTrayOnTheDesktop, TheItemRegistersActivateBringsTheWindowAndItsMenuQuits)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs a display";
    test::StatusNotifierWatcher watcher;
    if (!watcher.running())
        GTEST_SKIP() << "no session bus";
    setAppLanguage(QStringLiteral("vi"));
    platform::SystemTray service;
    ASSERT_TRUE(service.available());

    MacBridge bridge;
    DesktopPresence presence;
    presence.setBridge(&bridge);
    TerminateWindow window;
    OrderedQuit quit;
    auto port = std::make_unique<DesktopTrayPort>(&service, &window, presence, bridge);
    DesktopTrayPort *raw = port.get();
    TrayController tray(std::move(port), std::make_unique<test::NoTrayChoices>(), false, &quit);
    raw->setController(&tray);
    raw->listen();
    await(tray.start());
    tray.unread(7);

    ASSERT_TRUE(spinUntil([&] { return !watcher.items().isEmpty(); }, 5000));
    const QString item = watcher.items().first();
    EXPECT_EQ(watcher.items().size(), 1);

    QDBusMessage property = QDBusMessage::createMethodCall(item, "/StatusNotifierItem",
                                                           "org.freedesktop.DBus.Properties", "Get");
    property << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
    const QDBusMessage tooltip = callAndWait(watcher.connection(), property);
    EXPECT_EQ(tooltip.type(), QDBusMessage::ReplyMessage);

    QDBusMessage menuPath = QDBusMessage::createMethodCall(item, "/StatusNotifierItem",
                                                           "org.freedesktop.DBus.Properties", "Get");
    menuPath << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    const QDBusMessage pathReply = callAndWait(watcher.connection(), menuPath);
    ASSERT_EQ(pathReply.type(), QDBusMessage::ReplyMessage) << pathReply.errorMessage().toStdString();
    const QString path = pathReply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
    ASSERT_FALSE(path.isEmpty());

    QDBusMessage layout = QDBusMessage::createMethodCall(item, path, "com.canonical.dbusmenu", "GetLayout");
    layout << 0 << -1 << QStringList();
    const QDBusMessage layoutReply = callAndWait(watcher.connection(), layout);
    ASSERT_EQ(layoutReply.type(), QDBusMessage::ReplyMessage) << layoutReply.errorMessage().toStdString();
    const MenuNode root = readLayout(layoutReply.arguments().at(1).value<QDBusArgument>());
    QStringList labels;
    int quitId = -1;
    for (const MenuNode &child : root.children) {
        const QString label = child.properties.value("label").toString();
        labels.append(child.properties.value("type").toString() == QLatin1String("separator") ? "—" : label);
        if (label == QStringLiteral("Thoát DOZ Chat"))
            quitId = child.id;
    }
    EXPECT_EQ(labels, QStringList({"Mở DOZ Chat", "Tắt thông báo tin mới", "—", "Thoát DOZ Chat"}));
    ASSERT_GE(quitId, 0);

    // A primary click on the item (the panel's Activate) shows and raises the window; the menu is
    // the secondary click's, which the panel reads over dbusmenu as above.
    QDBusMessage activate = QDBusMessage::createMethodCall(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                                           "Activate");
    activate << 10 << 10;
    callAndWait(watcher.connection(), activate);
    ASSERT_TRUE(spinUntil([&] { return window.shows == 1 && window.focuses == 1; }, 5000));
    EXPECT_FALSE(service.menu()->isVisible());
    EXPECT_EQ(window.terminations, 0);

    QDBusMessage click = QDBusMessage::createMethodCall(item, path, "com.canonical.dbusmenu", "Event");
    click << quitId << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QString())) << 0u;
    callAndWait(watcher.connection(), click);
    ASSERT_TRUE(spinUntil([&] { return window.terminations == 1; }, 5000));
    EXPECT_TRUE(raw->removed());
}

} // namespace system_tray_test
