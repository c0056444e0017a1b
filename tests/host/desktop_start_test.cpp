// The desktop side of the start: the window's size, place, title and frame, the start in the tray,
// the host's calls in their order with the held click and replies, the unread total in the title,
// the launcher badge and the tray, links, and the video's full screen through the window manager.
#include "desktop/desktop_presence.h"
#include "desktop/desktop_tray_port.h"
#include "desktop/mac_bridge.h"
#include "desktop/page_io.h"
#include "desktop/tray_controller.h"
#include "desktop/tray_quit.h"
#include "desktop/ui/desktop_start.h"
#include "widgets/open_link.h"
#include "engine/method_channel.h"
#include "host/desktop_fakes.h"
#include "host/mac_native.h"
#include "host/window_manager.h"
#include "appearance/theme_controller.h"
#include "media/ui/video_bubble.h"
#include "media/ui/video_engine.h"
#include "l10n/l10n.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/test_helpers.h"
#include "support/test_keyring.h"
#include "api/api.h"
#include "state/session_state.h"
#include "state/state.h"
#include "widgets/frame_clock.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QtGui/qguiapplication_platform.h>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace desktop_start_test {

using namespace doz;
using doz::test::await;
using doz::test::NoTrayChoices;
using doz::test::RecordingTray;
using doz::test::RecordingWindow;
using doz::test::spinUntil;

namespace {

// The host's side of the channel, recording the methods the App calls, with answers set per method.
struct RecordingHost {
    engine::Messenger messenger;
    engine::MethodChannel host{&messenger, MacBridge::channelName, engine::Side::Host};
    QStringList calls;
    QHash<QString, QVariant> answers;
    RecordingHost()
    {
        host.setMethodCallHandler([this](QString method, QVariant) -> QCoro::Task<QVariant> {
            calls.append(method);
            co_return answers.value(method);
        });
    }
};

// The real window manager over a real window on the test's platform, with the desktop record and
// a tray plug-in that records.
struct Desktop {
    QMainWindow window;
    host::WindowManager manager{&window};
    MacBridge bridge;
    DesktopPresence presence;
    RecordingTray tray;
    OrderedQuit quit;
    explicit Desktop(engine::Messenger *messenger = nullptr) : bridge(messenger) { presence.setBridge(&bridge); }
    ~Desktop()
    {
        presence.shown(); // the animation clock runs again for the next case
        TrayController *running = TrayController::running();
        TrayController::setRunning(nullptr);
        delete running;
        setVideoFullScreenHook({});
    }
    void start(const QStringList &arguments, std::optional<QSize> screen = QSize(1280, 800))
    {
        DesktopParts parts;
        parts.manager = &manager;
        parts.tray = &tray;
        parts.bridge = &bridge;
        parts.presence = &presence;
        parts.trayStore = std::make_unique<NoTrayChoices>();
        parts.screenSize = [screen] { return screen; };
        parts.quit = &quit;
        await(initDesktop(arguments, nullptr, std::move(parts)));
    }
};

} // namespace

TEST(DesktopStart, TheWindowFitsTheScreen)
{
    const QList<std::pair<std::optional<QSize>, QSize>> rows{
        {QSize(1280, 800), QSize(1180, 690)},  {QSize(1024, 768), QSize(962, 658)},
        {QSize(2560, 1440), QSize(1180, 780)}, {std::nullopt, QSize(1180, 780)},
        {QSize(0, 0), QSize(1180, 780)},       {QSize(1280, -1), QSize(1180, 780)},
    };
    for (const auto &[screen, size] : rows)
        EXPECT_EQ(fitWindowSize(screen), size) << (screen ? screen->width() : -1);
    ASSERT_FALSE(QGuiApplication::screens().isEmpty());
    EXPECT_EQ(_screen(), QGuiApplication::screens().first()->size());
}

