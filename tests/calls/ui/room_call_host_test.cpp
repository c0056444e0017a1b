// The room call host over the app, with the signed-in state's own room controller and the stand-in's
// room routes: the cover and the column at the width edge with one screen kept through them, Back and
// Escape, the end card's delay, the one-to-one call's leftovers, the switch question; the ring's
// subtitle, notification and tone (a recording ringer, the real cue player on libmpv's null output),
// and the ring card, all on the manual clock.

#include "calls/ui/room_call_fixture.h"

#include "appearance/doz_palette.h"
#include "appearance/ticker_mode.h"
#include "base/asset_paths.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/room_ring_binder.h"
#include "call_rooms/ui/room_call_host.h"
#include "call_rooms/ui/room_call_screen.h"
#include "call_rooms/ui/room_mini_bar.h"
#include "call_rooms/ui/room_ring_card.h"
#include "calls/call_controller.h"
#include "calls/native_calls.h"
#include "calls/ringing.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/room_records.h"
#include "support/idle_calls.h"
#include "support/test_helpers.h"
#include "voice/audio_engine.h"
#include "voice/mic_help.h"
#include "voice/null_audio.h"
#include "voice/ui/media_kit_audio.h"
#include "voice_chat/asset_cues.h"
#include "voice_chat/ui/voice_chat_host.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/frame_clock.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QJsonObject>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace doz::test::room_host_cases {
namespace {

const QString kRoomB = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kSessionB = QStringLiteral("gc_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
const QString kSessionC = QStringLiteral("gc_cccccccccccccccccccccccccccccccc");
constexpr qint64 kGroupB = -1'000'000'000'008; // group 8

// The one-to-one controller, idle, whose phase and microphone help the test writes.
class SettableCall final : public IdleCallController {
public:
    using CallController::_micHelp;
    using CallController::_phase;
};

// Records what the binder asks of the notification; presses come from the test.
class RecordingRinger final : public CallRinger {
public:
    // Runs to its end without suspending, so the entry is in the log by the time the call returns
    // and a test can read it right after making a binder.
    QCoro::Task<> ring(CallInfo call, std::optional<QString> body) override
    {
        // One line per ring, as in "ring <call id> <peer name> | <body>". A ring without a body
        // ends after the bar, so it cannot be told from one with an empty body.
        log << "ring " + call.callId + " " + call.peer.name() + " | " + body.value_or(QString());
        rung << call;
        co_return;
    }
    QCoro::Task<> stop(QString callId) override
    {
        log << "stop " + callId;
        co_return;
    }
    // Plays the user's press on the notification: true answers, false declines. It can be sent for
    // a session whose ring is already over, which is how the late presses are tested.
    void press(bool answer, const QString &callId) { emit action(answer, callId); }

    QStringList log;
    // The whole call as it was handed over, for the fields the log line leaves out: the peer's id,
    // its group flag and the expiry.
    QList<CallInfo> rung;
};

class RoomCallHostTest : public RoomCallScreenTest {
protected:
    RoomCallHostTest()
    {
        // The cues are read from the source tree's assets, so the root has to be set before a
        // binder plays its first tone. The destructor puts back the empty root.
        setAssetRoot(QStringLiteral(DOZ_SOURCE_DIR "/assets"));
        // Engines made through this factory report to this fixture through the captured `this`,
        // which is why the destructor clears the factory again.
        setAudioEngineFactory([this](AudioDevices *devices) -> std::unique_ptr<AudioEngine> {
            auto made = std::make_unique<MediaKitAudio>(devices);
            // Counts finished plays over the whole test and across binders. It is not reset when a
            // binder goes, so a later binder's first completion is the next number, not 1.
            QObject::connect(made.get(), &AudioEngine::completed, [this] { ++completions; });
            // The null output plays at once; the tone's length passes on the manual clock as it starts.
            QObject::connect(made.get(), &AudioEngine::playingChanged, [this](bool on) {
                // With `toneLength` zero the clock stays where it is and a play seems to take no
                // time of its own; only the 300 ms that `toneEnds` adds are then counted for it.
                if (on && toneLength)
                    clock.advance(toneLength);
            });
            return made;
        });
    }
    // The binder goes before the host, and both before the base class disposes the controller they
    // were given. The `settle` runs while the fixture's members still stand, so that work left by
    // the two ends here; the factory capturing `this` is cleared after it.
    ~RoomCallHostTest() override
    {
        binder.reset();
        host.reset();
        settle();
        setAudioEngineFactory({});
        setAssetRoot({});
    }

    // Signed in with calls and group calls, the one-to-one controller one the test writes.
    void signInAll()
    {
        // Order matters here. `signIn` makes the state; the factories are replaced next, with the
        // settable controller put over what `useIdleCalls` installs; then the account gets its
        // features, which is what makes the controllers. A factory set after `setUser` would come
        // too late for them.
        signIn();
        useIdleCalls(*state);
        state->calls().factories.callController = [this](CallControllerArgs) {
            auto made = std::make_unique<SettableCall>();
            // Kept as a plain pointer, since the state owns the controller. Tests write its phase
            // and microphone help through it.
            call = made.get();
            return made;
        };
        state->calls().factories.callDevices = [](AudioDevices *) {
            return std::make_unique<CallDevices>(nullptr, std::make_shared<NoMedia>());
        };
        // Works on a copy of the account and hands it back whole, so the state sees the two
        // features arrive as a change of the user.
        Account me = *state->user();
        me.features.calls = true;
        me.features.groupCalls = true;
        state->setUser(me);
        // Both controllers appear some time after the account change. `rooms` is read only once
        // they exist, and the tests use it without a further check.
        ASSERT_TRUE(spinUntil([&] { return state->calls().roomCalls() && call; }));
        rooms = state->calls().roomCalls();
        state->origins()._openHomeSocket();
        // Room keys travel over the live socket, so a join before it is up could not get its key.
        ASSERT_TRUE(spinUntil([&] { return state->api->roomKeys.hasRoomSocket(); }));
    }
    // The host over the voice chat host over a page stack, as the app builds it.
    void mount(int width)
    {
        signInAll();
        // The field is the bottom page: it gives Escape a widget to land on when nothing has the
        // focus, and leaves a depth of 1 that the back test counts from.
        pages = new RouteNavigator;
        field = new QLineEdit;
        field->setObjectName(QStringLiteral("field"));
        pages->push(new doz::Route(field));
        // The switch question needs this navigator to be shown over a page; the test of that
        // question sets it to null to get the answer without a window.
        routes.setNavigator(pages);
        // Built from the inside out: the pages sit in the back navigation, that in the voice chat
        // host, and that in the room call host. Back and Escape pass through these layers, so the
        // order is part of what is tested.
        voice = new VoiceChatHost(*state, nullptr, &routes);
        back = new DesktopBackNavigation(pages, {.host = voice});
        voice->setChild(back);
        host = std::make_unique<RoomCallHost>(*state, voice, &routes);
        // Set before a ring can arrive, so a binder the host makes reports to a recording ringer
        // and not to the platform's notifications.
        host->newRinger = [this] {
            auto made = std::make_unique<RecordingRinger>();
            ringer = made.get();
            return made;
        };
        host->resize(width, 760);
        host->show();
        // Clicks, focus and visibility are only meaningful once the window is exposed. The frame
        // pumped after it lets the first layout land before a test measures anything.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        FrameClock::pumpFrame();
    }
    void setWidth(int width)
    {
        host->resize(width, 760);
        pump();
    }
    // Queued work first, then a frame: what a frame lays out or paints depends on the state
    // changes that `settle` has just delivered.
    static void pump()
    {
        settle();
        FrameClock::pumpFrame();
    }
    bool hostShows(const QString &key) const
    {
        const QWidget *widget = host->findChild<QWidget *>(key);
        // Asks whether the widget would show with the host, which also makes a hidden parent in
        // between count as not shown. A widget that does not exist counts as not shown too.
        return widget && widget->isVisibleTo(host.get());
    }
    void escape()
    {
        // Keys go to the focused widget, as they would from a keyboard, so the result depends on
        // where the focus is. A test that wants the app's own handling focuses the field first.
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : field;
        QTest::keyClick(target, Qt::Key_Escape);
        pump();
    }
    void hostPress(const QString &key)
    {
        auto *button = host->findChild<QAbstractButton *>(key);
        ASSERT_TRUE(button) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        pump();
    }
    // A ring for a group's room; the room's state first when people are given.
    void ring(const QString &room, const QString &session, const QJsonObject &from = {{"id", 2}, {"name", "Bình"}})
    {
        // The 600 are seconds, far more than the 10'000 ms steps the tests take on the clock. The
        // ring therefore ends when a test ends it, not by running out.
        rooms->onFrame(QJsonObject{{"type", "room_ring"},
                                   {"room_id", room},
                                   {"session", session},
                                   {"title", "Nhóm dự án"},
                                   {"from", from},
                                   {"expires_in", 600}});
        pump();
    }
    void roomOf(const QString &room, const QString &session, qint64 group, qint64 people)
    {
        // Tells the controller how many people are in a session of a room. A second call for the
        // same room replaces the count, which is how the tests move it from 0 to 1 to 3.
        rooms->onFrame(QJsonObject{{"type", "room_state"},
                                   {"room_id", room},
                                   {"session", session},
                                   {"group_id", group},
                                   {"people", people},
                                   {"title", "Nhóm dự án"}});
        pump();
    }
    void stopRing(const QString &session)
    {
        rooms->onFrame(QJsonObject{{"type", "room_ring_stop"}, {"session", session}});
        pump();
    }
    std::unique_ptr<RoomRingBinder> bindRing(std::function<void()> front = [] {})
    {
        // The binder rings from its constructor, so `ring` has to be called first. It keeps
        // pointers to `lone` and `rooms`; both outlive it, `lone` because it is declared before
        // `binder` and so destroyed after it.
        return std::make_unique<RoomRingBinder>([] { return std::make_shared<AssetCues>(); }, true, &lone, rooms,
                                                std::move(front));
    }
    // The next tone's end reached on the null output, then its tail on the manual clock.
    void toneEnds(int n)
    {
        // `n` is the total of completions since the test began, not the number for this binder.
        // The wait is in real time, up to 20 s; only then is the 300 ms tail passed on the clock,
        // which lets the next play start.
        ASSERT_TRUE(spinUntil([&] { return completions >= n; }, 20'000)) << n;
        settle();
        clock.advance(300);
        settle();
    }

    PlayerOutput output{Output::fast};
    int completions = 0;
    qint64 toneLength = 0;
    SettableCall *call = nullptr;
    VoiceChatRoutes routes;
    RouteNavigator *pages = nullptr;
    QLineEdit *field = nullptr;
    VoiceChatHost *voice = nullptr;
    DesktopBackNavigation *back = nullptr;
    std::unique_ptr<RoomCallHost> host;
    RecordingRinger *ringer = nullptr;
    RecordingRinger lone;
    std::unique_ptr<RoomRingBinder> binder;
};

// -------------------------------------------------------------------------------------- layout

TEST_F(RoomCallHostTest, AColumnFromAThousandPixelsACoverBelowAndOneScreenThroughBothAndTheBar)
{
    // Exactly 1000 is the narrowest width with a column. The later step to 999 and back crosses
    // the edge by a single pixel, so an off-by-one in the comparison fails here.
    mount(1000);
    join();
    EXPECT_FALSE(host->covering());
    EXPECT_TRUE(hostShows("room-column"));
    EXPECT_EQ(host->findChild<QWidget *>("room-column")->width(), RoomCallHost::kColumnWidth);
    QWidget *child = host->findChild<QWidget *>("room-app-child");
    // Tickers run in the app while it can be seen. Under the cover they have to stop, and they
    // start again once the column or the bar leaves the app in view.
    EXPECT_TRUE(TickerMode::tickersOn(child));
    RoomCallScreen *seen = host->screen();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(host->findChild<QWidget *>("room-column")->isAncestorOf(seen));

    // The key sheet open, the window narrows by one pixel: the same screen covers the app.
    hostPress("room-lock");
    QWidget *sheet = host->findChild<QWidget *>("room-key-sheet");
    ASSERT_TRUE(sheet);
    setWidth(999);
    EXPECT_TRUE(host->covering());
    EXPECT_FALSE(hostShows("room-column"));
    EXPECT_TRUE(seen->isVisible());
    // The screen's own top left corner lies on the host's, so together with the width of 999 it
    // fills the window and is not merely a wider column.
    EXPECT_EQ(seen->mapTo(host.get(), QPoint()), QPoint());
    EXPECT_FALSE(TickerMode::tickersOn(child));
    EXPECT_EQ(host->screen(), seen);
    // The same pointer, not just a sheet with the same name: a screen rebuilt at the edge would
    // lose the open sheet and whatever the user was doing in it.
    EXPECT_EQ(host->findChild<QWidget *>("room-key-sheet"), sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(seen->width(), 999);
    setWidth(1000);
    EXPECT_EQ(host->screen(), seen);
    EXPECT_EQ(host->findChild<QWidget *>("room-key-sheet"), sheet);
    EXPECT_TRUE(TickerMode::tickersOn(child));
    // The sheet is the top popup here, and popups of the room screen are `DialogRoute` objects, so
    // the cast holds. It has to close before the minimise, or the sheet would take part in the
    // next steps.
    static_cast<DialogRoute *>(topPopup())->dismiss();
    pump();

    // Minimised: the bar on top, the app whole below it; a tap on it opens the screen again.
    rooms->minimize();
    pump();
    auto *bar = host->findChild<RoomMiniBar *>("room-mini-bar");
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->isVisibleTo(host.get()));
    EXPECT_EQ(bar->geometry(), QRect(0, 0, 1000, RoomMiniBar::kHeight));
    EXPECT_FALSE(hostShows("room-column"));
    EXPECT_TRUE(TickerMode::tickersOn(child));
    hostPress("room-bar-open");
    EXPECT_FALSE(rooms->minimized());
    EXPECT_TRUE(hostShows("room-column"));
    // The app's own widget is still the first one after column, cover and bar. Rebuilding it would
    // throw away the pages and the typed text of the app.
    EXPECT_EQ(host->findChild<QWidget *>("room-app-child"), child);
}

// -------------------------------------------------------------------------------- back and keys

TEST_F(RoomCallHostTest, EscapeClosesTheMemberMenuFirstThenMinimisesAndLeavesDialogsAndTheColumnAlone)
{
    mount(900);
    join();
    roster({member(kAn, 1, "An", true), member(kBinh, 2, "Bình")});
    pump();
    ASSERT_TRUE(host->covering());
    // The user is the keeper and Bình is someone else, so a tap on Bình's tile opens a menu with
    // something in it.
    QTest::mouseClick(host->findChild<QAbstractButton *>("room-person-" + kBinh), Qt::LeftButton);
    pump();
    ASSERT_TRUE(topPopup());
    escape();
    EXPECT_FALSE(topPopup()) << "the menu closes";
    EXPECT_FALSE(rooms->minimized());
    // The second Escape finds no popup left and reaches the cover. Had the first one both closed
    // the menu and minimised, the check before this line would have failed.
    escape();
    EXPECT_TRUE(rooms->minimized());
    rooms->showScreen();
    pump();

    // A dialog of the app over the cover takes Escape itself.
    QWidget dialog;
    // Registering the widget is enough for it to count as the top popup; it is never shown. It
    // lives on the stack, so it is taken off again before its scope ends.
    pushPopup(&dialog);
    escape();
    removePopup(&dialog);
    EXPECT_FALSE(rooms->minimized());

    // Beside the app, Escape is the app's: it goes back.
    setWidth(1200);
    QSignalSpy backs(back, &DesktopBackNavigation::backRequested);
    // At 1200 the room is only a column. With the focus in the app's field, Escape travels through
    // the back navigation, and the spy counts the one request it makes.
    field->setFocus();
    escape();
    EXPECT_FALSE(rooms->minimized());
    EXPECT_EQ(backs.count(), 1);

    // Back on the top page while the room covers the app minimises it and keeps the page.
    setWidth(900);
    pages->push(new doz::Route(new QWidget));
    pump();
    // `maybePop` returns true both when a page goes and when the room takes the back for itself.
    // The depth tells them apart: it stays 2 on the first call, which only minimises, and falls to
    // 1 on the second.
    EXPECT_TRUE(pages->maybePop());
    EXPECT_EQ(pages->depth(), 2);
    EXPECT_TRUE(rooms->minimized());
    pump();
    EXPECT_TRUE(pages->maybePop());
    EXPECT_EQ(pages->depth(), 1) << "minimised, back is the app's again";
}

// ------------------------------------------------------------------------------------ end card

TEST_F(RoomCallHostTest, TheEndCardGoesAfterLeavingOrTheRoomsEndSoonAfterOtherEndsLaterAndALostRoomKeepsIt)
{
    mount(1200);
    struct Case {
        const char *name;
        std::function<void()> end;
        RoomPhase phase;
        qint64 goneAfter; // 0: stays
    };
    // Returns the action without running it. `client->room` is read when the action runs, so the
    // signal goes to the room of the join just made and not to the one from an earlier case.
    const auto disconnect = [this](const char *reason) {
        return [this, reason] { emit client->room->disconnected(QString::fromLatin1(reason)); };
    };
    // The delay depends on the reason and not only on the phase: a deleted room and a removed
    // participant both end in `ended`, yet one card goes after the quick delay and the other after
    // the slow one.
    const std::vector<Case> cases{
        {"left", [this] { await(rooms->leave()); }, RoomPhase::ended, RoomCallHost::kQuickDismissMs},
        {"ended", disconnect("roomDeleted"), RoomPhase::ended, RoomCallHost::kQuickDismissMs},
        {"removed", disconnect("participantRemoved"), RoomPhase::ended, RoomCallHost::kSlowDismissMs},
        {"lost", disconnect("signalClosed"), RoomPhase::lost, 0},
    };
    int sessions = 0;
    // Each join after an end is the server's next session of the room.
    const auto nextSession = [&] { stand.session = QStringLiteral("gc_%1").arg(++sessions, 32, 10, QLatin1Char('0')); };
    for (const Case &c : cases) {
        nextSession();
        join();
        c.end();
        ASSERT_TRUE(spinUntil([&] { return rooms->phase() == c.phase; })) << c.name;
        pump();
        EXPECT_TRUE(host->screen() && host->screen()->isVisible()) << c.name << ": the end card shows";
        if (c.goneAfter) {
            // Stops one millisecond short, where the card still has to be there, and then takes
            // the last one. Together the two steps pin the delay exactly instead of only bounding
            // it.
            clock.advance(c.goneAfter - 1);
            settle();
            EXPECT_EQ(rooms->phase(), c.phase) << c.name;
            clock.advance(1);
            settle();
            EXPECT_EQ(rooms->phase(), RoomPhase::idle) << c.name;
        } else {
            // Three slow delays pass and the lost room is still there, so the user keeps the
            // chance to rejoin. The test dismisses it by hand, because the next case has to start
            // from idle.
            clock.advance(RoomCallHost::kSlowDismissMs * 3);
            settle();
            EXPECT_EQ(rooms->phase(), c.phase) << c.name;
            rooms->dismiss();
        }
        pump();
        EXPECT_FALSE(host->screen()) << c.name;
    }

    // A join in the middle of the delay takes it away: the next end has its own.
    nextSession();
    join();
    emit client->room->disconnected(QStringLiteral("participantRemoved"));
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::ended; }));
    pump();
    // Part of the slow delay has run when the user joins again. The leave that follows must get a
    // full quick delay of its own, checked again one millisecond before and at its end.
    clock.advance(3000);
    settle();
    nextSession();
    join();
    await(rooms->leave());
    pump();
    clock.advance(RoomCallHost::kQuickDismissMs - 1);
    settle();
    EXPECT_EQ(rooms->phase(), RoomPhase::ended) << "the first delay was cancelled by the join";
    clock.advance(1);
    settle();
    EXPECT_EQ(rooms->phase(), RoomPhase::idle);
}

// --------------------------------------------------------------------------- the one-to-one call

TEST_F(RoomCallHostTest, ALiveRoomDismissesTheCallsEndCardAndClearsAnIdleCallsMicrophoneHelp)
{
    mount(1200);
    // Written straight into the controller: no call ran, it only looks as if one had just ended.
    // The join then makes the room live, and the host is what moves the call back to idle.
    call->_phase = CallPhase::ended;
    join();
    EXPECT_EQ(call->phase(), CallPhase::idle) << "dismissed as the room became live";

    // Setting the field tells nobody. The host looks at the call again when the room changes, so
    // the roster frame below is what triggers the clearing.
    call->_micHelp = MicHelp{.text = QStringLiteral("Cho phép micro")};
    const int shows = call->showCount();
    QSignalSpy changes(call, &CallController::changed);
    roster({member(kAn, 1, "An", true), member(kBinh, 2, "Bình")});
    pump();
    EXPECT_FALSE(call->micHelp());
    // The count goes up by exactly one, so the help is cleared once for this change and not again
    // on each later notice from the room.
    EXPECT_EQ(call->showCount(), shows + 1) << "the call host is told to draw again";
    EXPECT_GE(changes.count(), 1);

    // Other phases of the call are left alone.
    call->_phase = CallPhase::active;
    call->_micHelp = MicHelp{.text = QStringLiteral("Cho phép micro")};
    roster({member(kAn, 1, "An", true)});
    pump();
    EXPECT_TRUE(call->micHelp());
    call->_phase = CallPhase::idle;
    call->_micHelp.reset();
}

// Asks the question three times and closes the dialog a different way each time, then asks with no
// page to show it on. A plain false is expected whenever the answer is not yes, so the controller
// has one kind of refusal to handle.
TEST_F(RoomCallHostTest, TheSwitchQuestionAnswersOnlyChuyenYesAndNoWithoutAWindow)
{
    mount(1200);
    ASSERT_TRUE(rooms->confirmSwitch);
    struct Case {
        const char *name;
        std::function<void(QWidget *dialog)> close;
        bool answer;
    };
    const std::vector<Case> cases{
        {"Huỷ",
         [](QWidget *d) { QTest::mouseClick(d->findChild<QAbstractButton *>("confirm-cancel"), Qt::LeftButton); },
         false},
        {"Chuyển", [](QWidget *d) { QTest::mouseClick(d->findChild<QAbstractButton *>("confirm-ok"), Qt::LeftButton); },
         true},
        {"dismissed", [](QWidget *d) { QMetaObject::invokeMethod(d, "dismiss"); }, false},
    };
    for (const Case &c : cases) {
        // The task is kept and not awaited yet: it begins to run at the call and stops at the open
        // dialog. Awaiting it here would wait for an answer that only the click below can give.
        auto asking = rooms->confirmSwitch();
        pump();
        QWidget *dialog = topPopup();
        ASSERT_TRUE(dialog) << c.name;
        const QStringList texts = words(dialog);
        EXPECT_TRUE(texts.contains("Chuyển sang cuộc này? Cuộc hiện tại sẽ kết thúc.")) << c.name;
        EXPECT_EQ(dialog->findChild<QAbstractButton *>("confirm-cancel")->text(), "Huỷ");
        EXPECT_EQ(dialog->findChild<QAbstractButton *>("confirm-ok")->text(), "Chuyển");
        c.close(dialog);
        EXPECT_EQ(await(std::move(asking)), std::optional<bool>(c.answer)) << c.name;
        pump();
    }

    // No page to show it over: no, and the running call goes on without the room.
    routes.setNavigator(nullptr);
    EXPECT_EQ(await(rooms->confirmSwitch()), std::optional<bool>(false));
    // With a one-to-one call active, joining a room means asking first. The question answers no by
    // itself, so no join reaches the server, the room is not busy and the call stays as it was.
    call->_phase = CallPhase::active;
    await(rooms->startOrJoin(kGroup));
    EXPECT_EQ(call->phase(), CallPhase::active);
    EXPECT_FALSE(rooms->busy());
    EXPECT_TRUE(stand.joins.isEmpty());
    call->_phase = CallPhase::idle;

    // A host that goes takes its question with it.
    host.reset();
    // The function is empty afterwards, so the controller, which outlives the host, cannot call
    // into a host that is gone.
    EXPECT_FALSE(rooms->confirmSwitch);
}

// -------------------------------------------------------------------------------------- rings

TEST_F(RoomCallHostTest, TheSubtitleNamesTheCallerAndHowManyAreInTheRingsOwnSession)
{
    // No host is mounted: the subtitle is worked out from the controller and the parsed ring
    // alone.
    signInAll();
    roomOf(kRoomB, kSessionB, 8, 0);
    struct Case {
        const char *name;
        QString room;
        QString session;
        std::optional<qint64> people; // none: the room's state as it stands
        QJsonObject from;
        QString subtitle;
    };
    const QJsonObject binh{{"id", 2}, {"name", "Bình"}};
    // The cases build on each other through room B's state. A count is named only when the ring's
    // session is the one the state speaks of: three people in session B add nothing to a ring of
    // session C. Zero people add nothing either.
    const std::vector<Case> cases{
        {"unknown room", kRoom, stand.session, std::nullopt, binh, "Bình đang gọi nhóm"},
        {"no one in", kRoomB, kSessionB, 0, binh, "Bình đang gọi nhóm"},
        {"another session", kRoomB, kSessionC, 3, binh, "Bình đang gọi nhóm"},
        {"one in", kRoomB, kSessionB, 1, binh, "Bình đang gọi nhóm · 1 người đã vào"},
        {"three in", kRoomB, kSessionB, 3, binh, "Bình đang gọi nhóm · 3 người đã vào"},
        {"deleted caller", kRoomB, kSessionB, 0, QJsonObject{{"id", 2}, {"deleted", true}},
         "Tài khoản đã xoá đang gọi nhóm"},
    };
    for (const Case &c : cases) {
        // Zero and no value differ here: zero sends a state with nobody in, no value sends none
        // and leaves the controller as it is.
        if (c.people)
            roomOf(kRoomB, kSessionB, 8, *c.people);
        const std::optional<RoomRing> made = RoomRing::tryParse(QJsonObject{{"room_id", c.room},
                                                                            {"session", c.session},
                                                                            {"title", "Nhóm dự án"},
                                                                            {"from", c.from},
                                                                            {"expires_in", 45}},
                                                                clock.now());
        ASSERT_TRUE(made) << c.name;
        EXPECT_EQ(roomRingSubtitle(rooms, *made), c.subtitle) << c.name;
    }
    // The last case left the count at 0, so it is set to 3 again before the separator is tried.
    // The line break given takes the place of the " · " between caller and count.
    roomOf(kRoomB, kSessionB, 8, 3);
    const std::optional<RoomRing> made = RoomRing::tryParse(
        QJsonObject{{"room_id", kRoomB}, {"session", kSessionB}, {"from", binh}, {"expires_in", 45}}, clock.now());
    EXPECT_EQ(roomRingSubtitle(rooms, *made, QStringLiteral("\n")), "Bình đang gọi nhóm\n3 người đã vào");
}

// Counts completions in two runs over one standing ring. Without a tone length a play measures 300
// ms and must not repeat; with it a play reaches the shortest length that may repeat, and the
// count must stop at the limit.
TEST_F(RoomCallHostTest, TheNotificationNamesTheGroupAndAShortToneRingsOnceANormalOneAtMost23Times)
{
    signInAll();
    roomOf(kRoomB, kSessionB, 8, 2);
    ring(kRoomB, kSessionB);
    binder = bindRing();
    EXPECT_EQ(lone.log, QStringList{"ring " + kSessionB + " Nhóm dự án | Bình đang gọi nhóm · 2 người đã vào"});
    ASSERT_EQ(lone.rung.size(), 1);
    // The notification carries the group and not the caller as its peer; the caller is named in
    // the body only.
    EXPECT_EQ(lone.rung[0].peer.id, 0);
    EXPECT_TRUE(lone.rung[0].peer.isGroup);
    EXPECT_EQ(lone.rung[0].expiresAt, rooms->ring()->expiresAt);

    // The first play and its tail take 0.3 s: shorter than a second, the tone ends there.
    toneEnds(1);
    clock.advance(10'000);
    // The condition can never hold, so this just gives the real player 50 ms. A second play
    // wrongly started by the clock step would have time to finish and be counted.
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(completions, 1);
    binder.reset();
    EXPECT_EQ(lone.log.last(), "stop " + kSessionB);

    // Plays of a second or more follow each other, 23 at most.
    toneLength = RoomRingBinder::kShortestPlayMs - 300;
    binder = bindRing();
    // Starts at 2 because the short tone's completion is already counted. With 23 plays the loop
    // ends at a total of 24, and the waits after it show that no 25th comes.
    for (int n = 2; n <= 1 + RoomRingBinder::kTonePlays; ++n)
        toneEnds(n);
    spinUntil([] { return false; }, 100);
    clock.advance(10'000);
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(completions, 1 + RoomRingBinder::kTonePlays);
}

TEST_F(RoomCallHostTest, AnswerRaisesTheWindowThenAcceptsOnceALateAnswerIsIgnoredAndDisposalStopsTheTone)
{
    signInAll();
    roomOf(kRoom, stand.session, 7, 1);
    ring(kRoom, stand.session);
    QStringList order;
    // Writes down the phase at the moment the window is raised. Finding `idle` there proves that
    // the window came to the front before the join had begun.
    binder = bindRing([&] { order << QStringLiteral("front %1").arg(int(rooms->phase())); });
    lone.press(true, stand.session);
    // The second press arrives while the first is still being handled. One entry in `order` and
    // one join at the server show that it changed nothing.
    lone.press(true, stand.session);
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }));
    EXPECT_EQ(order, QStringList{QStringLiteral("front %1").arg(int(RoomPhase::idle))});
    EXPECT_EQ(stand.joins.size(), 1);
    await(rooms->leave());
    // Leaving only ends the room; dismissing brings it back to idle, so that the same session can
    // ring again below.
    rooms->dismiss();
    binder.reset();

