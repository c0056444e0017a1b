/*
 * Checks how the desktop host quits, reopens its window and reports window events. QuitFixture
 * joins the host's AppDelegate and the App's MacBridge through one Messenger: a quit request
 * travels to the bridge, which asks beforeQuit(), and terminate runs on the answer or when one
 * second has passed. That second is on a manual clock, so spinning the event loop alone never
 * reaches it. WindowFixture sets up a real main window with its plugins and records what the host
 * sends, and the WindowManager tests drive a plain widget.
 */
#include "host/app_delegate.h"
#include "host/mac_native.h"
#include "host/main_window.h"
#include "host/window_set_up.h"

#include "engine/engine.h"
#include "host/register_app_plugins.h"
#include "host/window_manager.h"
#include "desktop/mac_bridge.h"
#include "support/test_helpers.h"

#include <QCloseEvent>
#include <QTest>
#include <QTimer>

using namespace doz;
using doz::engine::Messenger;
using doz::host::AppDelegate;
using doz::host::MacNative;
using doz::test::await;
using doz::test::spinOnce;
using doz::test::spinUntil;

namespace {

// The host's delegate with the App's bridge on the other end of the channel, on
// a manual clock.
struct QuitFixture : QuitHold {
    // The order matters: members are destroyed in reverse, so the bridge and the delegate go
    // before the native side and the messenger they were built on, and the clock goes last.
    ManualClock clock;
    ScopedClock scoped{clock};
    Messenger messenger;
    MacNative native;
    AppDelegate delegate{native};
    MacBridge bridge{&messenger};
    int beforeQuitAsked = 0;
    int terminated = 0;
    qint64 terminatedAt = -1;