TEST(DesktopStart, AWindowLeftMaximisedComesBackNormalSizedCentredAndTitled)
{
    for (const Qt::WindowState left : {Qt::WindowMaximized, Qt::WindowFullScreen}) {
        SCOPED_TRACE(int(left));
        Desktop d;
        d.window.setWindowTitle(QStringLiteral("(3) DOZ Chat"));
        d.window.setWindowState(left);
        d.window.show();
        d.start({});
        EXPECT_FALSE(d.window.isMaximized());
        EXPECT_FALSE(d.window.isFullScreen());
        EXPECT_EQ(d.window.size(), QSize(1180, 690));
        EXPECT_EQ(d.window.minimumSize(), QSize(400, 560));
        EXPECT_EQ(d.window.windowTitle(), QStringLiteral("DOZ Chat"));
        const QRect available = d.window.screen()->availableGeometry();
        EXPECT_LE((d.window.frameGeometry().center() - available.center()).manhattanLength(), 2);
        EXPECT_TRUE(d.window.isVisible());
        EXPECT_FALSE(d.presence.hidden());
    }
}

// The state may show a total while the host still answers the start's questions: the title keeps it.
TEST(DesktopStart, AnUnreadTotalShownBeforeTheWindowIsReadyStaysInTheTitle)
{
    showUnreadInTab(4);
    Desktop d;
    d.start({});
    EXPECT_EQ(d.window.windowTitle(), QStringLiteral("(4) DOZ Chat"));
    showUnreadInTab(0);
}

TEST(DesktopStart, AStartInTheTrayShowsNoWindowUntilTheTraysOpen)
{
    Desktop d;
    DesktopPresence &shared = DesktopPresence::shared();
    shared.onWindowFocus(); // as a window with focus leaves it
    // The process's own record, which pageActive reads, with the same window behind it.
    {
        DesktopParts parts;
        parts.manager = &d.manager;
        parts.tray = &d.tray;
        parts.bridge = &d.bridge;
        parts.trayStore = std::make_unique<NoTrayChoices>();
        parts.quit = &d.quit;
        await(initDesktop({QStringLiteral("--hidden")}, nullptr, std::move(parts)));
    }
    EXPECT_FALSE(d.window.isVisible());
    EXPECT_TRUE(shared.hidden());
    EXPECT_FALSE(shared.focused());
    EXPECT_FALSE(pageActive());
    ASSERT_NE(TrayController::running(), nullptr);

    d.tray.clicked(QStringLiteral("open"));
    ASSERT_TRUE(spinUntil([&] { return d.window.isVisible(); }, 2000));
    EXPECT_FALSE(shared.hidden());
    shared.setWindowManager(nullptr);
    shared.clearCloseHandler();
}

TEST(DesktopStart, WithoutATrayAHiddenStartShowsTheWindowAfterTheAttempt)
{
    Desktop d;
    d.tray.shows = false;
    d.start({QStringLiteral("--hidden")});
    EXPECT_EQ(TrayController::running(), nullptr);
    EXPECT_TRUE(d.window.isVisible());
    EXPECT_FALSE(d.presence.hidden());
    EXPECT_TRUE(d.tray.menus.isEmpty());
    EXPECT_FALSE(d.manager.preventsClose()); // the tray gave the close button back

    // The window comes only after the tray's attempt, and with the focus.
    RecordingWindow window;
    RecordingTray none;
    none.shows = false;
    DesktopPresence presence;
    presence.setBridge(&d.bridge);
    OrderedQuit quit;
    DesktopParts parts;
    parts.manager = &window;
    parts.tray = &none;
    parts.bridge = &d.bridge;
    parts.presence = &presence;
    parts.quit = &quit;
    await(initDesktop({QStringLiteral("--hidden")}, nullptr, std::move(parts)));
    EXPECT_EQ(window.calls, QStringList({"restore", "show", "focus"}));
    EXPECT_FALSE(presence.hidden());

    for (const QString &argument : {QStringLiteral("--Hidden"), QStringLiteral("-hidden")}) {
        Desktop other;
        other.start({argument});
        EXPECT_TRUE(other.window.isVisible()) << argument.toStdString();
        EXPECT_FALSE(other.presence.hidden());
        EXPECT_NE(TrayController::running(), nullptr);
    }
}

