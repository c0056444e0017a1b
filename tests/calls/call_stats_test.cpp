// Statistics reports reduced to the call's figures: loss since the last full sample against the
// remote side's, the selected candidate pair and its relay mark, round trip, levels and totals.

#include "calls/call_stats.h"

#include <QJsonObject>
#include <QList>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// Feeds hand-built statistics reports through the reducers and checks the flat object of call
// figures that comes out. Small builders make reports that carry an id and a type, because
// candidate pairs, candidates and transports refer to each other by id. The loss test also passes
// counters, which the reducer reads as the baseline and then moves on, so its two samples must run
// in order. Other tests cover choosing the receiving stream, choosing the candidate pair and
// reading numbers given as text.
QJsonObject report(const char *id, const char *type, QJsonObject values = {})
{
    values.insert("id", id);
    values.insert("type", type);
    return values;
}

QJsonObject audioIn(double lost, double received, QJsonObject more = {})
{
    // The kind and both packet counts are written last, so the same keys in the extra values would
    // be overwritten.
    more.insert("kind", "audio");
    more.insert("packetsLost", lost);
    more.insert("packetsReceived", received);
    return report("in", "inbound-rtp", more);
}

TEST(CallStats, LossIsSinceTheLastFullSampleAndTheLargerOfOursAndTheRemoteOne)
{
    // The baseline makes the sample's own loss 15 - 10 = 5 lost against 995 - 900 = 95 received,
    // so 5 / (5 + 95) is 5 %. That beats the 2 % the remote side reports.
    StatsCounters counters{.lost = 10, .received = 900};
    const QList<QJsonObject> reports{
        audioIn(15, 995, {{"bytesReceived", 123456}, {"jitter", 0.0124}}),
        report("rin", "remote-inbound-rtp", {{"fractionLost", 0.02}, {"roundTripTime", 0.0816}}),
    };
    const QJsonObject stats = statsOf(reports, &counters);
    EXPECT_DOUBLE_EQ(stats.value("loss_pct").toDouble(), 5);
    EXPECT_EQ(stats.value("packets_in").toDouble(), 995); // the total, not the delta
    EXPECT_EQ(stats.value("bytes_in").toDouble(), 123456);
    // Seconds become whole milliseconds: 0.0124 gives 12 and 0.0816 rounds up to 82. toInteger
    // returns 0 for a number with a fraction, so this also proves the stored value is whole.
    EXPECT_EQ(stats.value("jitter_ms").toInteger(), 12);
    EXPECT_EQ(stats.value("rtt_ms").toInteger(), 82); // no pair: the remote report's
    // The call leaves the new totals in the counters, where they serve as the baseline of the next
    // sample.
    EXPECT_EQ(counters.lost, 15);
    EXPECT_EQ(counters.received, 995);

    // The next sample: nothing new was lost, so the remote side's 2 % is the figure.
    const QJsonObject next = statsOf({audioIn(15, 1095), reports[1]}, &counters);
    // Here 100 more packets came and none were lost, so our own share is 0 %.
    EXPECT_DOUBLE_EQ(next.value("loss_pct").toDouble(), 2);
    // Without counters the totals count.
    EXPECT_NEAR(statsOf({audioIn(15, 985)}).value("loss_pct").toDouble(), 1.5, 1e-9);
}

TEST(CallStats, WithoutAnInboundReportThereIsNoPacketCountAndNoBytes)
{
    const QJsonObject stats = statsOf({report("src", "media-source", {{"kind", "audio"}, {"audioLevel", 0.25}})});
    EXPECT_FALSE(stats.contains("packets_in"));
    EXPECT_FALSE(stats.contains("rx_level"));
    EXPECT_EQ(stats.value("bytes_in").toDouble(), 0);
    EXPECT_EQ(stats.value("loss_pct").toDouble(), 0);
    EXPECT_EQ(stats.value("tx_level").toDouble(), 0.25);
    // A video report is no audio inbound; one without a kind or with the old "mediaType" is.
    EXPECT_FALSE(
        statsOf({report("v", "inbound-rtp", {{"kind", "video"}, {"packetsReceived", 9}})}).contains("packets_in"));
    // The count given as the text "7" comes out as the number 7, and the audio level is not passed
    // on: the exact comparison allows only the two keys.
    EXPECT_EQ(
        inboundOf({report("v", "inbound-rtp", {{"mediaType", "video"}, {"packetsReceived", 9}}),
                   report("a", "inbound-rtp", {{"packetsReceived", "7"}, {"bytesReceived", 70}, {"audioLevel", 0.5}})}),
        (QJsonObject{{"packets_in", 7}, {"bytes_in", 70}}));
    EXPECT_TRUE(inboundOf({}).isEmpty());
}

