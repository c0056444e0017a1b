// The call host over the app with a scripted controller: the layouts at the width edge with the app
// kept through them, back and Escape, the tones on the real cue player over a scripted audio engine,
// the end card's timer, and the ring notifications through the process's host bridge to a recording
// host, all on the manual clock.

#include "calls/call_controller.h"
#include "calls/native_calls.h"
#include "calls/ringing.h"
#include "calls/ui/call_bar.h"
#include "calls/ui/call_host.h"
#include "calls/ui/call_screen.h"
#include "calls/ui/scripted_call.h"
#include "base/asset_paths.h"
#include "base/await_gate.h"
#include "desktop/mac_bridge.h"
#include "engine/clock.h"
#include "home/home_tabs.h"
#include "models/account.h"
#include "net/lifecycle_events.h"
#include "state/calls_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/recording_host.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "voice/audio_engine.h"
#include "voice/mic_help.h"
#include "voice/scripted_audio_engine.h"
#include "voice_chat/ui/voice_chat_host.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/frame_clock.h"

#include <QApplication>
#include <QFileInfo>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace doz::test::call_host_cases {
namespace {

constexpr qint64 kSelf = 1;

using scripted_audio::EngineScript;
using scripted_audio::ScriptedEngine;

// Signs in an account with calls on, with factories in place that hand out a scripted call and a
// scripted audio engine and keep pointers to both. A test calls mount once, then moves the call
// with go, the clock with pass and the tone with endTone, and reads the result from the widgets,
// script->opens, call->asked and notices.
class CallHostTest : public ::testing::Test {
protected:
    CallHostTest() : scope(clock)
    {
        setAssetRoot(QStringLiteral(DOZ_SOURCE_DIR "/assets"));
        // The factory captures this, so the destructor has to clear it before the fixture is gone.
        // The engine belongs to whoever called the factory; the kept pointer is good only until
        // that owner disposes of it.
        setAudioEngineFactory([this](AudioDevices *) -> std::unique_ptr<AudioEngine> {
            auto made = std::make_unique<ScriptedEngine>(script);
            engine = made.get();
            return made;
        });
        // Installed before setUser, because signing in is what makes the state ask for a
        // controller. Ownership leaves with the returned pointer, so call is good only as long as
        // the state keeps its controller.
        state->calls().factories.callController = [this](CallControllerArgs args) {
            auto made = std::make_unique<ScriptedCall>(std::move(args));
            call = made.get();
            call->_peer = BotInfo::fromPerson(QJsonObject{{"id", 3000}, {"name", "Lan"}, {"kind", "person"}});
            return made;
        };
        Account me = account(kSelf);
        me.features.calls = true;
        state->setUser(me);
        EXPECT_TRUE(spinUntil([this] { return call != nullptr; }));
        await(MacBridge::shared().listen());
    }
    ~CallHostTest() override
    {
        // The host goes first, while the state, the routes and the engine script it works with
        // still stand. release then lets go of a stop that a test left held, and the spin gives
        // that work its turn before the factory is cleared.
        host.reset();
        script->release();
        spinOnce();
        setAudioEngineFactory({});
        setAssetRoot({});
    }