// After the first frame the running tray takes the earlier choices over: here close-to-tray off.
TEST(DesktopStart, AfterTheFirstFrameTheTrayTakesTheEarlierChoicesOver)
{
    struct EarlierOff : NoTrayChoices {
        int asked = 0;
        QCoro::Task<QHash<QString, QString>> takeEarlier() override
        {
            ++asked;
            co_return QHash<QString, QString>{{TrayController::closeToTrayKey, QStringLiteral("false")}};
        }
    };
    RecordingHost host; // the start waits for its answers, as in the program
    Desktop d(&host.messenger);
    DesktopParts parts;
    parts.manager = &d.manager;
    parts.tray = &d.tray;
    parts.bridge = &d.bridge;
    parts.presence = &d.presence;
    parts.quit = &d.quit;
    auto store = std::make_unique<EarlierOff>();
    EarlierOff *earlier = store.get();
    parts.trayStore = std::move(store);
    auto starting = initDesktop({}, nullptr, std::move(parts));
    // The first frame comes before the start has tried the tray: the takeover waits for it.
    afterFirstFrame();
    FrameClock::pumpFrame();
    EXPECT_EQ(earlier->asked, 0);
    await(std::move(starting));
    ASSERT_NE(TrayController::running(), nullptr);
    EXPECT_EQ(earlier->asked, 1);
    EXPECT_FALSE(TrayController::running()->closeToTray());
}

TEST(DesktopStart, TheHostIsAskedInOrderAndTheHeldClickAndRepliesComeWhenBound)
{
    setAppLanguage(QStringLiteral("vi"));
    RecordingHost host;
    host.answers.insert(QStringLiteral("takeLaunchClick"), QStringLiteral("chat:-1000000000042"));
    host.answers.insert(
        QStringLiteral("takeLaunchReplies"),
        QVariantList{QVariantMap{{"id", "chat:7"}, {"text", "một"}}, QVariantMap{{"id", "chat:8"}, {"text", "hai"}}});
    host.answers.insert(QStringLiteral("videoAcceleration"), true);
    setVideoAcceleration(false);
    Desktop d(&host.messenger);
    d.tray.shows = false; // the tray's own calls come after these
    d.start({});
    ASSERT_GE(host.calls.size(), 4);
    EXPECT_EQ(host.calls.mid(0, 4),
              QStringList({"takeLaunchClick", "takeLaunchReplies", "setLanguage", "videoAcceleration"}));
    EXPECT_TRUE(videoAcceleration());
    setVideoAcceleration(false);

    QObject context;
    QStringList heard;
    struct Heard final : DesktopRequests {
        explicit Heard(QStringList &heard) : heard(heard) {}
        void openChat(qint64 chat) override { heard.append(QStringLiteral("open %1").arg(chat)); }
        void openSettings() override { heard.append(QStringLiteral("settings")); }
        void reply(qint64 chat, const QString &text) override
        {
            heard.append(QStringLiteral("reply %1 %2").arg(chat).arg(text));
        }
        QStringList &heard;
    };
    listenDesktop(&context, std::make_shared<Heard>(heard), &d.bridge);
    EXPECT_EQ(heard, QStringList({"open -1000000000042", "reply 7 một", "reply 8 hai"}));
    await(host.host.invokeMethod(QStringLiteral("openSettings"), {}));
    EXPECT_EQ(heard.last(), QStringLiteral("settings"));
}

