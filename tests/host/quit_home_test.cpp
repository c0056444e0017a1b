// Quitting the real window with a signed-in home on screen: every road (the close button, Ctrl+Q,
// SIGTERM) ends the process with 0 and leaves the device store holding the chats it was shown.
#include "api/api.h"
#include "cache/chat_cache_io.h"
#include "desktop/desktop_presence.h"
#include "engine/engine.h"
#include "home/ui/home_screen.h"
#include "host/app_delegate.h"
#include "host/mac_native.h"
#include "host/main_window.h"
#include "host/window_set_up.h"

#include "engine/engine.h"
#include "host/quit_signals.h"
#include "main.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "net/lifecycle_events.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/device_store.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/test_helpers.h"
#include "support/test_keyring.h"
#include "ui/zaz_azid_app.h"

#include <QJsonArray>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

using namespace doz;
using doz::test::spinUntil;

namespace quit_home_test {
namespace {

constexpr int kBound = 20000;
const QList<qint64> kChats{41, 42, 43};

QJsonArray chatRows()
{
    QJsonArray rows;
    for (qint64 id : kChats) {
        ChatSummary row;
        row.chat.id = id;
        row.chat.username = QStringLiteral("bot%1").arg(id);
        row.chat.storedName = QStringLiteral("Bot %1").arg(id);
        rows.append(row.toJson());
    }
    return rows;
}

} // namespace

// Runs inside the child that the next test starts: the window, the quit handshake and the
// desktop record wired as the program wires them, over a home signed in to a stand-in.
TEST(QuitHome, ChildQuitsItsHome)
{
    // The variable is the switch between the two tests: without it this one skips itself, and with
    // it the parent test does.
    const QString road = qEnvironmentVariable("DOZ_QUIT_ROAD");
    if (road.isEmpty())
        GTEST_SKIP() << "runs only as the child of EveryRoadEndsWithZeroAndAFlushedStore";
    const QString root = qEnvironmentVariable("DOZ_QUIT_STORE");
    auto stand = std::make_unique<test::StandIn>();
    test::StandInAccounts accounts(*stand);
    stand->replace("GET", QStringLiteral("/api/v1/chats")).json(200, QJsonObject{{"chats", chatRows()}});
    test::TestKeyring local;

    // Starts at -1 so that it cannot pass for a clean exit before exec() has returned. It lives
    // outside the block below, so the check runs after the window and everything it owns are
    // destroyed.
    int code = -1;
    {
        engine::Messenger messenger;
        engine::PluginRegistry registry;
        engine::Engine engine{&messenger, &registry};
        host::MainWindow window;
        host::setUpWindow(window, engine);
        window.resize(host::MainWindow::kStartSize);
        DesktopPresence &presence = DesktopPresence::shared();
        bindWindowPresence(presence, registry.get<WindowManagerPort>(QStringLiteral("window_manager")).get());
        feedLifecycle(presence, LifecycleEvents::shared());

        // The state goes with the window, as in the program.
        auto *api = new Api(QUrl(stand->origin()));
        // Ownership runs from the window to the state to the Api, so the raw pointers need no
        // delete: destroying the window takes the whole tree. The Api is made first because the
        // state's constructor needs it, and is given its parent afterwards.
        auto *state = new AppState(api, &local, nullptr, &window);
        api->setParent(state);
        // Set before signing in, so that the store opened for the user lies in the folder the
        // parent will read.
        state->storeBinding()._useStores(std::make_unique<store::IsolateDeviceStore>(root),
                                         std::make_unique<FileChatCache>(root));
        test::signInTestState(*state, accounts, QStringLiteral("an"), QStringLiteral("secret"));
        ASSERT_TRUE(
            spinUntil([&] { return state->storeBinding()._storeOn() && state->storeBinding().booted(); }, kBound));
        // All three rows must be in the state before the quit, since the parent looks for each of
        // them in the store.
        ASSERT_TRUE(spinUntil([&] { return state->chatsState().chats().size() == kChats.size(); }, kBound));
        state->session().booting = false; // signed in here, not booted from a stored session
        window.setCentralWidget(new ZazAzidApp(*state));
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        ASSERT_TRUE(spinUntil([&] { return window.findChild<HomeScreen *>() != nullptr; }, kBound));
        state->home().requestOpen(kChats[0]); // a chat open in the wide pane
        test::spinOnce();

        host::AppDelegate delegate(host::MacNative::shared());
        host::QuitSignals quitSignals;
        // The signal and the window's own request both end in requestQuit, so the roads share one
        // handshake from here on.
        QObject::connect(&quitSignals, &host::QuitSignals::quitRequested, &delegate, &host::AppDelegate::requestQuit);
        QObject::connect(&window, &host::MainWindow::quitRequested, &delegate, &host::AppDelegate::requestQuit);
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.willTerminate(); });

