/*
 * Seals room keys from Alice to Bob and opens them again, holding the box to exact bytes, sizes
 * and refusals. The fixture fixes the inputs, ephemeral key and nonce included, so equal payloads
 * give equal boxes that can be compared with hex vectors. Sealing and opening mostly go through
 * two helpers, and a third turns a thrown box error into a value to compare. The count of key
 * agreements, read before and after a call, shows whether a refusal came before that step or not.
 */
#include "box.h"
#include "device_key.h"
#include "errors.h"
#include "room_keys_fixtures.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

using namespace doz::dov;
using roomkeys::hex;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// Bytes that rise by one, so counting(0x40, 16) gives 0x40 to 0x4f. A shifted or reordered field
// then changes the result, which a run of equal bytes would hide.
QByteArray counting(int from, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out.append(char(from + i));
    return out;
}

class RoomBox : public ::testing::Test {
protected:
    const DeviceKeyPair alice = DeviceKeyPair::fromPrivate(roomkeys::alicePrivate());
    const DeviceKeyPair bob = DeviceKeyPair::fromPrivate(roomkeys::bobPrivate());
    const DeviceKeyPair ephemeral = DeviceKeyPair::fromPrivate(counting(1, 32));
    const QByteArray nonce = counting(0, 12);
    const QByteArray roomKey = QByteArray(32, char(0x2a));
    const QByteArray linkCode = counting(0x40, 16);
    const QByteArray linkSecret = QByteArray(32, char(0x33));
    const QByteArray admitMac = QByteArray(32, char(0x44));

    // The epoch can vary here, but openAsBob expects epoch 1, so a box sealed for another epoch
    // has to be opened with openRoomKeyBox directly.
    QByteArray seal(const BoxPayload &payload, std::int64_t epoch = 1) const
    {
        return sealRoomKeyBox(ephemeral, epoch, nonce, payload, roomkeys::kRecipient, bob.publicKey(), alice,
                              roomkeys::kSession);
    }
    BoxPayload openAsBob(const QByteArray &box) const
    {
        return openRoomKeyBox(box, 1, alice.publicKey(), bob, roomkeys::kRecipient, roomkeys::kSession);
    }
    // Returns the kind of the BoxError thrown, or nullopt when the call succeeds, so an unexpected
    // success fails the comparison with a kind. Other exception types pass through and fail the
    // test. The text is written only when a BoxError is caught.
    static std::optional<BoxErrorKind> refusal(const std::function<void()> &open, QByteArray *text = nullptr)
    {
        try {
            open();
        } catch (const BoxError &e) {
            if (text)
                *text = e.what();
            return e.kind();
        }
        return std::nullopt;
    }
};

TEST_F(RoomBox, TheFixedVectorEqualsTheIndependentBuildAndOpensToItsKey)
{
    const QByteArray box = seal(BoxPayload(BoxPayloadKind::roomKey, roomKey));
    // 1 version byte, 32 of sender key, 32 of ephemeral key, 12 of nonce, 33 of encrypted payload
    // and 16 of tag make 126.
    EXPECT_EQ(box.size(), 126);
    // The version byte 01, then the first four bytes of Alice's public key, which travels
    // unencrypted.
    EXPECT_EQ(box.first(5).toHex(), "018520f009");
    EXPECT_EQ(box.last(6).toHex(), "09199f28ac60");
    EXPECT_EQ(QString::fromLatin1(box.toHex()), roomkeys::independentVectors().value("room_key").toString());

    const BoxPayload opened = openAsBob(box);
    EXPECT_EQ(opened.kind(), BoxPayloadKind::roomKey);
    EXPECT_EQ(opened.key(), roomKey);
}