TEST(DesktopStart, TheFrameFollowsTheThemesBrightnessOnce)
{
    auto *platform = new FixedBrightness(Brightness::dark);
    auto store = std::make_unique<MemoryThemeStore>();
    store->value = AppTheme::dark;
    ThemeController themes(std::move(store), platform);
    platform->setParent(&themes);
    themes.setRepaintsWidgets(false);
    themes.boot();
    RecordingWindow window;
    await(syncWindowChrome(&themes, &window));
    EXPECT_EQ(window.appearances, QList<WindowAppearance>({WindowAppearance::dark}));
    themes.choose(AppTheme::system); // the platform is dark too: the same brightness
    EXPECT_EQ(window.appearances.size(), 1);
    themes.choose(AppTheme::light);
    EXPECT_EQ(window.appearances, QList<WindowAppearance>({WindowAppearance::dark, WindowAppearance::light}));
    // A refused request is tried again at the next change.
    window.appearanceFails = true;
    themes.choose(AppTheme::dark);
    window.appearanceFails = false;
    themes.choose(AppTheme::system);
    EXPECT_EQ(window.appearances.last(), WindowAppearance::dark);
    EXPECT_EQ(window.appearances.size(), 3);
}

TEST(DesktopStart, TheHostsWindowManagerRemembersTheAppearanceOffX11)
{
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        GTEST_SKIP() << "on X11 the appearance is a window property (WindowOnTheDesktop)";
    QMainWindow window;
    host::WindowManager manager(&window);
    EXPECT_EQ(manager.appearance(), std::nullopt);
    manager.setAppearance(WindowAppearance::light);
    EXPECT_EQ(manager.appearance(), WindowAppearance::light);
}

// On a virtual display (the build's xvfb-run entry): the frame's brightness is the window's
// "_GTK_THEME_VARIANT", which the desktop reads.
TEST(WindowOnTheDesktop, TheAppearanceIsAPropertyOfTheWindow)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs a display";
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t *connection = x11->connection();
    const auto atom = [connection](const char *name) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return found;
    };
    QMainWindow window;
    host::WindowManager manager(&window);
    const auto variant = [&]() -> QByteArray {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, xcb_window_t(window.winId()), atom("_GTK_THEME_VARIANT"),
                             atom("UTF8_STRING"), 0, 64),
            nullptr);
        QByteArray value;
        if (reply)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    };
    manager.setAppearance(WindowAppearance::dark); // before the window was ever shown
    EXPECT_EQ(variant(), QByteArray("dark"));
    window.show();
    manager.setAppearance(WindowAppearance::light);
    EXPECT_EQ(variant(), QByteArray("light"));
    EXPECT_EQ(manager.appearance(), WindowAppearance::light);
}

// ---- The unread total ---------------------------------------------------------------------------

TEST(PageIo, TheUnreadTotalShowsInTheTitleTheBadgeAndTheTray)
{
    setAppLanguage(QStringLiteral("vi"));
    RecordingHost host;
    MacBridge bridge(&host.messenger);
    RecordingWindow window;
    DesktopPresence presence;
    presence.setBridge(&bridge);
    RecordingTray service;
    TrayController tray(std::make_unique<DesktopTrayPort>(&service, &window, presence, bridge),
                        std::make_unique<NoTrayChoices>(), false);
    await(tray.start());
    auto badges = [&] {
        test::spinOnce();
        return host.calls.count(QStringLiteral("setBadge"));
    };

    const QList<std::tuple<int, QString, QString>> rows{
        {0, "DOZ Chat", ""},
        {7, "(7) DOZ Chat", "7"},
        {99, "(99) DOZ Chat", "99"},
        {100, "(99+) DOZ Chat", "99+"},
        {250, "(99+) DOZ Chat", "99+"},
        {-2, "DOZ Chat", ""},
    };
    int sent = 0;
    for (const auto &[count, title, label] : rows) {
        showUnreadInTab(count, &window, bridge, &tray);
        EXPECT_EQ(window.titles.last(), title) << count;
        EXPECT_EQ(MacBridge::badgeLabel(qMax(0, count)), label);
        EXPECT_EQ(tray.unreadCount(), qMax(0, count));
        if (count != 250) // 250 keeps the label of 100
            ++sent;
        EXPECT_EQ(badges(), sent) << count;
    }
    EXPECT_EQ(service.tooltips.last(), QStringLiteral("DOZ Chat"));
    showUnreadInTab(120, &window, bridge, &tray);
    showUnreadInTab(130, &window, bridge, &tray);
    EXPECT_EQ(badges(), sent + 1);
    EXPECT_EQ(window.titles.size(), rows.size() + 2); // the title on every call
    // Without a window manager or a tray the badge still goes out.
    showUnreadInTab(3, nullptr, bridge, nullptr);
    EXPECT_EQ(badges(), sent + 2);
}

