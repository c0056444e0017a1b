// The tray: its icon, tooltip and menu, the close button's choice, the ordered quit and the choices
// file, driven through the desktop port over a recording tray service and window manager, with the
// engine's manual clock for every wait.
#include "desktop/desktop_presence.h"
#include "desktop/desktop_tray_port.h"
#include "desktop/mac_bridge.h"
#include "desktop/tray_choices.h"
#include "desktop/tray_controller.h"
#include "desktop/tray_quit.h"
#include "engine/clock.h"
#include "engine/method_channel.h"
#include "l10n/l10n.h"
#include "host/desktop_fakes.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/test_helpers.h"
#include "support/test_keyring.h"
#include "api/api.h"
#include "state/prefs_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "models/user_settings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

namespace tray_test {

using namespace doz;
using doz::test::await;

namespace {

using test::RecordingTray;
using test::RecordingWindow;

// A store of the choices that never touches the disk, for the controller's own rules.
struct MemoryTrayStore : TrayStore {
    // Tests seed it before the start and read it afterwards through the borrowed store pointer, so
    // it holds exactly what the controller has written.
    QHash<QString, QString> values;
    QHash<QString, QString> earlier;
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // A key that was never saved answers nullopt rather than an empty string, because the
        // controller treats a first start differently from a stored text it cannot read.
        if (!values.contains(key))
            co_return std::nullopt;
        co_return values.value(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        values.insert(key, value);
        co_return;
    }
    QCoro::Task<QHash<QString, QString>> takeEarlier() override { co_return earlier; }
};

// The quit's host as a test gives it: each ask answers nothing until the test says otherwise.
struct TestQuitHost : QuitHost {
    // An unset function answers an empty Pending, which the quit takes as nothing to wait for. A
    // Pending that is already completed is different: the quit then still hides the window before
    // it terminates.
    std::function<Pending()> onHangUp;
    std::function<Pending()> onSignOut;
    std::function<void()> onFailed;

    Pending hangUp() override { return onHangUp ? onHangUp() : Pending(); }
    Pending pendingSignOut() override { return onSignOut ? onSignOut() : Pending(); }
    void quitFailed() override
    {
        if (onFailed)
            onFailed();
    }
};

// A tray over the recording plug-in and window, as the program's start builds it, on its own quit.
struct Tray {
    // The order of the members matters, because they are destroyed from the last to the first. The
    // controller goes before the quit, the host, the window and the service it was given pointers
    // to, and the scoped clock goes before the clock it refers to.
    ManualClock clock;
    std::optional<ScopedClock> scoped;
    MacBridge bridge; // no host: the login item is "unsupported"
    DesktopPresence presence;
    RecordingTray service;
    RecordingWindow window;
    TestQuitHost host;
    OrderedQuit quit;
    std::unique_ptr<TrayController> tray;
    // Borrowed, like the store below: the controller owns both, so neither pointer may be used
    // once the controller is gone.
    DesktopTrayPort *port = nullptr;
    MemoryTrayStore *store = nullptr;

