// A call's media side on the manual clock with the scripted engine: a leg per ringing callee device
// and the answering one keeping the call, the relay-first path, restarts and reconnecting, quality,
// redundant audio, the report and the rating (through the stand-in), and the platform bridge's
// actions with a bridge the test plays.

#include "api/api.h"
#include "base/detach.h"
#include "calls/call_controller.h"
#include "calls/native_calls.h"
#include "engine/clock.h"
#include "support/print_qstring.h"
#include "support/scripted_calls.h"
#include "support/stand_in.h"
#include "support/stand_in_calls.h"
#include "support/test_helpers.h"

#include <QJsonObject>
#include <QPointer>
#include <QUrl>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// The manual clock counts in milliseconds, so every span given to tick() or clock.advance() is
// built from this.
constexpr qint64 kSecond = 1000;
const QString kCallId = QStringLiteral("00000000000000aa");

// Two types sit in one frame: the outer one is always call_sdp, while the type passed in, offer or
// answer, goes one level down beside the description.
QJsonObject sdpFrame(const QString &device, const char *type, const QString &sdp)
{
    return {{"type", "call_sdp"}, {"device_id", device}, {"sdp", QJsonObject{{"type", type}, {"sdp", sdp}}}};
}

// Gives an empty string when either level is missing, since a QJsonObject answers an absent key
// with an undefined value.
QString sdpOf(const QJsonObject &frame)
{
    return frame.value("sdp").toObject().value("sdp").toString();
}

// Null for an index past the peers made so far and also for a peer that has since been destroyed,
// so a test in which a leg may close has to check before it dereferences.
ScriptedPeer *peerOf(CallSide &side, int index = 0)
{
    return index < side.engine.peers.size() ? side.engine.peers[index].data() : nullptr;
}

// Two call sides on one clock, a the caller (user 1) and b the callee (user 2). Nothing travels
// between them by itself: a test takes a frame from what one side sent and hands it to the other,
// so a frame that is not carried over counts as lost. The members are public because the lambdas
// of a derived test reach them through a CallLegsTest &, which protected access would refuse.
class CallLegsTest : public ::testing::Test {
public:
    // a calls b; b's device rings and takes the offer.
    void ringBoth()
    {
        a->calls->socketState(true);
        await(a->calls->start(personInfo(2)));
        b->calls->socketState(true);
        b->frame(inviteFrame(a->calls->callId(), callerJson(1)));
        a->frame({{"type", "call_ringing"}, {"device_id", "device-b"}});
        // One ringing device, so one offer. A failing ASSERT leaves only this helper, not the test
        // that called it, which then goes on.
        ASSERT_EQ(a->of("call_sdp").size(), 1);
        b->frame(sdpFrame("device-a", "offer", sdpOf(a->of("call_sdp").last())));
    }
    // b answers: both active, with b's description at a->
    void talk(const QJsonValue &p2p = QJsonValue())
    {
        ringBoth();
        await(b->calls->answer());
        // b sent this description while it was still ringing; a gets it ahead of call_answer, so
        // the leg is already described when the call becomes active.
        a->frame(sdpFrame("device-b", "answer", sdpOf(b->of("call_sdp").last())));
        QJsonObject answer{{"type", "call_answer"}, {"device_id", "device-b"}};
        QJsonObject answered{{"type", "call_answered"}};
        if (!p2p.isUndefined()) {
            answer.insert("p2p", p2p);
            answered.insert("p2p", p2p);
        }
        // Each side needs its own frame to become active: call_answer for the caller,
        // call_answered for the callee.
        a->frame(answer);
        b->frame(answered);
        ASSERT_EQ(a->calls->phase(), CallPhase::active);
        ASSERT_EQ(b->calls->phase(), CallPhase::active);
    }
    // Every peer of both sides answers stats with this.
    void sampleAll(const QJsonObject &sample)
    {
        // The sample stays until it is replaced, so a packets_in that is left alone reads as a
        // flat count at each later tick, that is, as no packets arriving.
        for (CallSide *side : {a.get(), b.get()})
            for (ScriptedPeer *peer : side->engine.peers)
                if (peer)
                    peer->sample = sample;
    }
    // Advancing the clock fires what is due, and the turn of the event loop lets the work queued
    // by it finish. tick(0) moves no time and only lets pending work run.
    void tick(qint64 ms)
    {
        clock.advance(ms);
        spinOnce();
    }

    // Two sides that never called.
    void fresh()
    {
        // The clock is not set back, so the cases of a table start at different instants and may
        // rely on spans only.
        a = std::make_unique<CallSide>(QStringLiteral("a"), 1);
        b = std::make_unique<CallSide>(QStringLiteral("b"), 2);
    }

