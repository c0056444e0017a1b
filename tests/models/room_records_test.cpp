// The records around a group call room: the ring with its expiry from now, a roster entry and a
// group call of the call history, as the server's JSON gives them.
#include "models/chat_summary.h"
#include "models/json_fixture.h"
#include "models/room_records.h"

#include <QString>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);

std::optional<RoomRing> ring(const QString &changes)
{
    QString text = QStringLiteral(R"({"room_id":"0123456789abcdef0123456789abcdef",)"
                                  R"("session":"gc_0123456789abcdef0123456789abcdef","title":"Nhóm",)"
                                  R"("from":{"id":2,"name":"Bình"},"expires_in":30)");
    if (!changes.isEmpty())
        text += QLatin1Char(',') + changes;
    // A later key wins over the one above.
    return RoomRing::tryParse(val((text + QLatin1Char('}')).toUtf8().constData()), kNow);
}

TEST(RoomRing, NeedsEveryRequiredFieldAndCountsItsExpiryFromNow)
{
    const std::optional<RoomRing> good = ring({});
    ASSERT_TRUE(good);
    EXPECT_EQ(good->fromId, 2);
    EXPECT_EQ(good->fromName, "Bình");
    EXPECT_EQ(good->title, "Nhóm");
    EXPECT_EQ(good->expiresAt, kNow.addSecs(30));
    EXPECT_EQ(ring(R"("expires_in":1.5)")->expiresAt, kNow.addMSecs(1500));
    // A huge expiry is held a day: more would overflow the ring timer.
    EXPECT_EQ(ring(R"("expires_in":1e300)")->expiresAt, kNow.addDays(1));
    EXPECT_EQ(ring(R"("title":5)")->title, "");

    for (const char *bad : {R"("expires_in":0)", R"("expires_in":-1)", R"("expires_in":"30")", R"("expires_in":null)",
                            R"("from":null)", R"("from":{"id":"2"})", R"("from":{"id":2.5})",
                            R"("room_id":"0123456789ABCDEF0123456789ABCDEF")", R"("session":"gc_1")", R"("session":7)"})
        EXPECT_FALSE(ring(QString::fromUtf8(bad))) << bad;
    EXPECT_FALSE(RoomRing::tryParse(val("[]"), kNow));
}

TEST(RoomMember, NeedsAnIdentityAndDefaultsTheRest)
{
    const std::optional<RoomMember> m = RoomMember::tryParse(
        val(R"({"p":"p_00000000000000a1","id":4.9,"name":3,"keeper":"yes"})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (RoomMember{.identity = "p_00000000000000a1", .id = 4}));
    EXPECT_TRUE(RoomMember::tryParse(val(R"({"p":"p_00000000000000a1","keeper":true})"))->keeper);
    for (const char *bad : {R"({"p":"p_00000000000000A1"})", R"({"p":"p_00000000000000a"})", R"({"id":4})", "4"})
        EXPECT_FALSE(RoomMember::tryParse(val(bad))) << bad;
}

TEST(RoomLogEntry, WithoutAStartTimeStartsInYearZeroAsAChatWithoutDateSorts)
{
    const std::optional<RoomLogEntry> e = RoomLogEntry::tryParse(
        val(R"({"id":"gc_0123456789abcdef0123456789abcdef","room_id":"0123456789abcdef0123456789abcdef"})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->startedAt, ChatSummary{}.listDate());
    EXPECT_EQ(e->startedAt.date().year(), -1); // Qt's name of year 0
    EXPECT_EQ(e->startedAt.timeSpec(), Qt::LocalTime);
}

} // namespace
} // namespace doz::test