    // The host over the voice chat host over a page stack whose first page holds a text field in a
    // scroll area, as the app builds it.
    void mount(int width)
    {
        // The widgets are made with bare new and nested one in the other up to the host, the only
        // one the fixture owns; resetting host is the whole teardown.
        pages = new RouteNavigator;
        first = new QScrollArea;
        auto *content = new QWidget;
        content->setMinimumHeight(3000);
        field = new QLineEdit(content);
        field->setObjectName(QStringLiteral("field"));
        field->setGeometry(10, 10, 200, 30);
        first->setWidget(content);
        pages->push(new Route(first));
        routes.setNavigator(pages);
        voice = new VoiceChatHost(*state, nullptr, &routes);
        back = new DesktopBackNavigation(pages, {.host = voice});
        voice->setChild(back);
        host = std::make_unique<CallHost>(*state, voice, &routes);
        host->resize(width, 700);
        host->show();
        // Focus and keys need a window that is really up. A failed ASSERT leaves only mount, so
        // the test that called it still runs on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        FrameClock::pumpFrame();
    }
    void go(CallPhase phase, const QString &id = QStringLiteral("c1"))
    {
        // The id is set before the phase, so whoever is told of the phase already reads the new
        // id. The spin runs the queued work and the pumped frame brings the layout up to date
        // before the test looks.
        call->_callId = id;
        call->go(phase);
        spinOnce();
        FrameClock::pumpFrame();
    }
    void setWidth(int width)
    {
        host->resize(width, 700);
        FrameClock::pumpFrame();
    }
    void pass(qint64 ms)
    {
        clock.advance(ms);
        spinOnce();
    }
    bool shown(const QString &key) const
    {
        const QWidget *widget = host->findChild<QWidget *>(key);
        return widget && widget->isVisibleTo(host.get());
    }
    // The tones opened so far, by file ("soft_ring" …).
    QStringList tones() const
    {
        QStringList out;
        // Each opening adds an entry, so a looped tone appears once per play and the size of the
        // list counts the plays. The base name drops the folder and the extension.
        for (const PlaySource &source : script->opens)
            out << QFileInfo(source.url).completeBaseName();
        return out;
    }
    // The tone that plays reaches its end.
    void endTone()
    {
        ASSERT_TRUE(engine);
        engine->end();
        spinOnce();
    }
    void escape()
    {
        // The key goes to the focused widget and climbs from there as a real press would; with
        // nothing focused it starts at the app's text field, so mount must have run.
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : field;
        QTest::keyClick(target, Qt::Key_Escape);
        spinOnce();
    }

