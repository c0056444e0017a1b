// Calls and voice: the call history reader and the read-aloud start.
#include "endpoint_test.h"

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::test;

// Feeds loosely typed server JSON to the call history reader and the read-aloud start, and pins
// which flaws are smoothed over and which end in a TypeError. The history test queues three
// replies on one route; each callHistory call uses up the next one, so the order of the calls must
// match the order of the replies. The speech test needs no server and calls SpeechStart::fromJson
// directly.
TEST(EndpointCalls, HistoryKeepsWhatItCanRead)
{
    const QString session = "gc_" + QString(32, 'a');
    const QString room = QString(32, 'b');
    StandIn server;
    auto api = apiFor(server);
    server.on("GET", "/api/v1/calls")
        .json(200, QJsonObject{{"calls", QJsonArray{"text", QJsonObject{{"id", "c1"},
                                                                        {"peer", QJsonObject{{"id", 42}}},
                                                                        {"direction", "out"},
                                                                        {"duration", 61.6}}}},
                               {"missed", 2.9},
                               {"room_missed", 2.0},
                               {"rooms", QJsonArray{QJsonObject{{"id", session}, {"room_id", room}},
                                                    QJsonObject{{"id", "bad"}, {"room_id", room}}, "text",
                                                    QJsonObject{{"id", session},
                                                                {"room_id", room},
                                                                {"started_at", 1'700'000'000},
                                                                {"people", 3}}}}})
        .json(200, QJsonObject{})
        .json(200, QJsonObject{{"missed", "2"}});

    const CallHistory h = *finish(api->callHistory(30)).value;
    ASSERT_EQ(h.calls.size(), 1);
    // The reply gives this call no outcome, and an absent outcome reads as "failed".
    EXPECT_EQ(h.calls[0].outcome, "failed");
    // Durations round, so 61.6 becomes 62, while the missed count below drops its fraction: 2.9
    // becomes 2.
    EXPECT_EQ(h.calls[0].duration, 62);
    EXPECT_FALSE(h.calls[0].incoming);
    EXPECT_EQ(h.calls[0].peer.id, 42);
    EXPECT_EQ(h.missed, 2);
    EXPECT_EQ(h.roomMissed, 2);
    // Four room entries give two: the text and the one with the id "bad" are skipped, while the
    // two sharing a session id both stay, as repeats are not merged.
    ASSERT_EQ(h.rooms.size(), 2);
    EXPECT_EQ(h.rooms[0].id, session);
    EXPECT_EQ(h.rooms[0].startedAt, json::yearZero());
    EXPECT_EQ(h.rooms[1].startedAt.toSecsSinceEpoch(), 1'700'000'000);
    EXPECT_EQ(h.rooms[1].people, 3);

    const CallHistory empty = *finish(api->callHistory(1)).value;
    EXPECT_TRUE(empty.calls.isEmpty());
    EXPECT_EQ(empty.missed, 0);
    EXPECT_FALSE(empty.roomMissed);

    // An absent count is 0, as the empty reply shows, but a count sent as text fails the whole
    // read.
    EXPECT_TRUE(finish(api->callHistory(1)).errorAs<TypeError>()) << "missed must be a number";
}

TEST(EndpointCalls, SpeechStartReadsVoiceAndSegments)
{
    const SpeechStart s = SpeechStart::fromJson({{"sid", "s"}, {"segments", 3.7}, {"voice", ""}, {"stream", true}});
    EXPECT_EQ(s.segments, 3);
    EXPECT_EQ(s.voice, defaultVoiceId());
    EXPECT_TRUE(s.stream);
    EXPECT_THROW(SpeechStart::fromJson({{"sid", "s"}}), TypeError);
}