TEST(CallStats, TheReceiverIsTheInboundAudioStreamThatCarriesPacketsWhateverTheOrder)
{
    const QJsonObject silent = report("in-silent", "inbound-rtp", {{"kind", "audio"}, {"packetsReceived", 0}});
    const QJsonObject live = report("in-live", "inbound-rtp",
                                    {{"kind", "audio"}, {"packetsReceived", 135}, {"bytesReceived", 13635}});
    const QJsonObject video = report("in-video", "inbound-rtp", {{"kind", "video"}, {"packetsReceived", 900}});
    const QJsonObject remote = report("rin", "remote-inbound-rtp", {{"roundTripTime", 0.01}});
    // The silent stream comes first in one order and after the live one in the other, so neither
    // taking the first nor taking the last would pass both.
    for (const QList<QJsonObject> &reports :
         {QList<QJsonObject>{silent, remote, live, video}, QList<QJsonObject>{video, live, silent, remote}}) {
        const QList<QJsonObject> kept = receiverReports(reports);
        // Only the silent audio stream is dropped. Remote and video reports stay, as the later
        // reduction still needs the remote round trip.
        EXPECT_FALSE(kept.contains(silent));
        EXPECT_TRUE(kept.contains(remote) && kept.contains(video));
        EXPECT_EQ(inboundOf(kept), (QJsonObject{{"packets_in", 135}, {"bytes_in", 13635}}));
        EXPECT_EQ(statsOf(kept).value("packets_in").toDouble(), 135);
    }
    // One stream, silent so far, is still the receiver.
    EXPECT_EQ(receiverReports({silent, remote}), (QList<QJsonObject>{silent, remote}));
}

TEST(CallStats, ThePairIsTheLastTransportsSelectedOneElseTheFirstSelectedOrNominatedAndSucceeded)
{
    const QJsonObject host = report("c-host", "local-candidate", {{"candidateType", "host"}});
    const QJsonObject relay = report("c-relay", "remote-candidate", {{"candidateType", "relay"}});
    // The local end is always c-host, so the relay mark normally follows the remote candidate; one
    // case turns c-host itself into a relay.
    const auto pair = [](const char *id, const char *remote, double rtt, QJsonObject more = {}) {
        more.insert("localCandidateId", "c-host");
        more.insert("remoteCandidateId", remote);
        more.insert("currentRoundTripTime", rtt);
        return report(id, "candidate-pair", more);
    };
    // Half a second is far from every pair's time, so a result of 500 shows that the remote report
    // was used.
    const QJsonObject remote = report("rin", "remote-inbound-rtp", {{"roundTripTime", 0.5}});
    struct Case {
        const char *name;
        QList<QJsonObject> reports;
        qint64 rtt;
        int relay;
    };
    // In the first case t1 names p1, which is also marked selected, yet t2 comes later and wins
    // with 20 ms; t3 names no pair and does not undo that. In the third, p1 is nominated but still
    // in progress, so p2 gives 40. In the last, p1 is neither selected nor nominated, so its relay
    // candidate does not count and the mark stays 0.
    const QList<Case> cases{
        {"the last transport names it",
         {host, relay, pair("p1", "c-host", 0.010, {{"selected", true}}), pair("p2", "c-relay", 0.020),
          report("t1", "transport", {{"selectedCandidatePairId", "p1"}}),
          report("t2", "transport", {{"selectedCandidatePairId", "p2"}}), report("t3", "transport")},
         20,
         1},
        {"a transport naming no report: the first selected pair",
         {host, relay, pair("p1", "c-host", 0.010), pair("p2", "c-relay", 0.030, {{"selected", true}}),
          report("t1", "transport", {{"selectedCandidatePairId", "gone"}})},
         30,
         1},
        {"nominated and succeeded",
         {host, relay, pair("p1", "c-relay", 0.010, {{"nominated", true}, {"state", "in-progress"}}),
          pair("p2", "c-host", 0.040, {{"nominated", true}, {"state", "succeeded"}})},
         40,
         0},
        {"a relay on the local end",
         {report("c-host", "local-candidate", {{"candidateType", "relay"}}),
          pair("p1", "c-host", 0.001, {{"selected", true}})},
         1,
         1},
        {"a pair without a round trip: the remote report's",
         {host, report("p1", "candidate-pair", {{"localCandidateId", "c-host"}, {"selected", true}}), remote},
         500,
         0},
        {"no pair", {host, relay, pair("p1", "c-relay", 0.010), remote}, 500, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject stats = statsOf(c.reports);
        EXPECT_EQ(stats.value("rtt_ms").toInteger(), c.rtt);
        EXPECT_EQ(stats.value("relay").toInteger(), c.relay);
    }
}

TEST(CallStats, NumbersAreReadFromTextsAndAnythingElseIsZero)
{
    // Numbers pass through and numeric texts are parsed; unreadable text, booleans and null all
    // give 0, so a malformed field cannot stop the reduction.
    EXPECT_EQ(_num(QJsonValue(12.5)), 12.5);
    EXPECT_EQ(_num(QJsonValue("0.25")), 0.25);
    EXPECT_EQ(_num(QJsonValue("x")), 0);
    EXPECT_EQ(_num(QJsonValue(true)), 0);
    EXPECT_EQ(_num(QJsonValue()), 0);
    const QJsonObject stats = statsOf({audioIn(0, 10, {{"audioLevel", "0.125"}})});
    EXPECT_EQ(stats.value("rx_level").toDouble(), 0.125);
}

} // namespace
} // namespace doz::test