    // The order of the members matters, as they are destroyed from the last to the first: the host
    // before the state, the state before scope, and scope before the clock it was given.
    ManualClock clock;
    ScopedClock scope;
    RecordingHost notices;
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    ScriptedEngine *engine = nullptr;
    StateParts parts;
    std::unique_ptr<AppState> &state = parts.state;
    ScriptedCall *call = nullptr;
    VoiceChatRoutes routes;
    RouteNavigator *pages = nullptr;
    QScrollArea *first = nullptr;
    QLineEdit *field = nullptr;
    VoiceChatHost *voice = nullptr;
    DesktopBackNavigation *back = nullptr;
    std::unique_ptr<CallHost> host;
};

// -------------------------------------------------------------------------------------- layout

TEST_F(CallHostTest, ShowScreenRestoresAMinimisedCallAndRingingOrEndedCallsDoNotMinimise)
{
    mount(1200);
    go(CallPhase::outgoing);
    EXPECT_TRUE(shown("call-column"));
    escape();
    EXPECT_TRUE(host->minimized());
    EXPECT_TRUE(shown("call-bar"));
    EXPECT_FALSE(shown("call-column"));

    call->showScreen();
    spinOnce();
    EXPECT_FALSE(host->minimized());
    EXPECT_FALSE(shown("call-bar"));

    for (CallPhase phase : {CallPhase::incoming, CallPhase::ended}) {
        go(phase, phase == CallPhase::incoming ? "c2" : "c1");
        field->setFocus();
        escape();
        EXPECT_FALSE(host->minimized()) << int(phase);
        EXPECT_TRUE(shown("call-column")) << int(phase);
    }
}

TEST_F(CallHostTest, NarrowCoversAndBackMinimisesWideStandsBesideAndBackPopsTheAppKeepsItsState)
{
    mount(900);
    // A second page gives the back step something to pop: a depth that stays 2 shows that the call
    // took the step, while 1 would mean the page was left.
    auto *second = new Route(new QWidget);
    pages->push(second);
    go(CallPhase::active);
    EXPECT_TRUE(host->covering());
    EXPECT_TRUE(shown("call-cover"));
    EXPECT_FALSE(shown("call-column"));
    EXPECT_TRUE(pages->maybePop());
    EXPECT_EQ(pages->depth(), 2) << "back minimises instead of leaving the page";
    EXPECT_TRUE(host->minimized());
    FrameClock::pumpFrame();
    call->showScreen();
    spinOnce();
    FrameClock::pumpFrame();

    setWidth(1200);
    EXPECT_FALSE(host->covering());
    EXPECT_TRUE(shown("call-column"));
    EXPECT_EQ(host->findChild<QWidget *>("call-column")->width(), CallHost::kColumnWidth);
    EXPECT_TRUE(pages->maybePop());
    EXPECT_EQ(pages->depth(), 1) << "back as usual";
    EXPECT_FALSE(host->minimized());

    // What was typed and scrolled stays through cover, column and bar: the same widget throughout.
    QWidget *child = host->findChild<QWidget *>("call-app-child");
    QTest::keyClicks(field, QStringLiteral("chao Lan"));
    first->verticalScrollBar()->setValue(400);
    setWidth(900);
    EXPECT_TRUE(shown("call-cover"));
    setWidth(1200);
    field->setFocus();
    escape();
    EXPECT_TRUE(host->minimized());
    EXPECT_TRUE(shown("call-bar"));
    // Pointers are compared, not only contents: a child built anew for one of the layouts would
    // fail here even if it carried the same text.
    EXPECT_EQ(host->findChild<QWidget *>("call-app-child"), child);
    EXPECT_EQ(host->findChild<QLineEdit *>("field"), field);
    EXPECT_EQ(field->text(), QStringLiteral("chao Lan"));
    EXPECT_EQ(first->verticalScrollBar()->value(), 400);
}

TEST_F(CallHostTest, EscapeMinimisesOnlyAShownMinimisableCallWithNothingOnTop)
{
    mount(1200);
    go(CallPhase::active);
    field->setFocus();

    // A dialog on top takes Escape itself.
    QWidget dialog;
    // The dialog is only registered as a popup and never shown. It lives on the stack, so
    // removePopup has to come before it goes out of scope.
    pushPopup(&dialog);
    escape();
    removePopup(&dialog);
    EXPECT_FALSE(host->minimized());

    // An open menu: Escape only closes it.
    MenuGuard guard(first);
    auto *menu = guard.watch(new MenuController(first));
    menu->menu()->addAction(QStringLiteral("one"));
    guard.anchor(menu, field);
    guard.toggle(menu);
    ASSERT_TRUE(menu->isOpen());
    QTest::keyClick(QApplication::activePopupWidget() ? QApplication::activePopupWidget() : field, Qt::Key_Escape);
    // Both conditions are awaited, as a popup that is still closing could take the next Escape,
    // and the check after it would prove nothing.
    ASSERT_TRUE(spinUntil([&] { return !menu->isOpen() && !QApplication::activePopupWidget(); }));
    EXPECT_FALSE(host->minimized());

    field->setFocus();
    escape();
    EXPECT_TRUE(host->minimized());

    // Minimised, Escape is the app's again: it goes back.
    QSignalSpy backs(back, &DesktopBackNavigation::backRequested);
    escape();
    EXPECT_EQ(backs.count(), 1);
    EXPECT_TRUE(host->minimized());
}

// --------------------------------------------------------------------------------------- tones

TEST_F(CallHostTest, LoopsRingAndIncomingFromEachPlaysStartAndConnectedPlaysOnce)
{
    mount(1200);
    go(CallPhase::outgoing);
    EXPECT_EQ(tones(), QStringList{"soft_ring"});
    // Ending the play at 200 ms leaves 300 ms of tail. After the next 1,200 ms the clock stands at
    // 1,400, still inside the period, and the last 100 bring it to 1,500.
    pass(200);
    endTone(); // done with its tail at 500 ms
    pass(1200);
    EXPECT_EQ(tones().size(), 1);
    pass(100);
    EXPECT_EQ(tones(), (QStringList{"soft_ring", "soft_ring"})) << "1.5 s after the first play began";
    // A play longer than the period is followed as soon as it ends.
    pass(2000);
    // 2,000 ms into the second play the period is long over, yet no third play opens on top of the
    // one still sounding. It comes 300 ms after the end, once the tail has run out.
    EXPECT_EQ(tones().size(), 2);
    endTone();
    pass(300);
    EXPECT_EQ(tones().size(), 3);

    go(CallPhase::connecting);
    pass(5000);
    EXPECT_EQ(tones().size(), 3) << "connecting stops the loop";

    // The first active opens the connected tone; coming back from reconnecting opens nothing.
    // mid(3) skips the three ring plays, so a second connected tone would show as an extra entry.
    go(CallPhase::active);
    go(CallPhase::reconnecting);
    go(CallPhase::active);
    EXPECT_EQ(tones().mid(3), QStringList{"soft_connected"});

    // This build's call bridge never rings itself: the host rings at once, without waiting for it.
    ASSERT_TRUE(call->native());
    EXPECT_FALSE(call->native()->ringsNatively());
    go(CallPhase::incoming, "c2");
    EXPECT_EQ(tones().last(), QStringLiteral("soft_incoming"));
    endTone();
    // The period runs from the start of the play, so 1,999 ms after it nothing is due yet. heard
    // is read at that point, and the extra play can only come from the last millisecond.
    pass(1999);
    const int heard = tones().size();
    pass(1);
    EXPECT_EQ(tones().size(), heard + 1) << "every 2 s";
}

TEST_F(CallHostTest, EndedPlaysItsToneUnlessTakenElsewhereAndIdleReleasesThePlayer)
{
    mount(1200);
    go(CallPhase::active);
    go(CallPhase::ended);
    EXPECT_EQ(tones(), (QStringList{"soft_connected", "soft_ended"}));

    call->_takenOn = QStringLiteral("d2");
    go(CallPhase::active, "c2");
    go(CallPhase::ended, "c2");
    EXPECT_EQ(tones().size(), 3) << "taken on another own device: no ended tone";
    call->_takenOn.reset();

    go(CallPhase::active, "c3");
    go(CallPhase::ended, "c3");
    ASSERT_EQ(tones().last(), QStringLiteral("soft_ended"));
    // With stops held, the release that idle brings has to wait: the engine may not be disposed of
    // before the last cue's stop is done.
    script->holdStops = true;
    go(CallPhase::idle, "");
    EXPECT_EQ(script->disposed, 0) << "the last cue is still stopping";
    script->holdStops = false;
    script->release();
    ASSERT_TRUE(spinUntil([&] { return script->disposed == 1; }));
}

// ------------------------------------------------------------------------------------ end card

TEST_F(CallHostTest, TheEndCardClosesSoonAfterAnAnsweredCallLaterAfterOthersAndNotWhileAsking)
{
    mount(1200);
    struct Case {
        const char *name;
        bool answered;
        std::optional<CallEndReason> reason;
        bool rating;
        bool help;
        qint64 closesAfter; // 0: stays
    };
    // An answered call that was hung up closes after the quick time, while a failed or an
    // unanswered one gets the slow time. A pending rating or a microphone help keeps the card
    // open, whatever the reason.
    const std::vector<Case> cases{
        {"answered, hung up", true, CallEndReason::hangup, false, false, CallHost::kQuickCloseMs},
        {"answered, failed", true, CallEndReason::failed, false, false, CallHost::kSlowCloseMs},
        {"unanswered", false, CallEndReason::timeout, false, false, CallHost::kSlowCloseMs},
        {"rating pending", true, CallEndReason::hangup, true, false, 0},
        {"mic help", false, CallEndReason::failed, false, true, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString id = QStringLiteral("e%1").arg(++n);
        // Each case is a call of its own, and it passes through active so that ended is a real
        // change. The fields are set in between, so they are in place when the host learns of the
        // end.
        go(CallPhase::active, id);
        call->_answeredAt = c.answered ? std::optional(QDateTime::fromMSecsSinceEpoch(clock.nowMs())) : std::nullopt;
        call->_endReason = c.reason;
        call->_ratingPending = c.rating;
        call->_micHelp = c.help ? std::optional(MicHelp{}) : std::nullopt;
        call->asked.clear();
        go(CallPhase::ended, id);
        if (c.closesAfter) {
            // One millisecond short of the limit nothing may be asked, and the next one brings the
            // dismiss, so the limit is checked on both sides.
            pass(c.closesAfter - 1);
            EXPECT_TRUE(call->asked.isEmpty()) << c.name;
            pass(1);
            EXPECT_EQ(call->asked, QStringList{"dismiss"}) << c.name;
        } else {
            pass(CallHost::kSlowCloseMs * 3);
            EXPECT_TRUE(call->asked.isEmpty()) << c.name;
        }
    }
    // The rating done, the card closes.
    call->_micHelp.reset();
    call->_ratingPending = true;
    go(CallPhase::active, "e9");
    call->_answeredAt = QDateTime::fromMSecsSinceEpoch(clock.nowMs());
    call->_endReason = CallEndReason::hangup;
    go(CallPhase::ended, "e9");
    call->asked.clear();
    // The rating settles the question that kept the card open; what is left is an answered call
    // that was hung up, which gets the quick time.
    await(call->rate(4));
    pass(CallHost::kQuickCloseMs);
    EXPECT_EQ(call->asked, QStringList{"dismiss"});
}

// ------------------------------------------------------------------------------------- ringing

class CallRingTest : public CallHostTest {
protected:
    // The notice is posted after asynchronous steps, among them the fetch of the caller's picture,
    // so the loop spins until the number of host calls no longer grows.
    void ring(const QString &id = QStringLiteral("c1"))
    {
        go(CallPhase::incoming, id);
        spinUntilQuiet([this] { return int(notices.calls.size()); }, 20);
    }
    QStringList shownNotices() const
    {
        QStringList out;
        for (const auto &c : notices.callsOf("notify"))
            out << c.args.value("id").toString() + " " + c.args.value("title").toString() + " | "
                       + c.args.value("body").toString();
        return out;
    }
    void press(const QString &id, const QString &action)
    {
        // Sends what the platform side sends when a notice's button is pressed. The notice ids
        // carry the prefix call:, which is added here, so tests pass the bare call id.
        await(notices.host.invokeMethod("callAction", QVariantMap{{"id", "call:" + id}, {"action", action}}));
        spinOnce();
    }
};

TEST_F(CallRingTest, TheButtonsRaiseTheWindowThenAnswerOrDeclineTheRingingCallOnly)
{
    mount(1200);
    ring();
    EXPECT_EQ(shownNotices(), QStringList{"call:c1 Lan | Gọi thoại DOZ Chat"});
    press("c1", "decline");
    EXPECT_EQ(call->asked, QStringList{"decline"});

    // A binder of its own, to see the window raised before the answer.
    ScriptedCall lone;
    lone._peer = call->_peer;
    QStringList order;
    DesktopRinger ringer;
    CallRingBinder binder(&lone, &ringer,
                          {.inFront = [] { return true; }, .bringToFront = [&order] { order << "raise"; }});
    // Writes the latest request into order until the answer is there. The binder's raise goes into
    // the same list, so the list shows which of the two came first.
    QObject::connect(&lone, &CallController::changed, &lone, [&] {
        if (!lone.asked.isEmpty() && !order.contains("answer"))
            order << lone.asked.last();
    });
    lone._callId = QStringLiteral("c7");
    lone.go(CallPhase::incoming);
    spinUntilQuiet([this] { return int(notices.calls.size()); }, 20);
    press("c7", "answer");
    lone.notify();
    EXPECT_EQ(order, (QStringList{"raise", "answer"}));

    // The call went on: a late press does nothing, and its notice is taken away.
    lone.asked.clear();
    lone.go(CallPhase::connecting);
    spinOnce();
    press("c7", "answer");
    EXPECT_TRUE(lone.asked.isEmpty());
    EXPECT_TRUE(notices.labels().contains("forget call:c7"));
}

TEST_F(CallRingTest, AStopBeforeThePictureShowsNothingAndARefusedPostLeavesASilentNotice)
{
    mount(1200);
    auto *ringer = static_cast<DesktopRinger *>(host->ringer());
    auto gate = std::make_shared<Gate>();
    ringer->picture = [gate](BotInfo) -> QCoro::Task<std::optional<QString>> {
        co_await gate->wait();
        co_return std::nullopt;
    };
    go(CallPhase::incoming, "c1");
    // The end comes while the picture is still awaited. When the gate opens, the ring goes on from
    // its wait and has to find out that its call is over before it posts.
    go(CallPhase::ended, "c1");
    gate->open();
    spinUntilQuiet([this] { return int(notices.calls.size()); }, 20);
    EXPECT_TRUE(shownNotices().isEmpty());

    // Replaced only after the first coroutine has finished: a coroutine lambda reads its captures
    // from the closure, and the closure lives in picture.
    ringer->picture = [](BotInfo) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    // The host answers false to notify, so the first post is refused and a second, silent one
    // follows. Both are on record, the refused one first.
    notices.answers.insert("notify", false);
    ring("c2");
    const auto posts = notices.callsOf("notify");
    ASSERT_EQ(posts.size(), 2);
    EXPECT_EQ(posts[1].args.value("id").toString(), QStringLiteral("call:c2"));
    EXPECT_TRUE(posts[1].args.value("silent").toBool());
    EXPECT_FALSE(MacBridge::shared().holdsAction("call:c2")) << "the stand-in notice has no buttons";
}

TEST_F(CallRingTest, AMissedCallInTheBackgroundLeavesANoticeThatOpensTheCallsSection)
{
    mount(1200);
    struct Case {
        CallEndReason reason;
        bool answered;
        bool takenElsewhere;
        bool inFront;
        bool notice;
    };
    // The first two rows are the missed calls. The next three change one thing each, in front,
    // answered or taken elsewhere, and the rest change the reason; each of these alone is enough
    // for no notice.
    const std::vector<Case> cases{
        {CallEndReason::cancel, false, false, false, true},  {CallEndReason::timeout, false, false, false, true},
        {CallEndReason::cancel, false, false, true, false},  {CallEndReason::cancel, true, false, false, false},
        {CallEndReason::cancel, false, true, false, false},  {CallEndReason::decline, false, false, false, false},
        {CallEndReason::busy, false, false, false, false},   {CallEndReason::failed, false, false, false, false},
        {CallEndReason::hangup, false, false, false, false}, {CallEndReason::unreachable, false, false, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString id = QStringLiteral("m%1").arg(++n);
        state->origins()._lifecycleChanged(c.inFront ? LifecycleState::resumed : LifecycleState::paused);
        call->_answeredAt.reset();
        call->_takenOn.reset();
        call->_endReason.reset();
        ring(id);
        // The ringing notice is dropped from the record here, so what shownNotices finds
        // afterwards was posted by the end of the call.
        notices.calls.clear();
        call->_endReason = c.reason;
        if (c.answered)
            call->_answeredAt = QDateTime::fromMSecsSinceEpoch(clock.nowMs());
        if (c.takenElsewhere)
            call->_takenOn = QStringLiteral("d2");
        go(CallPhase::ended, id);
        spinUntilQuiet([this] { return int(notices.calls.size()); }, 20);
        const QStringList expected = c.notice
                                         ? QStringList{"call-missed:" + id + " Cuộc gọi nhỡ từ Lan | Mở mục Cuộc gọi"}
                                         : QStringList{};
        EXPECT_EQ(shownNotices(), expected) << n;
        go(CallPhase::idle, "");
    }

    // A click opens the calls section.
    state->home().setTab(HomeTab::bot);
    // This is the notice of the first case, with nine more calls since; its click still has to
    // work.
    await(notices.host.invokeMethod("notificationClick", QVariantMap{{"id", "call-missed:m1"}}));
    spinOnce();
    EXPECT_EQ(state->home().tab(), HomeTab::calls);
}

} // namespace
} // namespace doz::test::call_host_cases