TEST(PageIo, TheLauncherHearsTheCountOnTheSessionBus)
{
    QDBusConnection listener = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("launcher"));
    if (!listener.isConnected())
        GTEST_SKIP() << "no session bus";
    test::DBusSignalCatcher catcher;
    ASSERT_TRUE(listener.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                 QStringLiteral("Update"), &catcher, SLOT(take(QDBusMessage))));
    engine::Messenger messenger;
    host::MacNative native;
    native.attach(&messenger, nullptr);
    MacBridge bridge(&messenger);
    showUnreadInTab(7, nullptr, bridge, nullptr);
    ASSERT_TRUE(spinUntil([&] { return !catcher.caught.isEmpty(); }, 5000));
    const QList<QVariant> arguments = catcher.caught.first().arguments();
    ASSERT_EQ(arguments.size(), 2);
    EXPECT_EQ(arguments.at(0).toString(), QStringLiteral("application://doz-chat.desktop"));
    const auto properties = qdbus_cast<QVariantMap>(arguments.at(1));
    EXPECT_EQ(properties.value("count").toLongLong(), 7);
    EXPECT_EQ(properties.value("count-visible").toBool(), true);

    showUnreadInTab(250, nullptr, bridge, nullptr);
    ASSERT_TRUE(spinUntil([&] { return catcher.caught.size() == 2; }, 5000));
    EXPECT_EQ(qdbus_cast<QVariantMap>(catcher.caught.last().arguments().at(1)).value("count").toLongLong(), 99);
    QDBusConnection::disconnectFromBus(QStringLiteral("launcher"));
}

TEST(PageIo, SigningOutShowsNoneEverywhere)
{
    setAppLanguage(QStringLiteral("vi"));
    test::StandIn server;
    test::StandInAccounts accounts(server);
    accounts.add(QStringLiteral("an"), QStringLiteral("secret"));
    test::TestKeyring keyring;
    auto *api = new Api(QUrl(server.origin()));
    AppState state(api, &keyring, nullptr);
    api->setParent(&state);
    RecordingWindow window;
    DesktopPresence::shared().setWindowManager(&window);
    RecordingTray service;
    MacBridge bridge;
    DesktopPresence presence;
    presence.setBridge(&bridge);
    TrayController tray(std::make_unique<DesktopTrayPort>(&service, &window, presence, bridge),
                        std::make_unique<NoTrayChoices>(), false);
    await(tray.start());
    TrayController::setRunning(&tray);

    test::signInTestState(state, accounts, QStringLiteral("an"), QStringLiteral("secret"));
    state.session().showUnreadInTab(7);
    EXPECT_EQ(window.titles.last(), QStringLiteral("(7) DOZ Chat"));
    EXPECT_EQ(service.tooltips.last(), QStringLiteral("DOZ Chat · 7 tin chưa đọc"));
    await(state.session().signOut());
    EXPECT_EQ(window.titles.last(), QStringLiteral("DOZ Chat"));
    EXPECT_EQ(tray.unreadCount(), 0);
    EXPECT_EQ(service.tooltips.last(), QStringLiteral("DOZ Chat"));
    TrayController::setRunning(nullptr);
    DesktopPresence::shared().setWindowManager(nullptr);
}