TEST_F(RoomBox, EachPayloadKindSealsToItsSizeAndOpensWhole)
{
    struct Case {
        const char *name;
        BoxPayload payload;
        // The whole box: 93 bytes around the payload plus its encoded length. A room key encodes
        // to 33 bytes (126); a keeper adds 16 and 32 for its link fields (81, so 174); a guest
        // proof adds a 32-byte MAC (65, so 158).
        qsizetype size;
    };
    const Case cases[] = {
        {"room_key", BoxPayload(BoxPayloadKind::roomKey, roomKey), 126},
        {"keeper", BoxPayload(BoxPayloadKind::keeper, roomKey, {.linkCode = linkCode, .linkSecret = linkSecret}), 174},
        {"guest_proof", BoxPayload(BoxPayloadKind::guestProof, roomKey, {.admitMac = admitMac}), 158},
    };
    const QJsonObject vectors = roomkeys::independentVectors();
    for (const Case &c : cases) {
        const QByteArray box = seal(c.payload);
        EXPECT_EQ(box.size(), c.size) << c.name;
        EXPECT_EQ(QString::fromLatin1(box.toHex()), vectors.value(c.name).toString()) << c.name;
        const BoxPayload opened = openAsBob(box);
        EXPECT_EQ(opened.kind(), c.payload.kind()) << c.name;
        EXPECT_EQ(opened.key(), roomKey) << c.name;
        // Fields the kind does not carry are unset in the original, so these comparisons also show
        // that opening invents none.
        EXPECT_EQ(opened.linkCode(), c.payload.linkCode()) << c.name;
        EXPECT_EQ(opened.linkSecret(), c.payload.linkSecret()) << c.name;
        EXPECT_EQ(opened.admitMac(), c.payload.admitMac()) << c.name;
    }
}

TEST_F(RoomBox, APayloadMissingAFieldOfItsKindIsRefusedBeforeAnythingIsEncrypted)
{
    // In order: no link secret, a link code one byte short, a link code where the MAC belongs, and
    // a room key one byte short. Constructing them is allowed; the refusal comes when they are
    // sealed.
    const BoxPayload cases[] = {
        BoxPayload(BoxPayloadKind::keeper, roomKey, {.linkCode = linkCode}),
        BoxPayload(BoxPayloadKind::keeper, roomKey, {.linkCode = counting(0, 15), .linkSecret = linkSecret}),
        BoxPayload(BoxPayloadKind::guestProof, roomKey, {.linkCode = linkCode}),
        BoxPayload(BoxPayloadKind::roomKey, QByteArray(31, char(0x2a))),
    };
    for (const BoxPayload &payload : cases) {
        const std::uint64_t before = boxKeyAgreements();
        EXPECT_EQ(refusal([&] { seal(payload); }), BoxErrorKind::payload);
        EXPECT_EQ(boxKeyAgreements(), before);
    }
}

TEST_F(RoomBox, APayloadEncodesOnlyTheFieldsOfItsKind)
{
    // The link code does not belong to this kind and is dropped silently, not refused, leaving 1
    // kind byte and 32 key bytes.
    const QByteArray encoded = BoxPayload(BoxPayloadKind::roomKey, roomKey, {.linkCode = linkCode}).encode();
    EXPECT_EQ(encoded.size(), 33);
    EXPECT_EQ(encoded, QByteArray(1, char(1)) + roomKey);
    EXPECT_FALSE(BoxPayload::decode(encoded).linkCode());

    // Nothing at all, an unknown kind, one byte too many for kind 1, and kind 2 with 33 of its 81
    // bytes: the length has to match the kind exactly.
    for (const QByteArray &bad : {QByteArray(), QByteArray(1, char(4)) + roomKey,
                                  QByteArray(1, char(1)) + roomKey + '\0', QByteArray(1, char(2)) + roomKey})
        EXPECT_EQ(refusal([&] { BoxPayload::decode(bad); }), BoxErrorKind::payload) << bad.toHex().constData();
}

