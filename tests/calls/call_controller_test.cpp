// The one-to-one call state machine on the manual clock, with the scripted engine and tickets and a
// host that records every frame sent: placing, ringing, answering and ending calls, ends that survive
// a dropped socket, crossed invites and the exit.

#include "calls/call_controller.h"
#include "calls/native_calls.h"
#include "engine/clock.h"
#include "support/print_qstring.h"
#include "support/scripted_calls.h"
#include "support/test_helpers.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// The manual clock counts in milliseconds.
constexpr qint64 kSec = 1000;
const QString kPeerCallId = QStringLiteral("00000000000000aa");

// Two independent call sides: a, account 1, places calls and b, account 2, receives them. They are
// not connected to each other, so a frame reaches a side when the test hands it over, and the
// server's part is played by hand. Tests that need a fresh state build further sides of their own
// on the same clock.
class CallControllerTest : public ::testing::Test {
protected:
    // A call placed from a, its invite sent.
    void place(bool socketUp = true)
    {
        a.calls->socketState(socketUp);
        await(a.calls->start(personInfo(2)));
    }
    // An invite rung on b (socket up).
    void ring(const QJsonValue &expiresIn = QJsonValue())
    {
        // The socket is marked up before the invite, so that the ringing notice can go out.
        b.calls->socketState(true);
        b.frame(inviteFrame(kPeerCallId, callerJson(1), expiresIn));
    }
    // b answered, the caller's offer came first.
    void answered()
    {
        // The order matters: with the offer already there, answer() can send its own answer at
        // once, and the server's call_answered then takes the call from connecting to active.
        ring();
        b.frame(
            {{"type", "call_sdp"}, {"device_id", "device-a"}, {"sdp", QJsonObject{{"type", "offer"}, {"sdp", "o"}}}});
        await(b.calls->answer());
        b.frame({{"type", "call_answered"}});
        ASSERT_EQ(b.calls->phase(), CallPhase::active);
    }

    ManualClock clock;
    // Declared before the two sides, which are given no clock of their own.
    ScopedClock scoped{clock};
    CallSide a{QStringLiteral("a"), 1};
    CallSide b{QStringLiteral("b"), 2};
};

