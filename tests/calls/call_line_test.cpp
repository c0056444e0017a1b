// How call records read outside the call screen: the outcome texts, the marks and the clock.

#include "calls/call_line.h"
#include "models/message_refs.h"
#include "models/room_records.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace doz {
namespace {

// Checks the helpers that turn a call record into display text, an icon, a missed mark and a
// clock, then the parser for room call entries. A table drives the outcome test, and one row feeds
// three helpers so that their answers must agree. The clock test pins rounding and field widths,
// and the parser test goes from JSON text to an optional entry.
TEST(CallLineTest, OutcomesReadAsTheRecordSays)
{
    struct Case {
        bool incoming;
        const char *outcome;
        double duration;
        const char *text;
        CallIcon icon;
    };
    // Incoming busy, missed, cancelled and unreachable calls share one text and icon, while
    // outgoing ones differ in text. A clock follows only an answered call of at least one whole
    // second: 0.9 gives none, 3725 is 3600 + 2 * 60 + 5, so 1:02:05.
    const Case cases[] = {
        {true, "busy", 0, "Cuộc gọi nhỡ", CallIcon::missed},
        {false, "busy", 0, "Máy bận", CallIcon::made},
        {true, "missed", 0, "Cuộc gọi nhỡ", CallIcon::missed},
        {true, "cancelled", 0, "Cuộc gọi nhỡ", CallIcon::missed},
        {true, "unreachable", 0, "Cuộc gọi nhỡ", CallIcon::missed},
        {false, "missed", 0, "Không trả lời", CallIcon::made},
        {false, "answered", 0.9, "Cuộc gọi đi", CallIcon::made},
        {false, "answered", 3725, "Cuộc gọi đi · 1:02:05", CallIcon::made},
        {true, "answered", 65, "Cuộc gọi đến · 1:05", CallIcon::received},
        {true, "declined", 0, "Đã từ chối", CallIcon::received},
        {false, "declined", 0, "Cuộc gọi bị từ chối", CallIcon::made},
        {false, "cancelled", 0, "Đã huỷ", CallIcon::made},
        {false, "failed", 0, "Không liên lạc được", CallIcon::made},
        {true, "failed", 0, "Không liên lạc được", CallIcon::received},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.outcome) + (c.incoming ? " in" : " out"));
        const QString outcome = QString::fromLatin1(c.outcome);
        EXPECT_EQ(callOutcomeText(c.incoming, outcome, c.duration), QString::fromUtf8(c.text));
        EXPECT_EQ(callIcon(c.incoming, outcome), c.icon);
        // The missed mark has no column of its own, since it must hold exactly when the icon is
        // the missed one.
        EXPECT_EQ(callIsMissed(c.incoming, outcome), c.icon == CallIcon::missed);
    }
    // A record without an outcome is a failed call.
    EXPECT_EQ(callOutcomeText(false, CallLine{}.outcome), QStringLiteral("Không liên lạc được"));
}

TEST(CallLineTest, TheClockCountsWholeSeconds)
{
    // Negative durations clamp to zero, and fractions are cut, not rounded. Minutes gain a leading
    // zero only once there is an hour field.
    EXPECT_EQ(callClock(-5), QStringLiteral("0:00"));
    EXPECT_EQ(callClock(59.9), QStringLiteral("0:59"));
    EXPECT_EQ(callClock(600), QStringLiteral("10:00"));
    EXPECT_EQ(callClock(3600), QStringLiteral("1:00:00"));
    EXPECT_EQ(callClock(36005), QStringLiteral("10:00:05"));
}

TEST(CallLineTest, ARoomEntryNeedsASessionIdAndARoomId)
{
    const auto parse = [](const char *json) { return RoomLogEntry::tryParse(QJsonDocument::fromJson(json).object()); };
    const std::optional<RoomLogEntry> room = parse(
        R"({"id":"gc_0123456789abcdef0123456789abcdef","room_id":"fedcba9876543210fedcba9876543210",)"
        R"("group_id":5,"missed":true,"started_at":1700000000,"duration":65,"people":3,"title":7})");
    ASSERT_TRUE(room);
    EXPECT_EQ(room->groupId, 5);
    EXPECT_TRUE(room->missed);
    EXPECT_EQ(room->startedAt.toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(room->duration, 65);
    EXPECT_EQ(room->people, 3);
    // The title was the number 7, which reads as an empty text instead of refusing the entry.
    EXPECT_EQ(room->title, QString());
    EXPECT_FALSE(parse(R"({"id":"gc_0123","room_id":"fedcba9876543210fedcba9876543210"})"));
    EXPECT_FALSE(parse(R"({"id":"gc_0123456789abcdef0123456789abcdef","room_id":"x"})"));
    EXPECT_FALSE(
        parse(R"({"id":"gc_0123456789abcdef0123456789abcdef","room_id":"fedcba9876543210fedcba9876543210"})")->groupId);
}

} // namespace
} // namespace doz
