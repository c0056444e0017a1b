/*
 * Checks verifyIndexes, which turns an epoch, a list of public keys and a session id into four
 * small numbers. The values are pinned twice, by literals and by the answers the Python script
 * works out on its own. Further cases change one input at a time against a base result, and the
 * last test covers input that must be refused with an exception.
 */
#include "errors.h"
#include "room_keys_fixtures.h"
#include "verify.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

using namespace doz::dov;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

std::array<std::uint8_t, 4> fromJson(const QJsonValue &value)
{
    // A missing vector gives an empty array, whose elements read as 0, so the comparison fails
    // instead of reading out of bounds.
    const QJsonArray a = value.toArray();
    return {std::uint8_t(a.at(0).toInt()), std::uint8_t(a.at(1).toInt()), std::uint8_t(a.at(2).toInt()),
            std::uint8_t(a.at(3).toInt())};
}

TEST(RoomVerify, KnownIndexesWhateverTheOrderOfTheKeys)
{
    const QByteArray alice = roomkeys::alicePublic();
    const QByteArray bob = roomkeys::bobPublic();
    const QJsonObject vectors = roomkeys::independentVectors();
    EXPECT_THAT(verifyIndexes(1, {alice, bob}, roomkeys::kSession), ElementsAre(162, 218, 245, 69));
    EXPECT_THAT(verifyIndexes(1, {bob, alice}, roomkeys::kSession), ElementsAre(162, 218, 245, 69));
    EXPECT_EQ(verifyIndexes(1, {alice, bob}, roomkeys::kSession), fromJson(vectors.value("verify_alice_bob")));
    EXPECT_THAT(verifyIndexes(1, {}, roomkeys::kSession), ElementsAre(228, 158, 67, 198));
    EXPECT_EQ(verifyIndexes(1, {}, roomkeys::kSession), fromJson(vectors.value("verify_none")));
}

TEST(RoomVerify, EpochSessionAndEveryKeyChangeTheIndexes)
{
    const QByteArray alice = roomkeys::alicePublic();
    const QByteArray bob = roomkeys::bobPublic();
    const QByteArray carol(32, char(0x77));
    const auto base = verifyIndexes(1, {alice, bob}, roomkeys::kSession);
    struct Case {
        const char *name;
        std::int64_t epoch;
        QList<QByteArray> keys;
        QString session;
    };
    // The other session id differs in its last digit alone, and "a key twice" shows that repeated
    // keys are not collapsed into one.
    const Case cases[] = {
        {"another epoch", 2, {alice, bob}, roomkeys::kSession},
        {"another session", 1, {alice, bob}, QStringLiteral("gc_0123456789abcdef0123456789abcdee")},
        {"a key added", 1, {alice, bob, carol}, roomkeys::kSession},
        {"a key removed", 1, {alice}, roomkeys::kSession},
        {"a key replaced", 1, {alice, carol}, roomkeys::kSession},
        {"a key twice", 1, {alice, bob, bob}, roomkeys::kSession},
    };
    for (const Case &c : cases)
        EXPECT_NE(verifyIndexes(c.epoch, c.keys, c.session), base) << c.name;
}

TEST(RoomVerify, EveryKeyIs32Bytes)
{
    // One byte below and one above the required length; the first key is valid, so the second
    // causes the refusal.
    for (const int size : {31, 33})
        EXPECT_THAT(
            [&] {
                verifyIndexes(1, {roomkeys::alicePublic(), QByteArray(size, char(1))}, roomkeys::kSession);
            },
            ThrowsMessage<InvalidArgument>(StrEq("Khoá công khai cần 32 byte")))
            << size;
    // 4294967296 is 2^32, one more than 32 unsigned bits hold. An empty key list is accepted
    // above, so the epoch alone is at fault.
    EXPECT_THROW(verifyIndexes(4294967296LL, {}, roomkeys::kSession), RangeError);
}

} // namespace