// ---- Links and the video's full screen ----------------------------------------------------------

TEST(Links, SentencePunctuationComesOffTheEnd)
{
    const QList<std::pair<QString, QString>> rows{
        {"https://a.vn/x).", "https://a.vn/x)"},          {"https://a.vn?!", "https://a.vn"}, {".,;:!?", ""}, {"", ""},
        {"https://a.vn/a.b?c=d", "https://a.vn/a.b?c=d"},
    };
    for (const auto &[text, trimmed] : rows)
        EXPECT_EQ(trimLinkEnd(text), trimmed) << text.toStdString();
}

namespace {

const QStringList refusedLinks{"file:///etc/passwd", "smb://h/s", "javascript:x", "doz-chat://x", "http://exa mple.vn"};

} // namespace

TEST(Links, OnlyWebAndMailAddressesGoToTheOpener)
{
    QList<QUrl> opened;
    setLinkOpener([&](const QUrl &url) { opened.append(url); });
    for (const QString &refused : refusedLinks)
        EXPECT_FALSE(openLink(refused)) << refused.toStdString();
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(openLink(QStringLiteral("https://a.vn/b")));
    EXPECT_TRUE(openLink(QStringLiteral("HTTP://a.vn")));
    EXPECT_TRUE(openLink(QStringLiteral("mailto:an@a.vn")));
    EXPECT_EQ(opened.size(), 3);
    setLinkOpener({});
}

// The desktop's own opener, on a virtual display (the build's xvfb-run entry; the offscreen
// platform opens nothing): a fake xdg-open first on the search path notes what it was given.
TEST(LinksOnTheDesktop, AWebAddressStartsTheDesktopsOpenerAndNothingElseDoes)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs a display";
    QTemporaryDir dir;
    const QString noted = dir.filePath(QStringLiteral("opened"));
    const QString script = dir.filePath(QStringLiteral("xdg-open"));
    {
        QFile out(script);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(noted).toUtf8());
    }
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", dir.path().toUtf8() + ':' + path);
    const QByteArray browser = qgetenv("BROWSER");
    qunsetenv("BROWSER");
    qunsetenv("DEFAULT_BROWSER");

    for (const QString &refused : refusedLinks)
        EXPECT_FALSE(openLink(refused)) << refused.toStdString();
    EXPECT_TRUE(openLink(QStringLiteral("https://a.vn/b")));
    // The opener writes its line after the shell made the file: wait for the whole line.
    ASSERT_TRUE(spinUntil(
        [&] {
            QFile line(noted);
            return line.open(QIODevice::ReadOnly) && line.readAll().endsWith('\n');
        },
        5000));
    QFile in(noted);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), QByteArray("https://a.vn/b\n")); // only the web address was started

    qputenv("PATH", path);
    if (!browser.isEmpty())
        qputenv("BROWSER", browser);
}

TEST(VideoFullScreen, TheWindowManagerChangesTheWindowOncePerRequest)
{
    Desktop d;
    d.start({});
    int changes = 0;
    struct StateChanges : QObject {
        int *count;
        explicit StateChanges(int *c) : count(c) {}
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::WindowStateChange)
                ++*count;
            return false;
        }
    } filter(&changes);
    d.window.installEventFilter(&filter);

    setVideoFullScreen(&d.window, true);
    setVideoFullScreen(&d.window, true, false);
    EXPECT_TRUE(d.window.isFullScreen());
    EXPECT_EQ(changes, 1);
    d.window.showNormal(); // the user leaves full screen with the desktop's own control
    const int left = changes;
    setVideoFullScreen(&d.window, false);
    EXPECT_FALSE(d.window.isFullScreen());
    EXPECT_EQ(changes, left);
    d.window.removeEventFilter(&filter);
}

} // namespace desktop_start_test
