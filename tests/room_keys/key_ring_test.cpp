/*
 * Checks the limits of a room key and the life of keys in a ring: put stores a key by epoch,
 * commit makes it current, and older keys then run out after a grace period. The Ring fixture owns
 * the clock that the ring reads, so a test ages keys by adding to now. Epochs that ran out or were
 * pushed out are collected once through expiredEpochs.
 */
#include "errors.h"
#include "room_key.h"

#include <QByteArray>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

using namespace doz::dov;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

namespace {

// The same epoch and fill give equal keys, so putting key(5) twice is a repeat, while key(5, 'z')
// is a conflicting key for that epoch.
RoomKey key(std::int64_t epoch, char fill = 'k')
{
    return RoomKey(QByteArray(32, char(fill + epoch % 7)), epoch);
}

struct Ring : ::testing::Test {
    std::chrono::milliseconds now{1000};
    KeyRing ring{[this] { return now; }};
};

} // namespace

TEST(RoomKeyMake, EpochIsCheckedBeforeLength)
{
    try {
        // Both arguments are wrong here, so the exception type shows which check runs first.
        RoomKey(QByteArray(31, 'x'), 0);
        FAIL();
    } catch (const RangeError &e) {
        EXPECT_EQ(e.name(), "epoch");
    }
    EXPECT_THROW(RoomKey(QByteArray(32, 'x'), 4294967296LL), RangeError);
    EXPECT_THAT([] { RoomKey(QByteArray(33, 'x'), 4294967295LL); },
                ThrowsMessage<InvalidArgument>(HasSubstr("Khoá cuộc cần 32 byte")));
}

TEST_F(Ring, Refusals)
{
    ring.put(key(5));
    ring.put(key(5)); // the same key again
    EXPECT_THAT([&] { ring.put(key(5, 'z')); }, ThrowsMessage<InvalidState>(HasSubstr("Lượt đã có khoá khác")));
    EXPECT_THAT([&] { ring.commit(9); }, ThrowsMessage<InvalidState>(HasSubstr("Chưa có khoá lượt này")));
    // Epoch 4 must be held, or commit(4) would fail for a missing key and not for going back.
    ring.put(key(4));
    ring.commit(5);
    EXPECT_THAT([&] { ring.commit(4); }, ThrowsMessage<InvalidState>(HasSubstr("Không lùi lượt")));
    EXPECT_EQ(ring.current()->epoch(), 5);
}

TEST_F(Ring, AnExpiredEpochIsNeverRestored)
{
    ring.put(key(2));
    ring.put(key(3));
    ring.commit(3);
    ring.put(key(2)); // still held: a no-op
    now += 5s;
    EXPECT_THAT([&] { ring.put(key(2)); }, ThrowsMessage<InvalidState>(HasSubstr("Không phục hồi lượt đã hết hạn")));
    EXPECT_THAT(ring.expiredEpochs(), ElementsAre(2));
}

TEST_F(Ring, OlderKeysLiveOnForTheGraceThenAreReportedOnce)
{
    for (int e : {3, 4, 5, 6})
        ring.put(key(e));
    ring.commit(5);
    now += 3s;
    // The first commit was at 1000, so keys 3 and 4 end at 6000. Had this one at 4000 restarted
    // the grace, they would last until 9000.
    ring.commit(5); // does not extend the grace
    now += 2s - 1ms;
    EXPECT_TRUE(ring.byEpoch(3) && ring.byEpoch(4));
    EXPECT_THAT(ring.expiredEpochs(), IsEmpty());
    now += 1ms;
    EXPECT_FALSE(ring.has(3) || ring.has(4));
    EXPECT_TRUE(ring.has(5) && ring.has(6));
    EXPECT_THAT(ring.expiredEpochs(), ElementsAre(3, 4));
    EXPECT_THAT(ring.expiredEpochs(), IsEmpty());
    now += 1h;
    // Epoch 6 is newer than the committed one, so no grace runs against it.
    EXPECT_TRUE(ring.has(6));
}

TEST_F(Ring, SixteenKeysAtMostAndTheCommittedOneStays)
{
    for (int e = 1; e <= 16; ++e)
        ring.put(key(e));
    ring.commit(1);
    // The seventeenth key pushes one out at once, with no time passing. Epoch 1 is lower but
    // committed, so 2 goes and is reported like an expired one.
    ring.put(key(17));
    EXPECT_FALSE(ring.has(2));
    EXPECT_TRUE(ring.has(1) && ring.has(17));
    EXPECT_THAT(ring.expiredEpochs(), ElementsAre(2));
}

TEST_F(Ring, RemovingTheCommittedEpochLeavesNoCurrentKey)
{
    ring.put(key(1));
    ring.commit(1);
    ring.remove(1);
    EXPECT_FALSE(ring.current());
    // Removal by hand is not reported as an expiry.
    EXPECT_THAT(ring.expiredEpochs(), IsEmpty());
}