    explicit Tray(bool canAutostart = false, QHash<QString, QString> stored = {}, bool manualTime = true)
    {
        // The manual clock is in place before anything starts, so no wait begun by the start can
        // run on real time.
        if (manualTime)
            scoped.emplace(clock);
        quit.setHost(&host);
        presence.setBridge(&bridge);
        // The raw pointers are taken before the owners are moved into the controller, which is the
        // last moment they can be reached.
        auto ownPort = std::make_unique<DesktopTrayPort>(&service, &window, presence, bridge);
        port = ownPort.get();
        auto ownStore = std::make_unique<MemoryTrayStore>();
        ownStore->values = std::move(stored);
        store = ownStore.get();
        tray = std::make_unique<TrayController>(std::move(ownPort), std::move(ownStore), canAutostart, &quit);
        // The port and the controller need each other: the port is built first and handed over,
        // and only then can it learn its controller. This comes before listening, so a click finds
        // someone to report to.
        port->setController(tray.get());
        port->listen();
        // The start is awaited, so each test begins with the first menu, the icon for 0 and the
        // plain tooltip already recorded. Counts of calls in the tests include these.
        await(tray->start());
    }
    // Moves the manual clock and lets the woken coroutines run.
    void step(qint64 ms)
    {
        clock.advance(ms);
        // A woken coroutine may itself be awaited by another, so a single turn of the loop might
        // not carry the result all the way to the window or the tray.
        for (int i = 0; i < 5; ++i)
            test::spinOnce();
    }
};

// A port that does nothing, for the rules of the choices.
struct QuietPort : TrayPort {
    // What the host would report for the login item. Setting autostart through this port leaves it
    // as it is, so a test decides it alone.
    bool loginItemOn = false;
    void setMenu(const QList<TrayItem> &) override {}
    void setTooltip(const QString &) override {}
    void setIcon(int) override {}
    void hideWindow() override {}
    void showWindow() override {}
    QCoro::Task<> removeIcon() override { co_return; }
    QCoro::Task<> quit() override { co_return; }
    QCoro::Task<bool> autostartEnabled() override { co_return loginItemOn; }
    QCoro::Task<> setAutostart(bool) override { co_return; }
};

// A task that ends after ms on the current clock.
QCoro::Task<> takes(qint64 ms)
{
    // The sleep is a named local so that it stays in the coroutine's frame until it has ended.
    auto sleeping = sleepFor(ms);
    co_await sleeping;
}

} // namespace

TEST(Tray, UnreadTotalsGiveTheBadgeAndTheTooltip)
{
    setAppLanguage(QStringLiteral("vi"));
    Tray t;
    // These first entries come from the start itself, before any total was reported.
    EXPECT_EQ(t.service.counts, QList<int>({0}));
    EXPECT_EQ(t.service.tooltips, QStringList({"DOZ Chat"}));
    const QList<std::tuple<int, QString, QString>> rows{
        {5, "5", "DOZ Chat · 5 tin chưa đọc"},
        {99, "99", "DOZ Chat · 99 tin chưa đọc"},
        {100, "99+", "DOZ Chat · 100 tin chưa đọc"},
        {250, "99+", "DOZ Chat · 250 tin chưa đọc"},
        {-3, "", "DOZ Chat"},
        {0, "", "DOZ Chat"},
    };
    // The rows depend on their order, because a call is recorded only when something differs from
    // the row before. For example, 100 after 99 changes the label to "99+" and redraws the icon,
    // while 250 after 100 changes only the tooltip.
    for (const auto &[count, label, tooltip] : rows) {
        t.tray->unread(count);
        EXPECT_EQ(t.port->shownTitle(), label) << count;
        EXPECT_EQ(t.service.tooltips.last(), tooltip) << count;
    }
    // 100 and 250 share the icon; -3 after 250 redraws it empty; 0 after -3 sends nothing.
    EXPECT_EQ(t.service.counts, QList<int>({0, 5, 99, 100, -3}));
    // One tooltip from the start, four from 5, 99, 100 and 250, and one from -3. The final 0 gives
    // the same plain text as -3, so it adds none.
    EXPECT_EQ(t.service.tooltips.size(), 6);

    // The last label was empty, so 150 draws "99+" once. The number of icons is taken after that,
    // which makes 250 a change within the same label.
    t.tray->unread(150);
    const int icons = t.service.counts.size();
    t.tray->unread(250);
    EXPECT_EQ(t.service.counts.size(), icons); // the icon and its label stay
    EXPECT_EQ(t.service.tooltips.last(), QStringLiteral("DOZ Chat · 250 tin chưa đọc"));
    const int tooltips = t.service.tooltips.size();
    t.tray->unread(250);
    EXPECT_EQ(t.service.tooltips.size(), tooltips); // the same total twice sends nothing
    EXPECT_EQ(t.service.counts.size(), icons);
}

TEST(Tray, TheMenuHasItsEntriesAndTheLoginItemOnlyWhereSupported)
{
    setAppLanguage(QStringLiteral("vi"));
    Tray without;
    EXPECT_EQ(without.service.labels(), QStringList({"Mở DOZ Chat", "Tắt thông báo tin mới", "—", "Thoát DOZ Chat"}));
    // Where the login item is not supported the request is dropped whole: neither the state nor
    // the stored choice changes.
    await(without.tray->setAutostart(true));
    EXPECT_FALSE(without.tray->autostart());
    EXPECT_FALSE(without.store->values.contains(TrayController::autostartKey));

    Tray with(true, {{TrayController::autostartKey, "false"}});
    EXPECT_EQ(with.service.labels(),
              QStringList({"Mở DOZ Chat", "Tắt thông báo tin mới", "Khởi động cùng máy", "—", "Thoát DOZ Chat"}));
    const QList<TrayItem> menu = with.service.menus.last();
    EXPECT_EQ(menu[2].key, QStringLiteral("autostart"));
    // An optional holding false is an entry that can be ticked and is not; an empty optional, as
    // on the first entry, is one that has no tick at all.
    EXPECT_EQ(menu[2].ticked, std::optional<bool>(false));
    EXPECT_FALSE(menu[0].ticked.has_value());
    EXPECT_TRUE(menu[3].separator);
    // The click carries only the key. The controller turns the choice from false to true, stores
    // it as text and sends a whole new menu, so the last recorded menu is the one to look at.
    with.service.clicked(QStringLiteral("autostart"));
    // Nobody awaits what a click starts, so the loop has to turn before the result can be checked.
    test::spinOnce();
    EXPECT_EQ(with.service.menus.last()[2].ticked, std::optional<bool>(true));
    EXPECT_EQ(with.store->values.value(TrayController::autostartKey), QStringLiteral("true"));
}

TEST(Tray, TheNotificationsEntryWaitsForTheSavedSetting)
{
    setAppLanguage(QStringLiteral("vi"));
    Tray t;
    const int menus = t.service.menus.size();
    await(t.tray->onMenu(QStringLiteral("notifications"))); // no account entered: nothing bound
    EXPECT_EQ(t.service.menus.size(), menus);

    QList<bool> asked;
    // The hook receives the wanted value, not the present one. Notifications are on at first, so
    // the first click asks for false.
    t.tray->notificationsHook = [&asked](bool on) -> QCoro::Task<> {
        asked.append(on);
        co_return;
    };
    await(t.tray->onMenu(QStringLiteral("notifications")));
    EXPECT_EQ(asked, QList<bool>({false}));
    EXPECT_EQ(t.service.menus.size(), menus); // the click alone changes nothing
    // Only this call moves the label. Between the click and the answer the menu goes on showing
    // the old setting, so a save that fails has nothing to undo.
    t.tray->notifications(false);             // the saved answer
    EXPECT_EQ(t.service.labels().at(1), QStringLiteral("Bật thông báo tin mới"));
    t.tray->notifications(false);
    // One more menu in total: the first answer changed the label, and its repeat sent nothing.
    EXPECT_EQ(t.service.menus.size(), menus + 1);
}

TEST(Tray, ALanguageChangeRedrawsOnceAndARepeatNever)
{
    setAppLanguage(QStringLiteral("vi"));
    Tray t;
    t.tray->unread(5);
    // A language change finds the tray through the running controller, so this one must be
    // registered before the language is shown.
    TrayController::setRunning(t.tray.get());
    // Shows the language already in use before the calls are counted, so that the numbers below
    // measure the change to English alone.
    showLanguage(QStringLiteral("vi"));
    const int menus = t.service.menus.size();
    const int tooltips = t.service.tooltips.size();
    setAppLanguage(QStringLiteral("en"));
    showLanguage(QStringLiteral("en"));
    showLanguage(QStringLiteral("en"));
    EXPECT_EQ(t.service.menus.size(), menus + 1);
    EXPECT_EQ(t.service.tooltips.size(), tooltips + 1);
    EXPECT_EQ(t.service.tooltips.last(), QStringLiteral("DOZ Chat · 5 unread messages"));
    EXPECT_EQ(t.service.labels().first(), QStringLiteral("Open DOZ Chat"));
    // The controller is unregistered before the language goes back, so restoring Vietnamese for
    // the next tests does not redraw this tray.
    TrayController::setRunning(nullptr);
    setAppLanguage(QStringLiteral("vi"));
    showLanguage(QStringLiteral("vi"));
}

TEST(Tray, CloseHidesWhileSignedInAndOpenBringsTheWindowBack)
{
    Tray t;
    bool signInShows = false;
    t.tray->signInHook = [&] { return signInShows; };
    // True means the tray has dealt with the close and the window lives on. The same call answers
    // false when it leads to a quit.
    EXPECT_TRUE(await(t.tray->onWindowCloseRequested()));
    EXPECT_EQ(t.window.calls, QStringList({"hide"}));
    EXPECT_TRUE(t.presence.hidden());
    EXPECT_FALSE(t.presence.active());

    t.service.clicked(QStringLiteral("open"));
    test::spinOnce();
    EXPECT_EQ(t.window.calls, QStringList({"hide", "restore", "show", "focus"}));
    EXPECT_FALSE(t.presence.hidden());
    // Hiding the window must leave the icon in place, since its "open" entry is the way back used
    // above.
    EXPECT_EQ(t.service.removals, 0);
}

TEST(Tray, CloseQuitsOnTheSignInScreenOrWhenTheChoiceIsOff)
{
    // Each pass leaves one reason to quit. With true, the sign-in screen shows and nothing is
    // stored, so closing to the tray is on by default and is overruled. With false, the user is
    // signed in and the stored "false" decides.
    for (const bool signInShows : {true, false}) {
        SCOPED_TRACE(signInShows);
        Tray t(false,
               signInShows ? QHash<QString, QString>{} : QHash<QString, QString>{{"desktop.closeToTray", "false"}});
        t.tray->signInHook = [=] { return signInShows; };
        EXPECT_EQ(t.tray->closeToTray(), signInShows);
        EXPECT_FALSE(await(t.tray->onWindowCloseRequested()));
        EXPECT_EQ(t.window.calls, QStringList({"terminate"})); // nothing ran: no hide
        EXPECT_EQ(t.service.removals, 1);
    }
}

TEST(Tray, AQuitWithNothingRunningTerminatesAtOnce)
{
    Tray t;
    await(t.tray->onMenu(QStringLiteral("quit")));
    EXPECT_EQ(t.window.calls, QStringList({"terminate"}));
    EXPECT_EQ(t.service.removals, 1);
    // The recording window only notes the termination, so the controller outlives it here and must
    // go on refusing other commands.
    EXPECT_TRUE(t.tray->quitting());
    t.service.clicked(QStringLiteral("open")); // a quit began: "open" does nothing
    test::spinOnce();
    EXPECT_EQ(t.window.calls, QStringList({"terminate"}));
}

TEST(Tray, AQuitDuringASlowSignOutHidesAtOnceAndTerminatesAfterTheLimit)
{
    Tray t;
    int asked = 0;
    // The sign-out is made once and every ask gets the same one. It would need 20,000 ms, which is
    // longer than the quit is willing to wait, so the limit is what ends this test.
    const Pending signOut = Pending::of(takes(20'000));
    t.host.onSignOut = [&] {
        ++asked;
        return signOut;
    };
    t.tray->signInHook = [] { return true; }; // on the sign-in screen the close button quits
    // Two requests at once (menu and close button) share one quit.
    t.service.clicked(QStringLiteral("quit"));
    // Kept and not awaited yet: it ends with the shared quit, which cannot move on until the
    // manual clock does. Awaiting it here would stall the test.
    auto second = t.tray->onWindowCloseRequested();
    test::spinOnce();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(t.window.calls, QStringList({"hide"}));
    EXPECT_TRUE(t.presence.hidden());
    EXPECT_EQ(t.service.removals, 1); // the icon went at once
    // The limit is 14,000 ms. At 13,999 the window is only hidden; one more millisecond
    // terminates, although the sign-out still has 6,000 ms to go.
    t.step(13'999);
    EXPECT_EQ(t.window.calls, QStringList({"hide"}));
    t.step(1);
    EXPECT_EQ(t.window.calls, QStringList({"hide", "terminate"}));
    EXPECT_FALSE(await(std::move(second)));
    EXPECT_EQ(t.service.removals, 1);
}

TEST(Tray, AnIconThatDoesNotGoIsWaitedForOneSecond)
{
    // The parts are put together by hand in this test because the common Tray builds a plain
    // DesktopTrayPort and leaves no place for another one.
    struct StuckPort : DesktopTrayPort {
        using DesktopTrayPort::DesktopTrayPort;
        bool asked = false;
        // The first removal never answers; as with the real port, a later one has nothing to do.
        QCoro::Task<> removeIcon() override
        {
            // The exchange sets the mark and returns its old value: false on the first call, which
            // goes on to the endless wait, and true on later calls, which return at once.
            if (std::exchange(asked, true))
                co_return;
            auto never = sleepFor(3'600'000);
            co_await never;
        }
    };
    ManualClock clock;
    ScopedClock scoped(clock);
    MacBridge bridge;
    DesktopPresence presence;
    presence.setBridge(&bridge);
    RecordingTray service;
    RecordingWindow window;
    TestQuitHost host;
    OrderedQuit quit;
    quit.setHost(&host);
    TrayController tray(std::make_unique<StuckPort>(&service, &window, presence, bridge),
                        std::make_unique<MemoryTrayStore>(), false, &quit);
    const Pending signOut = Pending::of(takes(20'000));
    host.onSignOut = [&] { return signOut; };
    // The quit is begun directly, without starting the controller or listening to the service,
    // since neither a menu nor a click is needed for it.
    auto quitting = tray._quit();
    auto step = [&](qint64 ms) {
        clock.advance(ms);
        for (int i = 0; i < 5; ++i)
            test::spinOnce();
    };
    // The clock moves in separate steps so that the quit, once it has given up on the icon, can
    // begin its next wait before time goes on. Termination comes at 1,000 + 14,000 = 15,000 ms,
    // ahead of the sign-out's own end at 20,000.
    step(1'000); // the icon is given up on
    step(13'999);
    EXPECT_EQ(window.calls, QStringList({"hide"}));
    step(1);
    EXPECT_EQ(window.calls, QStringList({"hide", "terminate"})); // 1 s for the icon, then 14 s
}

TEST(Tray, AQuitDuringACallWaitsForTheHangUp)
{
    Tray t;
    int hangUps = 0;
    // Each ask starts a new wait of 800 ms and is counted, which shows below that a later ask
    // reaches the hook again and is not answered from memory.
    t.host.onHangUp = [&] {
        ++hangUps;
        return Pending::of(takes(800));
    };
    auto quitting = t.tray->_quit();
    test::spinOnce();
    EXPECT_EQ(t.window.calls, QStringList({"hide"}));
    t.step(799);
    EXPECT_EQ(t.window.calls, QStringList({"hide"}));
    t.step(1);
    EXPECT_EQ(t.window.calls, QStringList({"hide", "terminate"}));
    // The first quit is brought to its end before the host's own question is tried on the same
    // OrderedQuit.
    await(std::move(quitting));
    EXPECT_EQ(hangUps, 1);

    // The host's "beforeQuit" asks the same hook, and gets nothing to wait for without a call.
    HangUpBeforeQuit hold(t.quit);
    EXPECT_TRUE(hold.beforeQuit().has_value());
    EXPECT_EQ(hangUps, 2);
    t.host.onHangUp = [] { return Pending(); };
    EXPECT_FALSE(hold.beforeQuit().has_value());
}

TEST(Tray, AFailedTerminationGivesTheWindowBackAndLetsAQuitStartAgain)
{
    Tray t;
    int cancelled = 0;
    t.host.onFailed = [&] { ++cancelled; };
    // A completed hang-up has nothing left to wait for, yet it makes the quit hide the window
    // first. Without it there would be no "hide" in the calls, and nothing to bring back after the
    // failure.
    t.host.onHangUp = [] { return Pending::completed(); };
    t.window.terminateFails = true;
    // The failure travels through the quit to whoever awaits it, but only after the host was told
    // and the window was restored.
    EXPECT_THROW(await(t.tray->_quit()), std::runtime_error);
    EXPECT_EQ(cancelled, 1);
    // Both marks have to be cleared, the controller's and the shared quit's. If either stayed set,
    // the second attempt below would not reach the window manager.
    EXPECT_FALSE(t.tray->quitting());
    EXPECT_FALSE(t.quit.inFlight());
    EXPECT_EQ(t.window.calls, QStringList({"hide", "terminate", "restore", "show", "focus"}));
    EXPECT_FALSE(t.presence.hidden());

    t.window.terminateFails = false;
    await(t.tray->_quit());
    EXPECT_EQ(t.window.calls.count(QStringLiteral("terminate")), 2);
}

TEST(Tray, WithoutATrayTheWindowManagerCarriesTheQuit)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    RecordingWindow window;
    WindowQuitSteps steps(&window);
    TestQuitHost host;
    OrderedQuit quit;
    quit.setHost(&host);
    const Pending signOut = Pending::of(takes(2'000));
    host.onSignOut = [&] { return signOut; };
    auto quitting = quit.quit(&steps);
    test::spinOnce();
    EXPECT_EQ(window.calls, QStringList({"hide"}));
    clock.advance(2'000);
    // The limit of 1000 here is real time for the loop to deliver the wake-up; the manual clock
    // has already reached the end of the sign-out.
    test::spinUntil([&] { return window.calls.size() == 2; }, 1000);
    EXPECT_EQ(window.calls, QStringList({"hide", "terminate"}));
    // The steps were given a window but no presence of their own, so the one shared by the process
    // is marked as shown again for the tests that follow.
    DesktopPresence::shared().shown();
}

// The six rows of the start against the host's login item.
TEST(Tray, TheStartReconcilesTheStoredLoginItemWithTheHost)
{
    // The first three fields set up the start and the last two are what must come of it. An empty
    // "written" means the store has to be left exactly as it was.
    struct Row {
        bool can;
        std::optional<QString> stored;
        bool hostOn;
        bool autostart;
        std::optional<QString> written;
    };
    // Where the login item is supported, the host's answer decides the state. A stored "true" with
    // the host off is corrected to "false", and the unreadable "maybe" with the host on becomes
    // "true". The unsupported row ignores both its stored value and the host.
    const QList<Row> rows{
        {false, "true", true, false, std::nullopt}, {true, std::nullopt, true, true, "false"},
        {true, "true", true, true, std::nullopt},   {true, "true", false, false, "false"},
        {true, "maybe", true, true, "true"},        {true, "false", false, false, std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(
            QStringLiteral("%1 %2 %3").arg(row.can).arg(row.stored.value_or("none")).arg(row.hostOn).toStdString());
        engine::Messenger messenger;
        // Plays the host in the same process: both ends of the channel share one messenger, so the
        // bridge's question arrives at the handler below.
        engine::MethodChannel host(&messenger, MacBridge::channelName, engine::Side::Host);
        int asked = 0;
        host.setMethodCallHandler([&](QString method, QVariant) -> QCoro::Task<QVariant> {
            if (method == QLatin1String("loginItem"))
                ++asked;
            // The same answer goes to every method, but only questions about the login item are
            // counted.
            co_return QVariant(row.hostOn ? QStringLiteral("enabled") : QStringLiteral("notRegistered"));
        });
        MacBridge bridge(&messenger);
        DesktopPresence presence;
        RecordingTray service;
        RecordingWindow window;
        auto store = std::make_unique<MemoryTrayStore>();
        if (row.stored)
            store->values.insert(TrayController::autostartKey, *row.stored);
        // Borrowed before the store is moved into the controller, so that what was written can be
        // read back while the controller lives.
        MemoryTrayStore *kept = store.get();
        TrayController tray(std::make_unique<DesktopTrayPort>(&service, &window, presence, bridge), std::move(store),
                            row.can);
        const QHash<QString, QString> before = kept->values;
        await(tray.start());
        EXPECT_EQ(tray.autostart(), row.autostart);
        // A supported start asks the host exactly once, and an unsupported one does not ask at
        // all.
        EXPECT_EQ(asked, row.can ? 1 : 0);
        if (row.written)
            EXPECT_EQ(kept->values.value(TrayController::autostartKey), *row.written);
        else
            EXPECT_EQ(kept->values, before);
    }
}

TEST(Tray, StartingOverTheDesktopTakesTheCloseButtonAndWithoutATrayGivesItBack)
{
    MacBridge bridge;
    DesktopPresence presence;
    presence.setBridge(&bridge);
    RecordingWindow window;
    presence.setWindowManager(&window);

    RecordingTray none;
    // The service now reports that the desktop has no tray, which makes the start below give up.
    none.shows = false;
    // The close button is already claimed when the start runs. A start without a tray has to
    // release it, or closing the window would lead nowhere.
    presence.closeWindowThrough([]() -> QCoro::Task<bool> { co_return false; });
    TrayStart absent{&none, &window, &presence, &bridge, std::make_unique<MemoryTrayStore>()};
    EXPECT_EQ(await(startTray(std::move(absent))), nullptr);
    EXPECT_FALSE(window.preventClose);
    EXPECT_FALSE(presence.onWindowClose()); // the window closes as it would
    EXPECT_EQ(TrayController::running(), nullptr);

    RecordingTray service;
    TrayStart present{&service, &window, &presence, &bridge, std::make_unique<MemoryTrayStore>()};
    // The pointer is the caller's to delete. That has to happen before the service, the window and
    // the presence of this test go, since the controller works on them.
    TrayController *tray = await(startTray(std::move(present)));
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(TrayController::running(), tray);
    EXPECT_TRUE(window.preventClose);
    EXPECT_FALSE(tray->canAutostart()); // no host: the login item is unsupported
    EXPECT_EQ(service.menus.size(), 1);
    EXPECT_TRUE(presence.onWindowClose());
    // The close is answered at once while the hiding runs as a coroutine, so the test waits for
    // the recorded call.
    test::spinUntil([&] { return window.calls.contains(QStringLiteral("hide")); }, 1000);
    EXPECT_TRUE(presence.hidden());
    delete tray; // the running reference goes with it
    EXPECT_EQ(TrayController::running(), nullptr);
}

// ---- The choices file ---------------------------------------------------------------------------

namespace {

// One temporary folder with the choices file, and a keyring the test fills. The folder is declared
// first because the file's path is made from it, and it is removed together with this object.
struct Choices {
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("zazazid/desktop.json"));
    // A key that is not listed gives a default SecureRead, with neither a value nor a failure: the
    // keyring answered and has no such item.
    QHash<QString, SecureRead> keyring;
    int reads = 0;

    // Every call makes a new store over the same file, which is how a test plays the next start of
    // the program. The reader counts on this object, so a store must not outlive it.
    std::unique_ptr<FileTrayStore> store()
    {
        return std::make_unique<FileTrayStore>(file, [this](QString key) -> QCoro::Task<SecureRead> {
            ++reads;
            co_return keyring.value(key);
        });
    }
    void put(const QByteArray &text)
    {
        // Opening a file for writing does not create its missing folder, and the temporary
        // directory starts out empty.
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        // A failed assertion here returns from this helper only; the calling test goes on, already
        // marked as failed.
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(text);
    }
    // Reads the disk directly and not through a store, so it shows what was really saved. A
    // missing file and a text that is not an object both give an empty object.
    QJsonObject object() const
    {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(in.readAll()).object();
    }
};

} // namespace

TEST(TrayChoices, TheFileLivesInTheClientsOwnFolder)
{
    EXPECT_TRUE(trayChoicesFile().endsWith(QStringLiteral("/desktop.json")));
    EXPECT_TRUE(trayChoicesFile().startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
}

TEST(TrayChoices, NoFileMeansNoChoicesAndTheTakeoverMarksItDone)
{
    Choices c;
    auto store = c.store();
    EXPECT_EQ(await(store->read(TrayController::closeToTrayKey)), std::nullopt);
    EXPECT_EQ(await(store->read(TrayController::autostartKey)), std::nullopt);
    EXPECT_TRUE(await(store->takeEarlier()).isEmpty());
    EXPECT_EQ(c.object(), QJsonObject({{"earlier", "done"}}));
    // One read for each of the two choices. The plain reads of the store above did not turn to the
    // keyring.
    EXPECT_EQ(c.reads, 2);
    EXPECT_TRUE(await(c.store()->takeEarlier()).isEmpty()); // never again for this file
    EXPECT_EQ(c.reads, 2);
}

TEST(TrayChoices, EntriesThatAreNotTextAndFilesThatAreNotObjectsCountAsEmpty)
{
    for (const QByteArray &text : {QByteArray(R"({"desktop.autostart": true, "other": "kept"})"), QByteArray("[1, 2]"),
                                   QByteArray("not json")}) {
        SCOPED_TRACE(text.toStdString());
        Choices c;
        c.put(text);
        auto store = c.store();
        // The boolean true in the first text is not converted to "true"; an entry that is not a
        // string counts as absent.
        EXPECT_EQ(await(store->read(TrayController::autostartKey)), std::nullopt);
        await(store->write(TrayController::closeToTrayKey, QStringLiteral("false")));
        QJsonObject expected{{"desktop.closeToTray", "false"}};
        // Only the first text is an object, so only there can something survive. Its text entry
        // "other" is kept, while the boolean under "desktop.autostart" is gone after the save.
        if (text.startsWith('{'))
            expected.insert("other", "kept");
        EXPECT_EQ(c.object(), expected); // the damaged file is replaced by the next save
    }
}

TEST(TrayChoices, TwoQuickWritesEndInOneObject)
{
    Choices c;
    auto store = c.store();
    // Both writes are begun before either is awaited. The second has to build on the first one's
    // result; if each started from the file as it was, the later save would lose the other's
    // choice.
    auto first = store->write(TrayController::closeToTrayKey, QStringLiteral("false"));
    auto second = store->write(TrayController::autostartKey, QStringLiteral("true"));
    await(std::move(first));
    await(std::move(second));
    EXPECT_EQ(c.object(), QJsonObject({{"desktop.closeToTray", "false"}, {"desktop.autostart", "true"}}));
    // No file with the ".new" ending may be left beside the choices once both writes are done.
    EXPECT_FALSE(QFile::exists(c.file + QStringLiteral(".new")));
    // A new store has to find the value on the disk, not in the memory of the one that wrote it.
    EXPECT_EQ(await(c.store()->read(TrayController::autostartKey)), std::optional<QString>("true"));
}

TEST(TrayChoices, TheFilesOwnValueWinsOverTheKeyring)
{
    Choices c;
    c.put(R"({"desktop.closeToTray": "false"})");
    c.keyring.insert(TrayController::closeToTrayKey, SecureRead{QStringLiteral("true"), {}});
    c.keyring.insert(TrayController::autostartKey, SecureRead{QStringLiteral("true"), {}});
    TrayController tray(std::make_unique<QuietPort>(), c.store(), false);
    await(tray.start());
    EXPECT_FALSE(tray.closeToTray());
    // The takeover fills only the gaps. The file already has "false" for the close button, so the
    // keyring's "true" is passed over, while the missing login item is copied in.
    await(tray.takeEarlierChoices());
    EXPECT_FALSE(tray.closeToTray());
    EXPECT_FALSE(tray.autostart()); // a taken-over login item counts from the next start
    EXPECT_EQ(c.object(),
              QJsonObject({{"desktop.closeToTray", "false"}, {"desktop.autostart", "true"}, {"earlier", "done"}}));
}

TEST(TrayChoices, AKeyringChoiceTheFileLacksTurnsCloseToTrayOffAfterTheFirstFrame)
{
    Choices c;
    c.keyring.insert(TrayController::closeToTrayKey, SecureRead{QStringLiteral("false"), {}});
    TrayController tray(std::make_unique<QuietPort>(), c.store(), false);
    await(tray.start());
    // The start does not wait for the keyring, so the default holds until the takeover, which then
    // changes the running controller as well as the file.
    EXPECT_TRUE(tray.closeToTray());
    await(tray.takeEarlierChoices());
    EXPECT_FALSE(tray.closeToTray());
    EXPECT_EQ(c.object(), QJsonObject({{"desktop.closeToTray", "false"}, {"earlier", "done"}}));
}

TEST(TrayChoices, AKeyringThatCannotAnswerLeavesTheTakeoverForTheNextStart)
{
    Choices c;
    c.keyring.insert(TrayController::closeToTrayKey, SecureRead{QStringLiteral("false"), {}});
    // The second field carries the failure. "Could not answer" differs from "has no such item",
    // which leaves both fields empty and lets the takeover finish.
    c.keyring.insert(TrayController::autostartKey, SecureRead{std::nullopt, QStringLiteral("locked")});
    {
        TrayController tray(std::make_unique<QuietPort>(), c.store(), false);
        await(tray.start());
        // One locked entry holds back the whole takeover. The close button's choice was readable,
        // yet it is neither applied nor written, and without the mark in the file the next start
        // tries again.
        await(tray.takeEarlierChoices());
        EXPECT_TRUE(tray.closeToTray());
        EXPECT_FALSE(c.object().contains("earlier"));
        EXPECT_FALSE(c.object().contains("desktop.closeToTray"));
    }
    // Replaces the locked answer under the same key. The second controller, over the same file,
    // stands for the next start.
    c.keyring.insert(TrayController::autostartKey, SecureRead{std::nullopt, {}}); // answers now: no item
    TrayController tray(std::make_unique<QuietPort>(), c.store(), false);
    await(tray.start());
    await(tray.takeEarlierChoices());
    EXPECT_FALSE(tray.closeToTray());
    EXPECT_EQ(c.object(), QJsonObject({{"desktop.closeToTray", "false"}, {"earlier", "done"}}));
}

TEST(TrayChoices, AFirstStartWithALoginItemWritesItsChoiceBeforeTheTakeover)
{
    Choices c;
    c.keyring.insert(TrayController::autostartKey, SecureRead{QStringLiteral("true"), {}});
    auto port = std::make_unique<QuietPort>();
    port->loginItemOn = false;
    // The login item is supported here and nothing is stored, so the start writes the host's
    // "false" at once. The takeover then finds a value in the file and leaves the keyring's "true"
    // aside.
    TrayController tray(std::move(port), c.store(), true);
    await(tray.start());
    await(tray.takeEarlierChoices());
    EXPECT_FALSE(tray.autostart());
    EXPECT_EQ(c.object(), QJsonObject({{"desktop.autostart", "false"}, {"earlier", "done"}}));
}

} // namespace tray_test

// ---- The tray and the signed-in state --------------------------------------------------------------

namespace tray_test {

TEST(TrayWithTheState, TheNotificationsEntrySavesTheAccountSettingAndFollowsTheAnswer)
{
    setAppLanguage(QStringLiteral("vi"));
    test::StandIn server;
    test::StandInAccounts accounts(server);
    test::TestKeyring keyring;
    auto *api = new Api(QUrl(server.origin()));
    AppState state(api, &keyring, nullptr);
    // The state needs the Api to be built, so ownership is settled afterwards: as a child of the
    // state, the Api is deleted with it.
    api->setParent(&state);

    Tray t(false, {}, false); // the sign-in runs on real time
    // The signed-in state reaches the tray through the running controller, so it is registered
    // before the sign-in.
    TrayController::setRunning(t.tray.get());
    await(t.tray->onMenu(QStringLiteral("notifications"))); // no account entered yet: nothing
    EXPECT_TRUE(server.requests("PUT", "/api/v1/prefs/settings").isEmpty());

    // The account's notifications are off on the server: the menu shows it once the preferences load.
    accounts.setSettings(accounts.add(QStringLiteral("an"), QStringLiteral("secret")),
                         QJsonObject{{"notifications", false}});
    test::signInTestState(state, accounts, QStringLiteral("an"), QStringLiteral("secret"));
    // Signing in is what binds the entry; the same click before it sent no request.
    ASSERT_TRUE(t.tray->notificationsHook);
    // The preferences arrive from the server some time after the sign-in, so the test waits for
    // the entry to follow them.
    ASSERT_TRUE(test::spinUntil([&] { return !t.tray->notificationsOn(); }));
    EXPECT_EQ(t.service.labels().at(1), QStringLiteral("Bật thông báo tin mới"));
    // The setting is off at this point, so this click asks for true, and the one further down asks
    // for false again. Each request carries only the setting that changed.
    await(t.tray->onMenu(QStringLiteral("notifications")));
    EXPECT_TRUE(t.tray->notificationsOn());
    state.session().showUnreadInTab(7);
    EXPECT_EQ(t.service.tooltips.last(), QStringLiteral("DOZ Chat · 7 tin chưa đọc"));

    await(t.tray->onMenu(QStringLiteral("notifications")));
    const auto puts = server.requests("PUT", "/api/v1/prefs/settings");
    ASSERT_EQ(puts.size(), 2);
    EXPECT_EQ(QJsonDocument::fromJson(puts.first().body).object(), QJsonObject({{"notifications", true}}));
    EXPECT_EQ(QJsonDocument::fromJson(puts.last().body).object(), QJsonObject({{"notifications", false}}));
    EXPECT_FALSE(state.preferences().settings().notifications);
    EXPECT_FALSE(t.tray->notificationsOn());
    EXPECT_EQ(t.service.labels().at(1), QStringLiteral("Bật thông báo tin mới"));

    // A refused save keeps the label on what the server holds.
    server.replace("PUT", "/api/v1/prefs/settings").json(400, QJsonObject{{"error", "Không lưu được."}});
    // The refusal does not come out of the menu's task as an exception; the setting was off, the
    // click asked for on, and it stays off.
    await(t.tray->onMenu(QStringLiteral("notifications")));
    EXPECT_FALSE(t.tray->notificationsOn());
    state.session().showUnreadInTab(0); // the window's title is the process's: the next case starts untitled
    TrayController::setRunning(nullptr);
}

} // namespace tray_test

namespace tray_test {

TEST(Tray, OnlyTheExactSwitchStartsInTheTray)
{
    // A whole argument has to match, with its case and both dashes, but it may stand anywhere in
    // the list. A value after an equals sign makes it a different argument.
    const QList<std::pair<QStringList, bool>> rows{
        {{"--hidden"}, true}, {{"--other", "--hidden"}, true}, {{"--Hidden"}, false},
        {{"-hidden"}, false}, {{"--hidden=1"}, false},         {{}, false},
    };
    for (const auto &[arguments, hidden] : rows)
        EXPECT_EQ(TrayController::startHiddenFrom(arguments), hidden) << arguments.join(' ').toStdString();
}

} // namespace tray_test

namespace tray_test {

TEST(Tray, TheHostsBeforeQuitWaitsForTheHangUp)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    engine::Messenger messenger;
    engine::MethodChannel host(&messenger, MacBridge::channelName, engine::Side::Host);
    MacBridge bridge(&messenger);
    TestQuitHost quitHost;
    OrderedQuit quit;
    quit.setHost(&quitHost);
    HangUpBeforeQuit hold(quit);
    bridge.setQuitHold(&hold);
    // The bridge must be listening before the host asks, or the question would find no handler.
    await(bridge.listen());
    int hangUps = 0;
    quitHost.onHangUp = [&] {
        ++hangUps;
        return Pending::of(takes(600));
    };
    bool answered = false;
    // The channel and the flag are parameters and not captures, because the lambda itself is a
    // temporary that is gone after this statement, while the coroutine goes on running and keeps
    // its parameters in its own frame.
    auto asking = [](engine::MethodChannel &channel, bool &done) -> QCoro::Task<> {
        auto call = channel.invokeMethod(QStringLiteral("beforeQuit"), {});
        co_await call;
        done = true;
    }(host, answered);
    // The clock may move only after the hang-up has begun, since its 600 ms count from there. At
    // 599 the host is still waiting, and at 600 it gets its answer.
    ASSERT_TRUE(test::spinUntil([&] { return hangUps == 1; }, 1000));
    clock.advance(599);
    test::spinOnce();
    EXPECT_FALSE(answered);
    clock.advance(1);
    EXPECT_TRUE(test::spinUntil([&] { return answered; }, 1000));
}

} // namespace tray_test