    // The order of these members matters: the clock is in place before the sides are built, and as
    // members are destroyed in reverse, the sides go before the clock they run on.
    ManualClock clock;
    ScopedClock scoped{clock};
    std::unique_ptr<CallSide> a = std::make_unique<CallSide>(QStringLiteral("a"), 1);
    std::unique_ptr<CallSide> b = std::make_unique<CallSide>(QStringLiteral("b"), 2);
};

TEST_F(CallLegsTest, EachRingingDeviceGetsAnOfferAndTheAnsweringOneKeepsTheCall)
{
    a->calls->socketState(true);
    await(a->calls->start(personInfo(2)));
    a->frame({{"type", "call_ringing"}, {"device_id", "device-b1"}});
    a->frame({{"type", "call_ringing"}, {"device_id", "device-b2"}});
    QList<QJsonObject> offers = a->of("call_sdp");
    ASSERT_EQ(offers.size(), 2);
    EXPECT_EQ(offers[0].value("device_id").toString(), "device-b1");
    EXPECT_EQ(offers[1].value("device_id").toString(), "device-b2");
    const QPointer<ScriptedPeer> first = peerOf(*a, 0);
    const QPointer<ScriptedPeer> second = peerOf(*a, 1);
    ASSERT_TRUE(first && second);
    // Both legs start on the relays only; leaving them is a later step that depends on the answer.
    for (const QJsonObject &config : a->engine.configs)
        EXPECT_EQ(config.value("iceTransportPolicy").toString(), "relay");

    // Ringing repeats: no new offer within 2 s of the last, a fresh one after.
    tick(2 * kSecond - 1);
    a->frame({{"type", "call_ringing"}, {"device_id", "device-b1"}});
    EXPECT_EQ(a->of("call_sdp").size(), 2);
    tick(1);
    a->frame({{"type", "call_ringing"}, {"device_id", "device-b1"}});
    offers = a->of("call_sdp");
    ASSERT_EQ(offers.size(), 3);
    EXPECT_EQ(offers[2].value("device_id").toString(), "device-b1");
    // The text differs, so this is a newly made description and not the old one sent again, and
    // the first peer made both: no third peer is created for a device that rings twice.
    EXPECT_NE(sdpOf(offers[2]), sdpOf(offers[0]));
    EXPECT_EQ(first->offers.size(), 2);

    // The second device answers: the first's leg closes and its frames go nowhere.
    a->frame(sdpFrame("device-b2", "answer", "answer of b2"));
    a->frame({{"type", "call_answer"}, {"device_id", "device-b2"}});
    ASSERT_EQ(a->calls->phase(), CallPhase::active);
    // The QPointer turns null when the peer is destroyed, so either state, gone or still there but
    // closed, meets the rule.
    EXPECT_TRUE(!first || first->closed); // closed and let go
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->closed);
    EXPECT_EQ(second->micsAttached, 1);
    // Frames of the losing device arrive late on purpose. Only those of device-b2 may reach a
    // peer, which is why its lists hold exactly one description and one candidate.
    a->frame(sdpFrame("device-b1", "answer", "answer of b1"));
    a->frame({{"type", "call_ice"}, {"device_id", "device-b1"}, {"candidate", QJsonObject{{"candidate", "c1"}}}});
    a->frame({{"type", "call_ice"}, {"device_id", "device-b2"}, {"candidate", QJsonObject{{"candidate", "c2"}}}});
    EXPECT_TRUE(!first || (first->accepted.isEmpty() && first->candidates.isEmpty()));
    EXPECT_EQ(second->accepted, QStringList{"answer of b2"});
    ASSERT_EQ(second->candidates.size(), 1);
    EXPECT_EQ(second->candidates[0].value("candidate").toString(), "c2");
    // The count stays at three: one offer for each device and the repeat for device-b1.
    a->frame({{"type", "call_ringing"}, {"device_id", "device-b1"}});
    EXPECT_EQ(a->of("call_sdp").size(), 3);
}

TEST_F(CallLegsTest, TheCalleeAnswersTheOfferWhileRingingButSaysSoOnlyOnceTheUserAccepted)
{
    ringBoth();
    // Answering the offer early lets the path be set up while the phone rings, but without a
    // microphone attached and without call_answer, so nothing of the user is heard before they
    // accept.
    EXPECT_EQ(b->types(), (QStringList{"call_ringing", "call_sdp"}));
    EXPECT_EQ(b->of("call_sdp")[0].value("sdp").toObject().value("type").toString(), "answer");
    ScriptedPeer *peer = peerOf(*b);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->micsAttached, 0);
    EXPECT_EQ(b->calls->phase(), CallPhase::incoming);
    await(b->calls->answer());
    EXPECT_EQ(peer->micsAttached, 1);
    EXPECT_EQ(b->types().last(), "call_answer");

    // Accepted before the offer: the answer completes with the offer's answer.
    CallSide c(QStringLiteral("c"), 3);
    c.calls->socketState(true);
    c.frame(inviteFrame(kCallId, callerJson(1)));
    await(c.calls->answer());
    // With no offer to answer yet, accepting leaves the call connecting and call_answer is held
    // back.
    EXPECT_EQ(c.calls->phase(), CallPhase::connecting);
    EXPECT_FALSE(c.types().contains("call_answer"));
    tick(9 * kSecond);
    c.frame(sdpFrame("device-a", "offer", "v=0\r\na=fingerprint:sha-256 AA\r\n"));
    const QStringList types = c.types();
    ASSERT_TRUE(types.contains("call_answer"));
    // The description has to leave before call_answer, the same order in which talk() feeds the
    // caller.
    EXPECT_LT(types.indexOf("call_sdp"), types.indexOf("call_answer"));
    EXPECT_EQ(peerOf(c)->micsAttached, 1);
    // 9 s and 5 s make 14 s since the user accepted. Still connecting at that point shows that the
    // offer of second 9 settled the wait, whose end would otherwise have come at second 10.
    tick(5 * kSecond); // the 10-s wait for the offer is over
    EXPECT_EQ(c.calls->phase(), CallPhase::connecting);
}