// Each case ends a call before the other side rings. The expected frames are compared as a whole,
// so an end sent for a call that never rang would fail the test.
TEST_F(CallControllerTest, AnOutgoingCallThatCannotRingEndsWithoutAFrame)
{
    struct Case {
        const char *name;
        bool socketUp;
        bool micFails;
        bool ticketFails;
        qint64 waitMs;
        CallPhase phase;
        // An empty reason or code means that the controller must report none. That is the
        // microphone case, which goes back to idle and never counts as an ended call.
        std::optional<CallEndReason> reason;
        std::optional<QString> code;
        QStringList frames;
    };
    const QList<Case> cases{
        {"nobody answers",
         true,
         false,
         false,
         50 * kSec,
         CallPhase::ended,
         CallEndReason::timeout,
         {},
         {"call_invite"}},
        {"the socket stays down",
         false,
         false,
         false,
         10 * kSec,
         CallPhase::ended,
         CallEndReason::failed,
         QStringLiteral("offline"),
         {}},
        {"no microphone", true, true, false, 0, CallPhase::idle, {}, {}, {}},
        {"no TURN ticket", true, false, true, 0, CallPhase::ended, CallEndReason::failed, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CallSide side(QStringLiteral("a"), 1);
        side.engine.micFails = c.micFails;
        side.tickets.fails = c.ticketFails;
        side.calls->socketState(c.socketUp);
        await(side.calls->start(personInfo(2)));
        if (c.waitMs > 0) {
            // Checks the deadline to the millisecond: at 49999 ms the unanswered call is still
            // outgoing, at 50000 ms it has ended. The offline case does the same around 10 s.
            clock.advance(c.waitMs - 1);
            EXPECT_EQ(side.calls->phase(), CallPhase::outgoing);
            clock.advance(1);
        }
        EXPECT_EQ(side.calls->phase(), c.phase);
        EXPECT_EQ(side.calls->endReason(), c.reason);
        EXPECT_EQ(side.calls->endCode(), c.code);
        EXPECT_EQ(side.calls->micHelp().has_value(), c.micFails);
        EXPECT_EQ(side.types(), c.frames);
        // However the attempt ended, no microphone may stay open.
        EXPECT_EQ(side.engine.micsOpen, 0);
    }
}

TEST_F(CallControllerTest, TheInviteLeavesWhenTheSocketComesUpAndARoomKeepsTheLine)
{
    place(false);
    // Nine seconds is still inside the 10 s allowed for the socket to come up, so the call is
    // waiting and nothing has been sent.
    clock.advance(9 * kSec);
    EXPECT_TRUE(a.sent.isEmpty());
    a.calls->socketState(true);
    ASSERT_EQ(a.types(), QStringList{"call_invite"});
    const QJsonObject sent = a.sent.first();
    EXPECT_EQ(sent.value("peer_id").toInteger(), 2);
    EXPECT_EQ(sent.value("video"), QJsonValue(false));
    EXPECT_EQ(sent.value("device_id").toString(), "device-a");
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{16}$").match(sent.value("call_id").toString()).hasMatch());
    // Now 14 s after the start: the offline limit must have been lifted when the invite left, or
    // the call would have failed at 10 s.
    clock.advance(5 * kSec);
    EXPECT_EQ(a.calls->phase(), CallPhase::outgoing);

    // While a room holds the line, start() places no call: it stays idle, shows the room screen
    // once and sends nothing.
    b.host->roomBusy = true;
    await(b.calls->start(personInfo(1)));
    EXPECT_EQ(b.calls->phase(), CallPhase::idle);
    EXPECT_EQ(b.host->roomScreens, 1);
    EXPECT_TRUE(b.sent.isEmpty());
}

TEST_F(CallControllerTest, AnIncomingCallRingsUntilItsDeadline)
{
    struct Case {
        const char *name;
        QJsonValue expiresIn;
        qint64 ringsMs;
    };
    // An expiry that is missing or no number falls back to 50 s. A usable one is rounded to whole
    // seconds and given 5 s more: 19.6 becomes 20, and the ringing stops at 25 s.
    const QList<Case> cases{
        {"no expiry", QJsonValue(), 50 * kSec},
        {"an expiry that is no number", QJsonValue("20"), 50 * kSec},
        {"twenty seconds", 19.6, 25 * kSec},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CallSide side(QStringLiteral("b"), 2);
        side.calls->socketState(true);
        side.frame(inviteFrame(kPeerCallId, callerJson(1), c.expiresIn));
        ASSERT_EQ(side.calls->phase(), CallPhase::incoming);
        EXPECT_EQ(side.calls->peer()->id, 1);
        // One millisecond before the deadline it still rings, on the deadline it is over.
        clock.advance(c.ringsMs - 1);
        EXPECT_EQ(side.calls->phase(), CallPhase::incoming);
        clock.advance(1);
        EXPECT_EQ(side.calls->endReason(), CallEndReason::timeout);
        // Rung three times, then nothing: a timeout sends no end.
        EXPECT_EQ(side.types(), (QStringList{"call_ringing", "call_ringing", "call_ringing"}));
    }
}

TEST_F(CallControllerTest, InvitesThatMustNotRingAreRefusedOrIgnored)
{
    // While busy, a stranger's invite is refused as busy and the call stays as it was.
    ring();
    // Removes the ringing notice of the first call, so that the refusal is the single frame left
    // to compare.
    b.sent.clear();
    b.frame(inviteFrame(QStringLiteral("00000000000000bb"), callerJson(3)));
    EXPECT_EQ(b.types(), QStringList{"call_end:busy"});
    EXPECT_EQ(b.sent.first().value("call_id").toString(), "00000000000000bb");
    EXPECT_EQ(b.calls->callId(), kPeerCallId);
    EXPECT_EQ(b.calls->phase(), CallPhase::incoming);

    // Declined with the socket down: the end is owed; the repeated invite of that ended call does not
    // ring, and sends the owed end again once the socket is back.
    b.calls->socketState(false);
    await(b.calls->decline());
    EXPECT_EQ(b.calls->endReason(), CallEndReason::decline);
    b.sent.clear();
    // The reconnect delivers the owed end, which is cleared away so that the next check starts
    // from an empty list.
    b.calls->socketState(true);
    b.sent.clear();
    b.calls->socketState(false);
    b.frame(inviteFrame(QStringLiteral("00000000000000cc"), QJsonValue("not a person")));
    EXPECT_EQ(b.calls->phase(), CallPhase::ended); // "from" no map: ignored
    EXPECT_TRUE(b.sent.isEmpty());

    CallSide c(QStringLiteral("c"), 3);
    c.calls->socketState(true);
    c.frame(inviteFrame(kPeerCallId, callerJson(1)));
    c.calls->socketState(false);
    await(c.calls->decline());
    // Sends the owed end without a reconnect of its own. There is one call_ringing in the list,
    // from the first invite, so the repeated one did not ring.
    c.frame(inviteFrame(kPeerCallId, callerJson(1))); // the frame marks the socket up
    EXPECT_EQ(c.types(), (QStringList{"call_ringing", "call_end:decline"}));
    EXPECT_EQ(c.calls->phase(), CallPhase::ended);

    // Exiting, every invite is declined unseen.
    CallSide d(QStringLiteral("d"), 4);
    d.calls->socketState(true);
    // There is no call to end here, but from now on this side counts as exiting.
    await(d.calls->hangupBeforeExit());
    d.frame(inviteFrame(kPeerCallId, callerJson(1)));
    EXPECT_EQ(d.types(), QStringList{"call_end:decline"});
    EXPECT_EQ(d.calls->phase(), CallPhase::idle);
    // Only the last 16 ended ids are kept: the oldest of 17 rings again.
    CallSide e(QStringLiteral("e"), 5);
    e.calls->socketState(true);
    // Pads to 16 hex digits, the length of a call id: 10 becomes fifteen zeros and an "a".
    auto idOf = [](int i) { return QStringLiteral("%1").arg(i, 16, 16, QLatin1Char('0')); };
    for (int i = 0; i < 17; ++i) {
        e.frame(inviteFrame(idOf(i), callerJson(1)));
        await(e.calls->decline());
    }
    // Ids 0 to 16 were ended, so 1 to 16 are remembered and 0 has been pushed out. The remembered
    // id goes first, because a ringing call would make the side busy and hide the result.
    e.frame(inviteFrame(idOf(1), callerJson(1)));
    EXPECT_EQ(e.calls->phase(), CallPhase::ended);
    e.frame(inviteFrame(idOf(0), callerJson(1)));
    EXPECT_EQ(e.calls->phase(), CallPhase::incoming);
}

TEST_F(CallControllerTest, HangingUpBeforeTheAnswerSaysHangupOnTheWire)
{
    place();
    a.sent.clear();
    await(a.calls->hangup());
    EXPECT_EQ(a.types(), QStringList{"call_end:hangup"});
    // The wire and the local state differ on purpose: the other side is told of a hang-up, while
    // the caller's own screen gets cancel, since nobody had answered.
    EXPECT_EQ(a.calls->endReason(), CallEndReason::cancel);

    // The callee in connecting: decline is a hang-up.
    ring();
    // No offer has arrived, so the answer cannot complete and the call stays in connecting.
    // Answering also ends a running voice chat.
    await(b.calls->answer());
    ASSERT_EQ(b.calls->phase(), CallPhase::connecting);
    EXPECT_EQ(b.host->voiceChatsEnded, 1);
    b.sent.clear();
    await(b.calls->decline());
    EXPECT_EQ(b.types(), QStringList{"call_end:hangup"});
    EXPECT_EQ(b.calls->endReason(), CallEndReason::hangup);
}

TEST_F(CallControllerTest, AnAnswerThatCannotCompleteEndsFailedAndSaysSo)
{
    struct Case {
        const char *name;
        bool micFails;
        bool offer;
        qint64 waitMs;
    };
    // Two separate limits apply after answering: 10 s for the caller's offer to arrive, and 20 s
    // for the server to accept the answer once the offer is there. A missing microphone fails
    // within answer() itself.
    const QList<Case> cases{
        {"no microphone", true, true, 0},
        {"no offer within 10 s", false, false, 10 * kSec},
        {"no acceptance within 20 s", false, true, 20 * kSec},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CallSide side(QStringLiteral("b"), 2);
        side.engine.micFails = c.micFails;
        side.calls->socketState(true);
        side.frame(inviteFrame(kPeerCallId, callerJson(1)));
        if (c.offer)
            side.frame({{"type", "call_sdp"},
                        {"device_id", "device-a"},
                        {"sdp", QJsonObject{{"type", "offer"}, {"sdp", "o"}}}});
        await(side.calls->answer());
        if (c.waitMs > 0) {
            EXPECT_EQ(side.calls->phase(), CallPhase::connecting);
            clock.advance(c.waitMs);
        }
        EXPECT_EQ(side.calls->endReason(), CallEndReason::failed);
        EXPECT_EQ(side.calls->micHelp().has_value(), c.micFails);
        EXPECT_EQ(side.types().last(), "call_end:failed");
        // An answer goes out when there is both an offer to answer and a microphone; in the other
        // cases the failed end is sent without one.
        EXPECT_EQ(side.types().contains("call_answer"), c.offer && !c.micFails);
        EXPECT_EQ(side.engine.micsOpen, 0);
    }
}

TEST_F(CallControllerTest, AnotherDeviceTakingTheCallEndsItHere)
{
    ring();
    // The ringing stops with a plain hang-up as its reason, and the label of the other device is
    // kept so that it can be shown.
    b.frame({{"type", "call_taken"}, {"device_label", "Pixel"}});
    EXPECT_EQ(b.calls->endReason(), CallEndReason::hangup);
    EXPECT_EQ(b.calls->takenOn(), QStringLiteral("Pixel"));

    // Once answered here, a late "call_taken" changes nothing.
    CallSide c(QStringLiteral("c"), 3);
    c.calls->socketState(true);
    c.frame(inviteFrame(kPeerCallId, callerJson(1)));
    c.frame({{"type", "call_sdp"}, {"device_id", "device-a"}, {"sdp", QJsonObject{{"type", "offer"}, {"sdp", "o"}}}});
    await(c.calls->answer());
    c.frame({{"type", "call_answered"}});
    c.frame({{"type", "call_taken"}});
    EXPECT_EQ(c.calls->phase(), CallPhase::active);
    EXPECT_FALSE(c.calls->takenOn());
}

TEST_F(CallControllerTest, AMuteChosenBeforeTheAnswerIsToldOnceTheCallIsActive)
{
    place();
    // Works on the local state right away, but there is nobody to tell yet: the update is held
    // back through ringing.
    await(a.calls->setMuted(true));
    EXPECT_TRUE(a.calls->muted());
    a.frame({{"type", "call_ringing"}, {"device_id", "device-b"}});
    EXPECT_TRUE(a.of("call_update").isEmpty());
    a.frame({{"type", "call_answer"}, {"device_id", "device-b"}});
    ASSERT_EQ(a.calls->phase(), CallPhase::active);
    await(a.calls->setMuted(false));
    // The first update comes from becoming active and carries the earlier choice, the second from
    // the unmute after it.
    const QList<QJsonObject> updates = a.of("call_update");
    ASSERT_EQ(updates.size(), 2);
    EXPECT_EQ(updates[0].value("muted"), QJsonValue(true));
    EXPECT_EQ(updates[1].value("muted"), QJsonValue(false));
    EXPECT_EQ(updates[1].value("call_id").toString(), a.calls->callId());

    a.frame({{"type", "call_update"}, {"muted", "yes"}}); // no boolean: nothing
    EXPECT_FALSE(a.calls->remoteMuted());
    a.frame({{"type", "call_update"}, {"muted", true}});
    EXPECT_TRUE(a.calls->remoteMuted());
}

TEST_F(CallControllerTest, AnEndMadeWhileTheSocketIsDownReachesTheServerAfterReconnecting)
{
    answered();
    b.calls->socketState(false);
    await(b.calls->hangup());
    EXPECT_EQ(b.calls->endReason(), CallEndReason::hangup);
    b.sent.clear();
    b.calls->socketState(true);
    // The resume goes first, then the end that could not be delivered.
    EXPECT_EQ(b.types(), (QStringList{"call_resume", "call_end:hangup"}));
    EXPECT_EQ(b.sent.first().value("device_id").toString(), "device-b");
    EXPECT_EQ(b.sent.first().value("call_id").toString(), kPeerCallId);

    // Lost again to a drop: sent once more within a minute, then never.
    b.sent.clear();
    clock.advance(30 * kSec);
    b.calls->socketState(false);
    b.calls->socketState(true);
    EXPECT_EQ(b.types(), (QStringList{"call_resume", "call_end:hangup"}));
    b.sent.clear();
    // No time has passed since the last reconnect, so it is the number of repeats that stops the
    // end here, not its age.
    b.calls->socketState(false);
    b.calls->socketState(true);
    EXPECT_TRUE(b.sent.isEmpty());

    // Sent with the socket up, older than a minute at the reconnect: not again.
    CallSide c(QStringLiteral("c"), 3);
    c.calls->socketState(true);
    c.frame(inviteFrame(kPeerCallId, callerJson(1)));
    await(c.calls->answer());
    await(c.calls->hangup());
    // This end went out when it was made, so the reconnect could only repeat it. At 61 s it is
    // past the minute, and no resume is sent for it either.
    clock.advance(61 * kSec);
    c.sent.clear();
    c.calls->socketState(false);
    c.calls->socketState(true);
    EXPECT_TRUE(c.sent.isEmpty());
}

TEST_F(CallControllerTest, TheServersConfirmationStopsTheEndAndAFailedEndIsNotOwed)
{
    // Either frame settles the end: the call list naming the finished call, or a call_end carrying
    // its id.
    for (const char *confirmation : {"calls", "call_end"}) {
        SCOPED_TRACE(confirmation);
        CallSide side(QStringLiteral("b"), 2);
        side.calls->socketState(true);
        side.frame(inviteFrame(kPeerCallId, callerJson(1)));
        await(side.calls->answer());
        side.calls->socketState(false);
        await(side.calls->hangup());
        if (QLatin1String(confirmation) == QLatin1String("calls"))
            side.frame({{"type", "calls"}, {"call", QJsonObject{{"id", kPeerCallId}}}, {"missed", 0}});
        else
            side.frame({{"type", "call_end"}, {"call_id", kPeerCallId}, {"reason", "hangup"}});
        // Drops whatever went out up to the confirmation, so that only the next reconnect is
        // judged.
        side.sent.clear();
        side.calls->socketState(false);
        side.calls->socketState(true);
        EXPECT_TRUE(side.sent.isEmpty());
    }

    // The answer never confirmed, with the socket down: its "failed" end is dropped.
    ring();
    b.frame({{"type", "call_sdp"}, {"device_id", "device-a"}, {"sdp", QJsonObject{{"type", "offer"}, {"sdp", "o"}}}});
    await(b.calls->answer());
    b.calls->socketState(false);
    // Reaches the 20 s limit for the server's acceptance while offline. Unlike a hang-up made by
    // the user, this end is not kept for the reconnect.
    clock.advance(20 * kSec);
    EXPECT_EQ(b.calls->endReason(), CallEndReason::failed);
    b.sent.clear();
    b.calls->socketState(true);
    EXPECT_TRUE(b.sent.isEmpty());
}

TEST_F(CallControllerTest, AReconnectWhileRingingResumesAndRingsAgain)
{
    ring();
    b.calls->socketState(false);
    b.sent.clear();
    b.calls->socketState(true);
    ASSERT_FALSE(b.sent.isEmpty());
    EXPECT_EQ(b.sent.first().value("type").toString(), "call_resume");
    // Tells the server that this device is still ringing, not already in the call.
    EXPECT_EQ(b.sent.first().value("ringing"), QJsonValue(true));
    b.frame({{"type", "call_resumed"}});
    clock.advance(20 * kSec);
    // After the resume is confirmed the notice is again sent three times, and the answered resume
    // is not repeated.
    EXPECT_EQ(b.of("call_ringing").size(), 3);
    EXPECT_EQ(b.of("call_resume").size(), 1);
    EXPECT_EQ(b.calls->phase(), CallPhase::incoming);
    // No answer to three resumes, 2 s apart: the ringing call is gone, nothing more is said.
    CallSide c(QStringLiteral("c"), 3);
    c.calls->socketState(true);
    c.frame(inviteFrame(kPeerCallId, callerJson(1)));
    c.calls->socketState(false);
    c.calls->socketState(true);
    // Resumes go out at 0, 2 and 4 s. The third one still gets its 2 s to be answered, so the call
    // is given up at 6 s.
    clock.advance(4 * kSec);
    EXPECT_EQ(c.of("call_resume").size(), 3);
    EXPECT_EQ(c.calls->phase(), CallPhase::incoming);
    clock.advance(2 * kSec);
    EXPECT_EQ(c.calls->endReason(), CallEndReason::failed);
    EXPECT_TRUE(c.of("call_end").isEmpty());

    // Signing out declines it; later frames change nothing.
    b.sent.clear();
    // b was rung 26 s ago (20 + 4 + 2), well inside its 50 s, so there is still a ringing call to
    // decline.
    b.calls->dispose();
    EXPECT_EQ(b.types(), QStringList{"call_end:decline"});
    // After dispose() a new invite is neither rung nor refused as busy: call id and sent frames
    // stay as they were.
    b.frame(inviteFrame(QStringLiteral("00000000000000dd"), callerJson(3)));
    EXPECT_EQ(b.calls->callId(), kPeerCallId);
    EXPECT_EQ(b.types(), QStringList{"call_end:decline"});
}

TEST_F(CallControllerTest, AResumeWithTheAnswerTimeMakesACallerThatMissedTheAnswerActive)
{
    place();
    a.frame({{"type", "call_ringing"}, {"device_id", "device-b"}});
    // The callee's ringing notice is what makes the caller send its offer, so there is one
    // call_sdp by now.
    ASSERT_EQ(a.calls->phase(), CallPhase::ringingOut);
    ASSERT_EQ(a.of("call_sdp").size(), 1);
    a.calls->socketState(false);
    a.calls->socketState(true);
    EXPECT_EQ(a.sent.last().value("type").toString(), "call_resume");
    // The callee answered while the caller was offline, so no call_answer comes. The answer time
    // in the resume takes its place; it is in seconds with a fraction, and 1700000001.5 becomes
    // 1700000001500 ms.
    a.frame({{"type", "call_resumed"}, {"answered_at", 1'700'000'001.5}, {"peer_device_id", "device-b"}});
    EXPECT_EQ(a.calls->phase(), CallPhase::active);
    EXPECT_EQ(a.calls->answeredAt()->toMSecsSinceEpoch(), 1'700'000'001'500);
    a.sent.clear();
    // A minute of active call brings two signs of life and nothing else.
    clock.advance(60 * kSec);
    EXPECT_EQ(a.types(), (QStringList{"call_alive", "call_alive"}));
    EXPECT_EQ(a.sent.first().value("device_id").toString(), "device-a");
}

TEST_F(CallControllerTest, TheExitWaitsForTheServersConfirmationAtMostASecond)
{
    bool done = false;
    // The task is taken by value, so the coroutine keeps it alive. The closure is a named variable
    // because the coroutine reaches done through its capture.
    auto waitFor = [&done](QCoro::Task<> task) -> QCoro::Task<> {
        co_await task;
        done = true;
    };
    auto noCall = waitFor(a.calls->hangupBeforeExit());
    // The coroutine runs up to its first real wait as soon as it is called, so without a call it
    // has finished before any event is processed.
    EXPECT_TRUE(done);

    for (const bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "never confirmed");
        CallSide side(QStringLiteral("b"), 2);
        side.calls->socketState(true);
        side.frame(inviteFrame(kPeerCallId, callerJson(1)));
        done = false;
        auto exiting = waitFor(side.calls->hangupBeforeExit());
        spinOnce();
        EXPECT_EQ(side.types(), (QStringList{"call_ringing", "call_end:decline"}));
        // The decline has been sent, yet the exit still waits for the server to confirm it.
        EXPECT_FALSE(done);
        if (confirmed) {
            // The confirmation releases the exit without any movement of the clock; the other
            // branch needs the full 1000 ms, checked at 999 and one more.
            side.frame({{"type", "call_end"}, {"call_id", kPeerCallId}, {"reason", "decline"}});
        } else {
            clock.advance(999);
            spinOnce();
            EXPECT_FALSE(done);
            clock.advance(1);
        }
        spinOnce();
        EXPECT_TRUE(done);
    }
}

// Frames as the server passes them on: an invite reaches the callee with "from" and "expires_in".
void passOn(CallSide &from, CallSide &to, qint64 fromAccount)
{
    // Taking the list out first delivers each frame once, and leaves the sender an empty list for
    // what it sends next.
    const QList<QJsonObject> frames = std::exchange(from.sent, {});
    for (QJsonObject frame : frames) {
        // An outgoing invite names the account to call, an incoming one the account that calls, so
        // it is rebuilt with the same call id. Other frames pass unchanged.
        if (frame.value("type") == QLatin1String("call_invite"))
            frame = inviteFrame(frame.value("call_id").toString(), callerJson(fromAccount), 45);
        to.calls->onFrame(frame);
    }
    spinOnce();
}

TEST_F(CallControllerTest, CrossedInvitesRingOneCallOnOneSide)
{
    for (const bool aFirst : {true, false}) {
        SCOPED_TRACE(aFirst ? "a's invite lands first" : "b's invite lands first");
        CallSide x(QStringLiteral("a"), 1);
        CallSide y(QStringLiteral("b"), 2);
        x.calls->socketState(true);
        y.calls->socketState(true);
        // Both calls are placed before any frame is passed on, so neither side knows of the
        // other's invite yet. This is what makes them cross.
        await(x.calls->start(personInfo(2)));
        await(y.calls->start(personInfo(1)));
        const QString xId = x.calls->callId();
        const QString yId = y.calls->callId();
        if (aFirst)
            passOn(x, y, 1);
        else
            passOn(y, x, 2);
        // After the first delivery has fixed the order, the rounds carry the replies back and
        // forth until both sides settle. A round with nothing to pass on changes nothing.
        for (int i = 0; i < 4; ++i) {
            passOn(x, y, 1);
            passOn(y, x, 2);
        }
        const int ringing = int(x.calls->phase() == CallPhase::incoming) + int(y.calls->phase() == CallPhase::incoming);
        EXPECT_EQ(ringing, 1);
        // The greater call id gave way: both sides are on the smaller one.
        const QString kept = std::min(xId, yId);
        EXPECT_EQ(x.calls->callId(), kept);
        EXPECT_EQ(y.calls->callId(), kept);
        EXPECT_TRUE(x.calls->busy() && y.calls->busy());
    }
}

} // namespace
} // namespace doz::test