TEST_F(RoomBox, OpeningRefusesEachFaultWithItsKind)
{
    const QByteArray box = seal(BoxPayload(BoxPayloadKind::roomKey, roomKey));
    const QJsonObject vectors = roomkeys::independentVectors();
    const DeviceKeyPair stranger = DeviceKeyPair::fromPrivate(QByteArray(32, char(9)));
    // Replaces bytes 33 to 64, the ephemeral key, which follows the version byte and the 32-byte
    // sender key.
    auto withEphemeral = [&](const QByteArray &key) { return box.first(33) + key + box.sliced(65); };
    struct Case {
        const char *name;
        std::function<void()> open;
        BoxErrorKind kind;
        // Whether a key agreement is counted before the refusal. Length, version and sender are
        // settled without one; auth and payload faults show only after it.
        bool agrees;
    };
    // The first case has a wrong version byte as well as a wrong length, so expecting the length
    // kind pins the order of those two checks.
    const Case cases[] = {
        {"125 bytes", [&] { openAsBob(QByteArray(1, char(7)) + box.sliced(1, 124)); }, BoxErrorKind::length, false},
        {"version 2", [&] { openAsBob(QByteArray(1, char(2)) + box.sliced(1)); }, BoxErrorKind::version, false},
        {"another sender",
         [&] { openRoomKeyBox(box, 1, stranger.publicKey(), bob, roomkeys::kRecipient, roomkeys::kSession); },
         BoxErrorKind::sender, false},
        {"another epoch",
         [&] { openRoomKeyBox(box, 2, alice.publicKey(), bob, roomkeys::kRecipient, roomkeys::kSession); },
         BoxErrorKind::auth, true},
        {"another session",
         [&] {
             // The session, like the epoch and the recipient identity, has no field of its own in
             // the box, yet a different value still makes authentication fail.
             openRoomKeyBox(box, 1, alice.publicKey(), bob, roomkeys::kRecipient,
                            QStringLiteral("gc_0123456789abcdef0123456789abcdee"));
         },
         BoxErrorKind::auth, true},
        {"another identity",
         [&] {
             openRoomKeyBox(box, 1, alice.publicKey(), bob, QStringLiteral("p_0123456789abcdee"), roomkeys::kSession);
         },
         BoxErrorKind::auth, true},
        {"another device key",
         [&] { openRoomKeyBox(box, 1, alice.publicKey(), stranger, roomkeys::kRecipient, roomkeys::kSession); },
         BoxErrorKind::auth, true},
        {"zero ephemeral key", [&] { openAsBob(withEphemeral(QByteArray(32, '\0'))); }, BoxErrorKind::auth, true},
        {"order-8 ephemeral key",
         [&] { openAsBob(withEphemeral(hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"))); },
         BoxErrorKind::auth, true},
        {"kind 4", [&] { openAsBob(hex(vectors.value("kind_4").toString().toLatin1())); }, BoxErrorKind::payload, true},
        {"kind 1 of 34 bytes", [&] { openAsBob(hex(vectors.value("kind_1_34_bytes").toString().toLatin1())); },
         BoxErrorKind::payload, true},
    };
    for (const Case &c : cases) {
        const std::uint64_t before = boxKeyAgreements();
        EXPECT_EQ(refusal(c.open), c.kind) << c.name;
        EXPECT_EQ(boxKeyAgreements() > before, c.agrees) << c.name;
    }

    // Every byte after the sender's key: ephemeral key, nonce, ciphertext and tag.
    for (qsizetype i = 33; i < box.size(); ++i) {
        QByteArray flipped = box;
        // Flips the lowest bit in a fresh copy, so each of the 93 positions from 33 to 125 is
        // tried alone.
        flipped[i] = char(flipped[i] ^ 0x01);
        QByteArray text;
        EXPECT_EQ(refusal([&] { openAsBob(flipped); }, &text), BoxErrorKind::auth) << "byte " << i;
        // The text is the same for each position, so it does not tell which part was altered.
        EXPECT_EQ(text, "BoxError.auth") << "byte " << i;
    }
}

TEST_F(RoomBox, SealingRefusesBadKeysNonceAndEpoch)
{
    const BoxPayload payload(BoxPayloadKind::roomKey, roomKey);
    auto sealTo = [&](const QByteArray &recipient) {
        // The recipient is captured by copy because the returned function runs after sealTo has
        // ended, when a reference to its argument would dangle.
        return [&, recipient] {
            sealRoomKeyBox(ephemeral, 1, nonce, payload, roomkeys::kRecipient, recipient, alice, roomkeys::kSession);
        };
    };
    struct Case {
        const char *name;
        std::function<void()> seal;
        const char *text;
    };
    const Case cases[] = {
        {"zero key", sealTo(QByteArray(32, '\0')), "Khoá công khai bậc thấp"},
        {"u = 1", sealTo(hex("0100000000000000000000000000000000000000000000000000000000000000")),
         "Khoá công khai bậc thấp"},
        {"order-8 point", sealTo(hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")),
         "Khoá công khai bậc thấp"},
        {"31 bytes", sealTo(QByteArray(31, char(9))), "Khoá công khai cần 32 byte"},
        {"11-byte nonce",
         [&] {
             sealRoomKeyBox(ephemeral, 1, counting(0, 11), payload, roomkeys::kRecipient, bob.publicKey(), alice,
                            roomkeys::kSession);
         },
         "Nonce cần 12 byte"},
    };
    for (const Case &c : cases)
        EXPECT_THAT(c.seal, ThrowsMessage<InvalidArgument>(StrEq(c.text))) << c.name;

    // The epoch must fit an unsigned 32-bit number: 4294967295 is the last accepted value, while
    // one more, or a negative one, throws RangeError instead of wrapping.
    EXPECT_THROW(seal(payload, 4294967296LL), RangeError);
    EXPECT_THROW(seal(payload, -1), RangeError);
    EXPECT_EQ(seal(payload, 4294967295LL).size(), 126);
}

} // namespace