TEST_F(CallLegsTest, OnlyAnAllowedDirectPathLeavesTheRelaysByOneRestart)
{
    struct Case {
        const char *name;
        QJsonValue p2p;
        // One entry for each offer the caller's peer made, true where it was a restart: {false,
        // true} is the first offer and then one restart.
        QList<bool> callerOffers;
        QString policy;
    };
    const QList<Case> cases{
        {"p2p", true, {false, true}, "all"},
        {"no p2p", false, {false}, "relay"},
        {"p2p absent", QJsonValue(), {false}, "relay"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        talk(c.p2p);
        tick(10 * kSecond);
        EXPECT_EQ(peerOf(*a)->offers, c.callerOffers);
        EXPECT_EQ(peerOf(*a)->policy(), c.policy);
        EXPECT_EQ(peerOf(*b)->policy(), c.policy);
        EXPECT_EQ(a->of("call_sdp").size(), c.callerOffers.size());
        // The move to a direct path changes the policy of the peer in use. No second peer is made,
        // so the config it was created with still says relay.
        EXPECT_EQ(a->engine.configs.size(), 1);
        EXPECT_EQ(a->engine.configs[0].value("iceTransportPolicy").toString(), "relay");
    }
}

TEST_F(CallLegsTest, AFailedPathOnTheCalleeRestartsFromTheCallerAndBothWaitForPackets)
{
    talk();
    // 100 packets, sampled once before the path fails, become the level that both sides must get
    // past later.
    sampleAll({{"packets_in", 100}, {"bytes_in", 4000}});
    tick(kSecond);
    ScriptedPeer *callerPeer = peerOf(*a);
    ScriptedPeer *calleePeer = peerOf(*b);
    // The callee makes no offer of its own. It asks with a call_update, and the restart offer
    // comes from the caller, so the two sides cannot both offer at once.
    emit calleePeer->iceState(QStringLiteral("failed"));
    spinOnce();
    EXPECT_EQ(b->calls->phase(), CallPhase::reconnecting);
    ASSERT_FALSE(b->of("call_update").isEmpty());
    EXPECT_EQ(b->of("call_update").last().value("restart"), QJsonValue(true));

    a->frame({{"type", "call_update"}, {"restart", true}});
    EXPECT_EQ(a->calls->phase(), CallPhase::reconnecting);
    EXPECT_EQ(callerPeer->offers, (QList<bool>{false, true}));
    const QList<QJsonObject> offers = a->of("call_sdp");
    ASSERT_EQ(offers.size(), 2);
    b->frame(sdpFrame("device-a", "offer", sdpOf(offers[1])));
    // Two answers from the same peer, one for the first offer and one for the restart.
    EXPECT_EQ(calleePeer->answered.size(), 2);
    a->frame(sdpFrame("device-b", "answer", sdpOf(b->of("call_sdp").last())));
    EXPECT_EQ(callerPeer->accepted.size(), 2);

    // The packets stay at the level at entry: still reconnecting; past it: back.
    tick(3 * kSecond);
    EXPECT_EQ(a->calls->phase(), CallPhase::reconnecting);
    EXPECT_EQ(b->calls->phase(), CallPhase::reconnecting);
    sampleAll({{"packets_in", 101}, {"bytes_in", 4100}});
    tick(kSecond);
    EXPECT_EQ(a->calls->phase(), CallPhase::active);
    EXPECT_EQ(b->calls->phase(), CallPhase::active);
    EXPECT_EQ(a->calls->endReason(), std::nullopt);
}

TEST_F(CallLegsTest, ABrokenPathRestartsUnlessTheOtherSideIsMuted)
{
    struct Case {
        const char *name;
        // Runs on the caller's peer after a sample of 100 packets, and drives the clock itself,
        // since each case breaks at another moment.
        std::function<void(CallLegsTest &, ScriptedPeer &)> breakIt;
        bool restarts;
    };
    const QList<Case> cases{
        {"disconnected for a second",
         [](CallLegsTest &t, ScriptedPeer &peer) {
             emit peer.iceState(QStringLiteral("disconnected"));
             // 999 ms of disconnection leave the call active; the one millisecond after it
             // completes the second and starts the restart.
             t.tick(kSecond - 1);
             EXPECT_EQ(t.a->calls->phase(), CallPhase::active);
             t.tick(1);
         },
         true},
        {"disconnected, connected again within the second",
         [](CallLegsTest &t, ScriptedPeer &peer) {
             emit peer.iceState(QStringLiteral("disconnected"));
             t.tick(kSecond / 2);
             // Connected at 500 ms cancels the pending restart; the two seconds that follow would
             // have shown it if it had survived.
             emit peer.iceState(QStringLiteral("connected"));
             t.tick(2 * kSecond);
         },
         false},
        {"no packets for 1.5 s",
         [](CallLegsTest &t, ScriptedPeer &peer) {
             // 150 against the earlier 100 counts as growth and marks the last packet. The clock
             // moves in whole seconds here, so the 1.5 s limit is passed unseen at 1 s flat and
             // noticed at 2 s.
             peer.sample = {{"packets_in", 150}};
             t.tick(kSecond); // grew: the last packet is now
             t.tick(kSecond);
             EXPECT_EQ(t.a->calls->phase(), CallPhase::active);
             t.tick(kSecond); // 2 s flat
         },
         true},
        {"no packets from a muted side",
         [](CallLegsTest &t, ScriptedPeer &peer) {
             peer.sample = {{"packets_in", 150}};
             t.tick(kSecond);
             // A muted side may send nothing, so five flat seconds, well over the limit, must not
             // count as a broken path.
             t.a->frame({{"type", "call_update"}, {"muted", true}});
             t.tick(5 * kSecond);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        talk();
        sampleAll({{"packets_in", 100}});
        tick(kSecond);
        const int wakes = a->host->wakes;
        c.breakIt(*this, *peerOf(*a));
        EXPECT_EQ(a->calls->phase(), c.restarts ? CallPhase::reconnecting : CallPhase::active);
        // Two offers are the first one and the restart, one is the first alone.
        EXPECT_EQ(peerOf(*a)->offers.size(), c.restarts ? 2 : 1);
        // The recovered case raises the count too, though it restarts nothing; only the muted one
        // leaves it as it was. The std::string makes this a comparison of text, where two const
        // char pointers would compare addresses.
        EXPECT_EQ(a->host->wakes > wakes, c.name != std::string("no packets from a muted side"));
    }
}

TEST_F(CallLegsTest, TwentySecondsOfReconnectingEndTheCall)
{
    for (const bool socketUp : {true, false}) {
        SCOPED_TRACE(socketUp ? "socket up" : "socket down");
        fresh();
        talk();
        a->calls->networkChanged();
        ASSERT_EQ(a->calls->phase(), CallPhase::reconnecting);
        if (!socketUp)
            a->calls->socketState(false);
        // Clears the frames of the set-up and of the restart, so that what types() lists below was
        // sent from here on.
        a->sent.clear();
        tick(20 * kSecond - 1);
        EXPECT_EQ(a->calls->phase(), CallPhase::reconnecting);
        tick(1);
        if (socketUp) {
            EXPECT_EQ(a->calls->endReason(), CallEndReason::failed);
            // Exactly one frame: the other side is told once, and no further restart was sent in
            // the twenty seconds.
            EXPECT_EQ(a->types(), QStringList{"call_end:failed"});
            continue;
        }
        // Without the socket it waits for it, 20 s more, and ends saying nothing.
        EXPECT_EQ(a->calls->phase(), CallPhase::reconnecting);
        // The second wait is as long as the first, so without a socket the call ends 40 s after
        // the network changed.
        tick(20 * kSecond - 1);
        EXPECT_EQ(a->calls->phase(), CallPhase::reconnecting);
        tick(1);
        EXPECT_EQ(a->calls->endReason(), CallEndReason::failed);
        EXPECT_FALSE(a->types().contains("call_end:failed")) << a->types().join(' ').toStdString();
    }
}

TEST_F(CallLegsTest, BackOnTheSocketABrokenPathRestartsAndAnUnansweredOfferGoesAgain)
{
    const QJsonObject resumed{{"type", "call_resumed"},
                              {"answered_at", 1'700'000'000.5},
                              {"peer_device_id", "device-b"}};
    talk();
    a->calls->networkChanged();
    ASSERT_EQ(a->calls->phase(), CallPhase::reconnecting);
    // A resume is a drop, a return and then the server's call_resumed; the restart is checked only
    // after all three.
    a->calls->socketState(false);
    a->calls->socketState(true);
    a->frame(resumed);
    tick(0);
    // The first offer, the restart made by networkChanged() and the one made on resuming, since
    // the path was still broken.
    EXPECT_EQ(peerOf(*a)->offers, (QList<bool>{false, true, true}));

    // The direct path's restart offer went out before a drop and was never answered.
    fresh();
    talk(true);
    ASSERT_EQ(peerOf(*a)->offers, (QList<bool>{false, true}));
    a->calls->socketState(false);
    a->calls->socketState(true);
    a->frame(resumed);
    tick(0);
    // The path is not broken here and the call stays active throughout. The third offer goes out
    // only because the second has had no answer, and it is a restart like the one it replaces.
    EXPECT_EQ(peerOf(*a)->offers, (QList<bool>{false, true, true}));
    EXPECT_EQ(a->calls->phase(), CallPhase::active);
    // Answered: a later resume sends nothing again.
    a->frame(sdpFrame("device-b", "answer", "v=0\r\na=fingerprint:sha-256 BB\r\n"));
    // The same drop and resume once more, now with the answer in: the count stays at three.
    a->calls->socketState(false);
    a->calls->socketState(true);
    a->frame(resumed);
    tick(0);
    EXPECT_EQ(peerOf(*a)->offers.size(), 3);
}

TEST_F(CallLegsTest, ACertificateThatIsNotTheDescribedOneEndsTheCallAndShowsNoEmoji)
{
    // Set before the ringing, which is when b's peer comes into being. talk() cannot be used in
    // this test, as it asserts that b becomes active.
    b->engine.untrustedCert = true;
    ringBoth();
    await(b->calls->answer());
    b->frame({{"type", "call_answered"}});
    spinOnce();
    EXPECT_EQ(b->calls->endReason(), CallEndReason::failed);
    EXPECT_EQ(b->types().last(), "call_end:failed");
    EXPECT_FALSE(b->calls->emoji());
}

TEST_F(CallLegsTest, TheQualityFollowsTheFullSamples)
{
    talk();
    struct Case {
        double rtt;
        double loss;
        int quality;
    };
    // The worse of the two numbers decides. 3 needs a round trip under 150 ms and loss under 2 %,
    // 2 needs under 300 ms and under 5 %, the rest is 1. So 10 ms with 5 % loss is 1, for all its
    // speed.
    const QList<Case> cases{{149, 1.9, 3}, {150, 1.9, 2}, {100, 2, 2}, {299, 4.9, 2}, {300, 0, 1}, {10, 5, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rtt << " ms, " << c.loss << " %");
        peerOf(*a)->sample = {{"rtt_ms", c.rtt}, {"loss_pct", c.loss}, {"jitter_ms", 3}, {"relay", 1}};
        // Two seconds are enough to take in a full sample. One is all it takes to move the
        // quality; earlier samples do not soften it.
        tick(2 * kSecond);
        EXPECT_EQ(a->calls->quality(), c.quality);
        EXPECT_EQ(a->calls->lastStats(), (CallLastStats{3, c.loss, true, c.rtt}));
    }
}

TEST_F(CallLegsTest, LossAskedForRedundantAudioAfterFiveSecondsAndAFailureIsFinal)
{
    struct Case {
        const char *name;
        bool holdFirst; // the first lossy sample's answer comes a second late
        QList<double> losses;
        bool asked;
    };
    // Full samples come at seconds 2, 4 and 6 of a call, so three lossy ones span 4 s, short of
    // the five. In the second case 3 % breaks the run, and the three samples after it again span
    // only 4 s.
    const QList<Case> cases{
        {"6 % for 4 s", false, {6, 6, 6}, false},
        {"a middling sample resets the run", false, {6, 6, 3, 6, 6, 6}, false},
        {"6 % for 5 s", true, {6, 6, 6, 6}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        talk();
        ScriptedPeer *peer = peerOf(*b);
        tick(kSecond); // the light sample before the first full one
        for (int i = 0; i < c.losses.size(); ++i) {
            peer->sample = {{"loss_pct", c.losses[i]}};
            if (i == 0 && c.holdFirst) {
                peer->statsGate = std::make_shared<ChainGate>();
                tick(kSecond);
                tick(kSecond);
                // Open first, then reset: the waiting answer is released while the gate is still
                // at hand, and the later samples find no gate to wait at.
                peer->statsGate->open();
                peer->statsGate.reset();
                spinOnce();
                tick(kSecond);
                continue;
            }
            tick(2 * kSecond);
        }
        bool asked = false;
        for (const QJsonObject &update : b->of("call_update"))
            asked = asked || update.value("red") == QJsonValue(true);
        EXPECT_EQ(asked, c.asked);
        // The switch is tried once at most, even though the loss goes on.
        EXPECT_EQ(peer->redAsked, c.asked ? QList<bool>{true} : QList<bool>{});
    }

    // (The last case asked.) The callee's switch failed: thirty good seconds say so to the caller,
    // with no new try.
    ScriptedPeer *peer = peerOf(*b);
    peer->sample = {{"loss_pct", 0}};
    // The 32 s cover the thirty good seconds and up to two more until the first good full sample
    // is taken.
    tick(32 * kSecond);
    EXPECT_EQ(b->of("call_update").last().value("red"), QJsonValue(false));
    EXPECT_EQ(peer->redAsked, QList<bool>{true});

    // The caller asked: its switch fails, the renegotiation goes no further and is never tried again.
    a->frame({{"type", "call_update"}, {"red", true}});
    tick(0);
    EXPECT_EQ(peerOf(*a)->redAsked, QList<bool>{true});
    // Still only the offer of the start: after the failed switch no new description is sent.
    EXPECT_EQ(a->of("call_sdp").size(), 1);
    // Taking the request back and making it again must not clear the failure, or each change of
    // the other side would cause a new try.
    a->frame({{"type", "call_update"}, {"red", false}});
    a->frame({{"type", "call_update"}, {"red", true}});
    tick(0);
    EXPECT_EQ(peerOf(*a)->redAsked, QList<bool>{true});
    EXPECT_EQ(a->of("call_sdp").size(), 1);
}

// The report and the rating, through the stand-in.
class CallReportTest : public ::testing::Test {
protected:
    void SetUp() override { side.host->api = &api; }
    // a places a call to b's device, which answers at once; it lasts ms.
    void call(qint64 ms, const QJsonObject &sample = {})
    {
        // There is no second side here: the answer's text is made up, and the sample is set before
        // the answer so that the first one taken already reads it.
        side.calls->socketState(true);
        await(side.calls->start(personInfo(2)));
        side.frame({{"type", "call_ringing"}, {"device_id", "device-b"}});
        side.frame(sdpFrame("device-b", "answer", "v=0\r\na=fingerprint:sha-256 BB\r\n"));
        ASSERT_TRUE(side.engine.peers.last());
        side.engine.peers.last()->sample = sample;
        side.frame({{"type", "call_answer"}, {"device_id", "device-b"}});
        ASSERT_EQ(side.calls->phase(), CallPhase::active);
        clock.advance(ms);
        // Lets answers to the last samples arrive before hangup() closes the call, so that they
        // count in the report.
        spinOnce();
        await(side.calls->hangup());
    }
    // Waits until the stand-in has n reports.
    bool reports(int n)
    {
        return spinUntil([&] { return relay.reports.size() >= n; }) && relay.reports.size() == n;
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInCalls relay{server};
    Api api{QUrl(server.origin())};
    int draw = 0;
    // Declared last and so destroyed first, before the api its host points to and the server
    // behind it. The draw is read when it is made, so a test sets it before the call ends.
    CallSide side{QStringLiteral("a"), 1, {.random = [this](int bound) {
                      EXPECT_EQ(bound, 10);
                      return draw;
                  }}};
};

TEST_F(CallReportTest, AReportCarriesTheAveragesAndOnlyCallsWithAFullSampleSendOne)
{
    // One second holds no full sample, and without one there is nothing to report.
    call(kSecond, {{"rtt_ms", 80}});
    spinOnce();
    EXPECT_TRUE(side.host->reports.isEmpty());

    call(4 * kSecond, {{"rtt_ms", 80}, {"loss_pct", 1}, {"jitter_ms", 4}, {"tx_level", 0.12345}, {"rx_level", 1.7}});
    ASSERT_TRUE(reports(1));
    const StandInCalls::Report &sent = relay.reports[0];
    EXPECT_EQ(sent.callId, side.calls->callId());
    EXPECT_FALSE(sent.body.contains("rating"));
    // Levels are rounded to three decimals and held to at most 1: 0.12345 becomes 0.123 and 1.7
    // becomes 1. The sample names no relay, which is reported as false.
    EXPECT_EQ(sent.body.value("quality").toObject(), (QJsonObject{{"rtt_ms", 80},
                                                                  {"loss_pct", 1},
                                                                  {"jitter_ms", 4},
                                                                  {"relay", false},
                                                                  {"codec", "opus"},
                                                                  {"tx_level", 0.123},
                                                                  {"rx_level", 1}}));
}

TEST_F(CallReportTest, OneLongCallInTenAsksForARating)
{
    struct Case {
        const char *name;
        qint64 ms;
        int draw;
        bool asks;
    };
    // Both conditions must hold: a draw of 0 out of ten, and a call longer than a limit that lies
    // between 59 s and 61 s.
    const QList<Case> cases{
        {"61 s, the draw is 0", 61 * kSecond, 0, true},
        {"61 s, the draw is 3", 61 * kSecond, 3, false},
        {"59 s, the draw is 0", 59 * kSecond, 0, false},
    };
    int sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        draw = c.draw;
        call(c.ms, {{"rtt_ms", 80}});
        EXPECT_EQ(side.calls->ratingPending(), c.asks);
        if (c.asks) {
            await(side.calls->rate(4));
            EXPECT_FALSE(side.calls->ratingPending());
        }
        // One more report for each case: the rating travels in the call's single report and does
        // not cause a second. The -1 below stands for a body without a rating.
        ASSERT_TRUE(reports(++sent));
        EXPECT_EQ(relay.reports.last().body.value("rating").toInt(-1), c.asks ? 4 : -1);
    }

    // Unanswered for 120 s, the prompt closes and the report goes out unrated.
    draw = 0;
    call(61 * kSecond, {{"rtt_ms", 80}});
    ASSERT_TRUE(side.calls->ratingPending());
    // At 119,999 ms the prompt is still open; one millisecond later it closes.
    clock.advance(120 * kSecond - 1);
    spinOnce();
    EXPECT_TRUE(side.calls->ratingPending());
    clock.advance(1);
    ASSERT_TRUE(reports(++sent));
    EXPECT_FALSE(side.calls->ratingPending());
    EXPECT_FALSE(relay.reports.last().body.contains("rating"));

    // No full sample, but rated: the rating alone; skipped: nothing.
    for (const std::optional<int> rating : {std::optional<int>(5), std::optional<int>()}) {
        side.calls->socketState(true);
        await(side.calls->start(personInfo(2)));
        side.frame({{"type", "call_ringing"}, {"device_id", "device-b"}});
        side.frame({{"type", "call_answer"}, {"device_id", "device-b"}});
        ASSERT_TRUE(side.engine.peers.last());
        // Held in a local because the peer may be gone after hangup(). While the gate is shut no
        // stats are answered, so 61 s pass without a full sample, and opening it after the call is
        // too late to add one.
        const auto statsGate = std::make_shared<ChainGate>();
        side.engine.peers.last()->statsGate = statsGate;
        clock.advance(61 * kSecond);
        await(side.calls->hangup());
        statsGate->open();
        ASSERT_TRUE(side.calls->ratingPending());
        await(side.calls->rate(rating));
        if (rating) {
            ASSERT_TRUE(reports(++sent));
            EXPECT_EQ(relay.reports.last().body, (QJsonObject{{"rating", 5}}));
        } else {
            spinOnce();
            EXPECT_EQ(relay.reports.size(), sent);
        }
    }
}

TEST_F(CallReportTest, RefusedLevelsAreLeftOutAndAnUnknownCallIsTriedOnceMore)
{
    relay.refuseLevels = true;
    call(2 * kSecond, {{"rtt_ms", 80}, {"tx_level", 0.5}});
    // The refused report and its second try both count. The second goes out without moving the
    // clock and lacks the levels.
    ASSERT_TRUE(reports(2));
    EXPECT_EQ(relay.reports[0].status, 400);
    EXPECT_TRUE(relay.reports[0].body.value("quality").toObject().contains("tx_level"));
    EXPECT_EQ(relay.reports[1].status, 200);
    EXPECT_FALSE(relay.reports[1].body.value("quality").toObject().contains("tx_level"));

    relay.refuseLevels = false;
    // More than the two tries expected, so the second is not accepted either and a third would
    // show in the count.
    relay.unknownCalls = 5;
    call(2 * kSecond, {{"rtt_ms", 80}});
    ASSERT_TRUE(reports(3));
    // The second try comes exactly 3 s after the first, with the same body. The 10 s at the end
    // leave time for a third that must not come.
    clock.advance(3 * kSecond - 1);
    spinOnce();
    EXPECT_EQ(relay.reports.size(), 3);
    clock.advance(1);
    ASSERT_TRUE(reports(4));
    EXPECT_EQ(relay.reports[3].body, relay.reports[2].body);
    clock.advance(10 * kSecond);
    spinOnce();
    EXPECT_EQ(relay.reports.size(), 4);
}

// The bridge's actions, with a bridge the test plays.
class CallBridgeTest : public ::testing::Test {
protected:
    CallBridgeTest()
    {
        auto playing = std::make_unique<ScriptedNativeCalls>();
        // The side takes ownership in the move below, so the raw pointer is kept first; it is good
        // for as long as the side lives.
        native = playing.get();
        // Set before the side exists, so the token is there to be registered once the socket is
        // up.
        native->token = NativeVoipToken{"t1", "prod"};
        side = std::make_unique<CallSide>(QStringLiteral("b"), 2, CallSideOptions{.native = std::move(playing)});
        side->calls->socketState(true);
        spinOnce();
    }
    void ring(const QString &id = kCallId) { side->frame(inviteFrame(id, callerJson(1))); }

    ManualClock clock;
    ScopedClock scoped{clock};
    ScriptedNativeCalls *native = nullptr;
    std::unique_ptr<CallSide> side;
};

TEST_F(CallBridgeTest, AnEndOnThePlatformEndsTheUnansweredCall)
{
    ring();
    native->act(NativeEnded{kCallId, "answered_elsewhere"});
    EXPECT_EQ(side->calls->endReason(), CallEndReason::hangup);
    // Not the same as the empty optional after the timeout below: a value is present, so the call
    // was taken, but it names no device, since the platform does not say which.
    EXPECT_EQ(side->calls->takenOn(), QString());
    EXPECT_EQ(native->told.last(), "ended " + kCallId + " answeredElsewhere");

    const QString other = QStringLiteral("00000000000000bb");
    ring(other);
    native->act(NativeEnded{other, "timeout"});
    EXPECT_EQ(side->calls->endReason(), CallEndReason::timeout);
    EXPECT_FALSE(side->calls->takenOn());

    // Pushed again, an id among the last ended is told ended, not rung.
    side->sent.clear();
    // This call ended before the other one, so more than the latest ended id is remembered. The
    // phase below is that of the call before, as the push starts nothing.
    native->act(NativeIncomingCall{kCallId, 1, "Người 1", 30'000, true});
    EXPECT_EQ(native->told.last(), "ended " + kCallId + " remote");
    EXPECT_EQ(side->calls->phase(), CallPhase::ended);
    EXPECT_TRUE(side->sent.isEmpty());

    // A new pushed call rings, within its own expiry.
    native->act(NativeIncomingCall{QStringLiteral("00000000000000cc"), 1, "Người 1", 30'000, false});
    EXPECT_EQ(side->calls->phase(), CallPhase::incoming);
    EXPECT_EQ(side->types(), QStringList{"call_ringing"});
    // The 30'000 of the push are milliseconds, so this reaches its expiry exactly.
    clock.advance(30 * kSecond);
    EXPECT_EQ(side->calls->endReason(), CallEndReason::timeout);
}

TEST_F(CallBridgeTest, PlatformEndReasonsAreItsOwnNames)
{
    // Several reasons share a name: both spellings of answered elsewhere, failed with unreachable,
    // and hangup with busy, which the platform knows as remote.
    const QList<std::pair<QString, QString>> cases{
        {"answered_elsewhere", "answeredElsewhere"},
        {"answeredElsewhere", "answeredElsewhere"},
        {"declinedElsewhere", "declinedElsewhere"},
        {"timeout", "unanswered"},
        {"failed", "failed"},
        {"unreachable", "failed"},
        {"hangup", "remote"},
        {"busy", "remote"},
    };
    for (const auto &[reason, named] : cases)
        EXPECT_EQ(nativeEndReason(reason), named) << reason.toStdString();
}

TEST_F(CallBridgeTest, TheMicrophoneWaitsForThePlatformsAudioSessionAtMostThreeSeconds)
{
    native->audio = true;
    ring();
    side->frame(sdpFrame("device-a", "offer", "v=0\r\na=fingerprint:sha-256 AA\r\n"));
    // Detached because answer() cannot finish until the clock moves, and it is this test that
    // moves it: awaiting it here would block.
    detach(side->calls->answer(), "answer");
    spinOnce();
    ScriptedPeer *peer = peerOf(*side);
    EXPECT_EQ(peer->micsAttached, 0);
    clock.advance(3 * kSecond - 1);
    spinOnce();
    EXPECT_EQ(peer->micsAttached, 0);
    EXPECT_FALSE(side->types().contains("call_answer"));
    clock.advance(1);
    // What follows the wait, the microphone and then call_answer, may need more than one turn of
    // the event loop.
    spinOnce();
    spinOnce();
    EXPECT_EQ(peer->micsAttached, 1);
    EXPECT_TRUE(side->types().contains("call_answer"));

    // With this build's bridge nothing waits.
    CallSide plain(QStringLiteral("c"), 3);
    plain.calls->socketState(true);
    plain.frame(inviteFrame(kCallId, callerJson(1)));
    plain.frame(sdpFrame("device-a", "offer", "v=0\r\na=fingerprint:sha-256 AA\r\n"));
    await(plain.calls->answer());
    EXPECT_EQ(peerOf(plain)->micsAttached, 1);
    plain.calls->restorePending();
    spinOnce();
    EXPECT_TRUE(plain.host->tokens.isEmpty());
    EXPECT_EQ(plain.calls->callId(), kCallId);
}

TEST_F(CallBridgeTest, AVoipTokenIsRegisteredOncePerTokenAndEnvironment)
{
    // This one comes from the constructor. The same token and environment again is skipped,
    // another environment registers anew, and a token declared invalid is dropped and forgotten,
    // so the last t1 dev is registered a second time.
    EXPECT_EQ(side->host->tokens, QStringList{"t1 prod"});
    native->act(NativeVoipToken{"t1", "prod"});
    native->act(NativeVoipToken{"t1", "dev"});
    native->act(NativeTokenInvalid{"t1"});
    native->act(NativeVoipToken{"t1", "dev"});
    EXPECT_EQ(side->host->tokens, (QStringList{"t1 prod", "t1 dev", "drop t1", "t1 dev"}));
}

} // namespace
} // namespace doz::test