    // The ring ended elsewhere: a press on its notification does nothing.
    ring(kRoom, stand.session);
    binder = bindRing([&] { order << QStringLiteral("late"); });
    // The binder is kept alive while its ring ends, so the presses that follow do reach it.
    // Neither adds "late" to the order nor sends a join.
    stopRing(stand.session);
    lone.press(true, stand.session);
    lone.press(false, stand.session);
    settle();
    EXPECT_EQ(order.size(), 1);
    EXPECT_EQ(stand.joins.size(), 1);
    EXPECT_EQ(lone.log.last(), "stop " + stand.session);
    binder.reset();

    // Gone in the middle of a tone: the tone stops and the notification goes.
    lone.log.clear();
    ring(kRoom, stand.session);
    binder = bindRing();
    const int heard = completions;
    binder->dispose();
    EXPECT_EQ(lone.log.last(), "stop " + stand.session);
    clock.advance(10'000);
    spinUntil([] { return false; }, 100);
    // One more completion is allowed, for a play that was just finishing when the binder was
    // disposed. Two would mean that the tone went on.
    EXPECT_LE(completions, heard + 1);
    EXPECT_TRUE(rooms->ring()) << "disposal leaves the ring to the controller";
    // After disposal a decline has no effect: the ring is still the controller's, and the card or
    // a new binder can act on it.
    lone.press(false, stand.session);
    settle();
    EXPECT_TRUE(rooms->ring());
}

TEST_F(RoomCallHostTest, TheHostMakesABinderPerRingAndTheCardDeclinesOrJoins)
{
    mount(1200);
    ring(kRoomB, kSessionB);
    RoomRingBinder *first = host->ringBinder();
    ASSERT_TRUE(first);
    ASSERT_TRUE(ringer);
    auto *card = host->findChild<RoomRingCard *>("room-ring-card");
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(card->title(), "Nhóm dự án");
    // The card's geometry takes in a border for its shadow on all four sides. Taken off, it leaves
    // the edge the user sees, which is what the margins and the width are measured on.
    const QRect edge = card->geometry().adjusted(RoomRingCard::kShadow, RoomRingCard::kShadow, -RoomRingCard::kShadow,
                                                 -RoomRingCard::kShadow);
    EXPECT_EQ(edge.top(), RoomCallHost::kRingCardMargin);
    // `QRect::right()` is the last pixel inside the rectangle, one less than left plus width;
    // hence the extra 1 here and in the gap between the two buttons below.
    EXPECT_EQ(1200 - 1 - edge.right(), RoomCallHost::kRingCardMargin);
    EXPECT_EQ(edge.width(), RoomRingCard::kWidth);
    auto *decline = card->findChild<QAbstractButton *>("room-ring-decline");
    auto *join = card->findChild<QAbstractButton *>("room-ring-join");
    EXPECT_EQ(decline->text(), "Từ chối");
    EXPECT_EQ(join->text(), "Vào cuộc");
    EXPECT_EQ(decline->width(), join->width());
    EXPECT_EQ(join->x() - decline->geometry().right() - 1, 10);

    // Declining ends the ring at the controller, and everything hung on it goes along: the binder,
    // the card's visibility and the notification, whose stop the ringer has logged.
    hostPress("room-ring-decline");
    EXPECT_FALSE(rooms->ring());
    EXPECT_FALSE(host->ringBinder());
    EXPECT_FALSE(card->isVisible());
    EXPECT_TRUE(ringer->log.contains("stop " + kSessionB));

    // The next ring has a binder of its own; its card's join joins the room. The card outlives its
    // rings: this one comes after the language changed and is worded in the new one.
    setAppLanguage(QStringLiteral("en"));
    ring(kRoom, stand.session);
    EXPECT_EQ(decline->text(), "Decline");
    EXPECT_EQ(join->text(), "Join call");
    setAppLanguage(QStringLiteral("vi"));
    ASSERT_TRUE(host->ringBinder());
    EXPECT_EQ(host->ringBinder()->ringingSession(), stand.session);
    hostPress("room-ring-join");
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }));
    EXPECT_EQ(stand.joins.size(), 1);
    EXPECT_FALSE(host->ringBinder());
}

// ------------------------------------------------------------------------------------- pictures

TEST_F(RoomCallHostTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review");
    QDir().mkpath(folder);
    mount(1200);
    // Saves each state in the dark and the light palette and ends on the dark one, so the next
    // state starts from the same colours. The pictures are for a person to look at; nothing is
    // compared.
    const auto shot = [&](const QString &name) {
        pump();
        for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
            DozPalette::setCurrent(*palette);
            pump();
            host->grab().save(folder + "/room-host-" + name + (palette->isLight() ? "-light" : "-dark") + ".png");
        }
        DozPalette::setCurrent(DozPalette::dark());
    };
    roomOf(kRoom, stand.session, 7, 3);
    ring(kRoom, stand.session);
    shot("ring-card");
    // The ring is taken away before the join, or its card would lie over the column in the next
    // picture.
    stopRing(stand.session);
    join();
    people(4);
    shot("column");
    setWidth(900);
    shot("cover");
    rooms->minimize();
    shot("bar");
}

} // namespace
} // namespace doz::test::room_host_cases