    QuitFixture()
    {
        native.attach(&messenger, nullptr);
        // Replaces the real exit with a counter and a time stamp, so the test process lives on and
        // a second termination would show.
        delegate.terminate = [this] {
            ++terminated;
            terminatedAt = clock.nowMs();
        };
    }
    // How the App's hang-up before a quit goes.
    enum class HangUp { atOnce, never, fails };
    HangUp hangUp = HangUp::atOnce;
    std::optional<QCoro::Task<>> beforeQuit() override
    {
        ++beforeQuitAsked;
        // This function is not a coroutine, so the exception leaves the call itself and not a task
        // that is awaited later.
        if (hangUp == HangUp::fails)
            throw std::runtime_error("call gone");
        // No task means there is nothing to wait for, so the App can answer straight away.
        if (hangUp == HangUp::atOnce)
            return std::nullopt;
        return sleepFor(60'000); // a hang-up that never ends in time
    }
    void listen(bool answer)
    {
        // The hold is set before listen(), so a quit asked for right after it finds someone to
        // ask. Passing false makes a hang-up that outlasts the one second limit.
        hangUp = answer ? HangUp::atOnce : HangUp::never;
        bridge.setQuitHold(this);
        await(bridge.listen());
    }
    // Lets queued work and channel turns run without moving the clock.
    void settle()
    {
        for (int i = 0; i < 20; ++i)
            spinOnce();
    }
};

TEST(QuitHandshake, NotListeningQuitsAtOnceWithoutBeforeQuit)
{
    QuitFixture f;
    // The hold is set but listen() is not called, so the zero count below shows that the App was
    // not asked, and not that it had nobody to ask.
    f.bridge.setQuitHold(&f);
    const qint64 start = f.clock.nowMs();
    f.delegate.requestQuit();
    EXPECT_EQ(f.terminated,
              0); // answered "later"; the finish comes on the next turn
    f.settle();
    EXPECT_EQ(f.terminated, 1);
    EXPECT_EQ(f.terminatedAt, start);
    EXPECT_EQ(f.beforeQuitAsked, 0);
    EXPECT_EQ(f.clock.armedCount(), 0); // the timeout is gone
}

TEST(QuitHandshake, ListeningAndAnsweringQuitsAtTheAnswer)
{
    QuitFixture f;
    f.listen(true);
    const qint64 start = f.clock.nowMs();
    f.delegate.requestQuit();
    ASSERT_TRUE(spinUntil([&] { return f.terminated > 0; }, 2000));
    EXPECT_EQ(f.beforeQuitAsked, 1);
    EXPECT_EQ(f.terminatedAt, start);
    // Goes well past the one second limit to show that a leftover timeout does not terminate a
    // second time.
    f.clock.advance(2000);
    EXPECT_EQ(f.terminated, 1);
}

TEST(QuitHandshake, NoAnswerQuitsAfterOneSecond)
{
    QuitFixture f;
    f.listen(false);
    const qint64 start = f.clock.nowMs();
    f.delegate.requestQuit();
    f.settle();
    EXPECT_EQ(f.beforeQuitAsked, 1);
    // Steps to 999 ms and then one more, which pins the limit at exactly 1000.
    f.clock.advance(999);
    EXPECT_EQ(f.terminated, 0);
    f.clock.advance(1);
    EXPECT_EQ(f.terminated, 1);
    EXPECT_EQ(f.terminatedAt, start + 1000);
    EXPECT_TRUE(f.delegate.quitReady());
}

TEST(QuitHandshake, RepeatedRequestsRunOneHandshake)
{
    QuitFixture f;
    f.listen(false);
    // Three requests arrive before the answer, two through shouldTerminate() and one through
    // requestQuit(). They share one question to the App and one termination.
    EXPECT_EQ(f.delegate.shouldTerminate(), AppDelegate::TerminateReply::Later);
    f.settle();
    EXPECT_EQ(f.delegate.shouldTerminate(), AppDelegate::TerminateReply::Later);
    f.delegate.requestQuit();
    f.settle();
    EXPECT_EQ(f.beforeQuitAsked, 1);
    f.clock.advance(1000);
    EXPECT_EQ(f.terminated, 1);
    // Once the handshake has answered, a further request is granted at once.
    EXPECT_EQ(f.delegate.shouldTerminate(), AppDelegate::TerminateReply::Now);
    f.settle();
    EXPECT_EQ(f.beforeQuitAsked, 1);
}

TEST(QuitHandshake, FailingHangUpStillLetsTheHostQuit)
{
    QuitFixture f;
    // Set directly, since listen() of the fixture would overwrite it with one of the other two
    // outcomes.
    f.hangUp = QuitFixture::HangUp::fails;
    f.bridge.setQuitHold(&f);
    await(f.bridge.listen());
    f.delegate.requestQuit();
    // Nothing advances the clock here, so the timeout cannot be what ends the wait: the failed
    // call has to count as an answer.
    ASSERT_TRUE(spinUntil([&] { return f.terminated > 0; }, 2000));
    EXPECT_EQ(f.terminatedAt, f.clock.nowMs());
}

TEST(QuitHandshake, AQuitThatBypassedTheHandshakeStillAsksTheApp)
{
    QuitFixture f;
    f.listen(true);
    // Blocks until the App has answered, so the counts can be read without settling. The second
    // call below finds the handshake done and asks nothing.
    f.delegate.finishBeforeExit();
    EXPECT_EQ(f.beforeQuitAsked, 1);
    EXPECT_EQ(f.terminated,
              0); // the loop is already ending; only the wait ran here
    EXPECT_TRUE(f.delegate.quitReady());
    f.delegate.finishBeforeExit();
    EXPECT_EQ(f.beforeQuitAsked, 1);
}

TEST(QuitHandshake, AQuitThatBypassedTheHandshakeWaitsAtMostOneSecond)
{
    QuitFixture f;
    f.listen(false);
    const qint64 start = f.clock.nowMs();
    QTimer ticks; // moves the manual clock while the wait runs
    QObject::connect(&ticks, &QTimer::timeout, [&f] { f.clock.advance(100); });
    // A zero timer fires on each turn of the event loop, so the blocking wait itself drives the
    // clock in steps of 100. Ten steps reach the limit, and the upper bound of 1100 leaves room
    // for one more.
    ticks.start(0);
    f.delegate.finishBeforeExit();
    ticks.stop();
    EXPECT_EQ(f.beforeQuitAsked, 1);
    EXPECT_GE(f.clock.nowMs() - start, 1000);
    EXPECT_LE(f.clock.nowMs() - start, 1100);
}

TEST(QuitHandshake, TerminationStopsTheNetworkWatcher)
{
    QuitFixture f;
    ASSERT_NE(f.native.networkBack(), nullptr);
    f.delegate.willTerminate();
    EXPECT_EQ(f.native.networkBack(), nullptr);
    EXPECT_FALSE(AppDelegate::shouldTerminateAfterLastWindowClosed());
}

struct WindowFixture {
    Messenger messenger;
    engine::PluginRegistry registry;
    engine::Engine engine{&messenger, &registry};
    host::MainWindow window;
    // The App's end of the channel on the same messenger, standing where the bridge would be. Its
    // handler notes only the method name and answers with nothing.
    engine::MethodChannel app{&messenger, MacNative::channelName, engine::Side::App};
    QStringList sent;
    WindowFixture()
    {
        // Set before setUpWindow() so the test can tell whether the set-up moves or resizes the
        // window.
        window.setGeometry(40, 50, 900, 600);
        host::setUpWindow(window, engine);
        app.setMethodCallHandler([this](QString method, QVariant) -> QCoro::Task<QVariant> {
            sent.append(method);
            co_return QVariant();
        });
    }
};

TEST(MainWindow, SetUpRegistersPluginsInOrderAndKeepsTheFrame)
{
    WindowFixture f;
    EXPECT_EQ(f.window.geometry(), QRect(40, 50, 900, 600));
    // QIcon has no equality operator, so both icons are drawn at the same size and their images
    // compared.
    EXPECT_EQ(f.window.windowIcon().pixmap(QSize(32, 32)).toImage(), host::appIcon().pixmap(QSize(32, 32)).toImage());
    const QStringList order = host::appPluginOrder();
    // The count and the fixed positions below pin the registration order, so adding, removing or
    // moving a plugin means changing these numbers too.
    ASSERT_EQ(order.size(), 24);
    EXPECT_EQ(f.registry.keys(), order);
    EXPECT_EQ(order.first(), QStringLiteral("audio_session"));
    EXPECT_EQ(order.indexOf("secure_storage"), 7);
    EXPECT_EQ(order.indexOf("tray"), 20);
    EXPECT_EQ(order.last(), QStringLiteral("window_manager"));
    EXPECT_NE(f.registry.get<WindowManagerPort>(QStringLiteral("window_manager")), nullptr);
    EXPECT_EQ(f.registry.plugin(QStringLiteral("media_player_libs")), nullptr);
}

TEST(MainWindow, ReopenWithoutAVisibleWindowShowsItAndTellsTheApp)
{
    WindowFixture f;
    // The delegate works on the shared native object, yet the event reaches the fixture's channel,
    // so setUpWindow() has to have joined the two.
    AppDelegate delegate(MacNative::shared());
    // The argument says whether a window is visible. With one, nothing may be sent, and the two
    // spins give a wrongly sent event time to arrive before the check.
    EXPECT_TRUE(delegate.handleReopen(true));
    spinOnce();
    spinOnce();
    EXPECT_TRUE(f.sent.isEmpty());
    EXPECT_TRUE(delegate.handleReopen(false));
    ASSERT_TRUE(spinUntil([&] { return !f.sent.isEmpty(); }, 2000));
    EXPECT_EQ(f.sent, QStringList({"reopen"}));
    EXPECT_TRUE(f.window.isVisible());
    f.window.hide();
}

TEST(MainWindow, CtrlQAsksToQuit)
{
    host::MainWindow window;
    QSignalSpy spy(&window, &host::MainWindow::quitRequested);
    auto *action = window.findChild<QAction *>(QStringLiteral("quit-action"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Triggers the action directly, which needs neither a shown window nor keyboard focus. The key
    // itself is checked just above.
    action->trigger();
    EXPECT_EQ(spy.count(), 1);
}

// Records the window events the manager reports.
struct Recorder : WindowListener {
    QStringList events;
    bool takeOverClose = false;
    void onWindowFocus() override { events << "onFocus"; }
    void onWindowBlur() override { events << "onBlur"; }
    void onWindowMinimize() override { events << "onMinimize"; }
    void onWindowRestore() override { events << "onRestore"; }
    void onWindowMaximize() override { events << "onMaximize"; }
    void onWindowUnmaximize() override { events << "onUnmaximize"; }
    // Plain names and handler calls go into one list, so their relative order can be compared.
    void onWindowEvent(const QString &name) override { events << name; }
    bool onWindowClose() override { return takeOverClose; }
};

TEST(WindowManager, ReportsEventsByNameThenThroughTheirHandler)
{
    QWidget window;
    host::WindowManager manager(&window);
    Recorder recorder;
    manager.addWindowListener(&recorder);

    // Sent by hand because real activation depends on the window system. sendEvent() delivers
    // before it returns, so no spinning is needed.
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(&window, &activate);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(&window, &deactivate);
    window.show();
    window.setWindowState(Qt::WindowMinimized);
    window.setWindowState(Qt::WindowNoState);
    window.hide();
    EXPECT_EQ(recorder.events.join(' '), "focus onFocus blur onBlur show minimize onMinimize restore "
                                         "onRestore hide");
}

TEST(WindowManager, CloseStaysOpenOnlyWhenAListenerTakesOver)
{
    QWidget window;
    host::WindowManager manager(&window);
    Recorder recorder;
    manager.addWindowListener(&recorder);
    window.show();
    // close() returns whether the close was accepted. With takeOverClose set it returns false and
    // the window stays, which is why the test ends with hide().
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());

    recorder.takeOverClose = true;
    window.show();
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    window.hide();
}

} // namespace