        // Printed after the quit connections are made, because the parent may send SIGTERM as soon
        // as it sees this line. Standard output is a pipe here and is buffered, so without the
        // flush the line could stay in the child while the parent waits.
        std::printf("ready %lld %s\n", state->user()->id, qPrintable(stand->origin()));
        std::fflush(stdout);
        // The zero timers fire once exec() is running; a quit asked for before that would have no
        // loop to end. The sigterm road has no branch, as its trigger comes from the parent.
        if (road == QLatin1String("close"))
            QTimer::singleShot(0, &window, [&window] { window.close(); });
        else if (road == QLatin1String("ctrl-q"))
            QTimer::singleShot(0, &window,
                               [&window] { QTest::keyClick(window.windowHandle(), Qt::Key_Q, Qt::ControlModifier); });
        code = QCoreApplication::exec();
        // The window, its views and the state go here, as at the end of the program.
    }
    EXPECT_EQ(code, 0);
}

TEST(QuitHome, EveryRoadEndsWithZeroAndAFlushedStore)
{
    if (!qEnvironmentVariable("DOZ_QUIT_ROAD").isEmpty())
        GTEST_SKIP();
    for (const char *road : {"close", "ctrl-q", "sigterm"}) {
        SCOPED_TRACE(road);
        QTemporaryDir root;
        QProcess child;
        QByteArray out;
        QByteArray err;
        // Both pipes are drained while the parent spins, so the child does not stall on a full
        // pipe and its error text is at hand for the failure messages.
        QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] { out += child.readAllStandardOutput(); });
        QObject::connect(&child, &QProcess::readyReadStandardError, [&] { err += child.readAllStandardError(); });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DOZ_QUIT_ROAD", road);
        env.insert("DOZ_QUIT_STORE", root.path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=QuitHome.ChildQuitsItsHome"});
        ASSERT_TRUE(spinUntil([&] { return out.contains("ready "); }, kBound)) << err.toStdString();
        if (QLatin1String(road) == QLatin1String("sigterm"))
            ::kill(child.processId(), SIGTERM);
        ASSERT_TRUE(spinUntil([&] { return child.state() == QProcess::NotRunning; }, kBound)) << err.toStdString();
        // A child killed by the default action of SIGTERM would report CrashExit, so this tells a
        // handled signal from an unhandled one.
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(child.exitCode(), 0) << out.toStdString() << err.toStdString();

        // The chats the home showed are in the store the child left behind.
        const QList<QByteArray> ready = out.mid(out.indexOf("ready ")).split('\n').first().split(' ');
        ASSERT_EQ(ready.size(), 3);
        const qint64 user = ready[1].toLongLong();
        store::IsolateDeviceStore stored(root.path());
        // Uses the child's own user and origin; for user 5 the name is 5.json. The child has
        // exited by now, so the two processes do not hold the store at the same time.
        const std::optional<store::StoreBoot> boot = test::await(
            stored.open(QString::number(user) + QStringLiteral(".json"), QString::fromUtf8(ready[2]), user), kBound);
        ASSERT_TRUE(boot.has_value());
        QSet<qint64> ids;
        for (const store::StoreChat &chat : boot->chats)
            ids << chat.chat;
        for (qint64 id : kChats)
            EXPECT_TRUE(ids.contains(id)) << id;
        test::await(stored.drop(), kBound); // closes its worker before the folder goes
    }
}

} // namespace quit_home_test
