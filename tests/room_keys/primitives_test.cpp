// The primitives against their published vectors, and the device key pair over them.
#include "device_key.h"
#include "errors.h"
#include "primitives.h"
#include "room_keys_fixtures.h"

#include <QByteArray>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace doz::dov;
using roomkeys::hex;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(RoomPrimitives, X25519MatchesRfc7748)
{
    const DeviceKeyPair alice = DeviceKeyPair::fromPrivate(roomkeys::alicePrivate());
    const DeviceKeyPair bob = DeviceKeyPair::fromPrivate(roomkeys::bobPrivate());
    EXPECT_EQ(alice.publicKey().toHex(), roomkeys::alicePublic().toHex());
    EXPECT_EQ(bob.publicKey().toHex(), roomkeys::bobPublic().toHex());
    const QByteArray shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Either side must reach the same secret from its own private key and the other's public key.
    EXPECT_EQ(x25519(alice.privateKey(), bob.publicKey()).toHex(), shared.toHex());
    EXPECT_EQ(x25519(bob.privateKey(), alice.publicKey()).toHex(), shared.toHex());
}

TEST(RoomPrimitives, HkdfSha256MatchesRfc5869)
{
    struct Case {
        const char *name;
        QByteArray salt;
        QByteArray info;
        const char *okm;
    };
    // Both cases share this input key of 22 bytes. The 42 bytes asked for exceed one SHA-256 block
    // of 32, so the expansion has to run a second round and cut it to 10 bytes. Case 3 covers an
    // empty salt and info.
    const QByteArray ikm(22, char(0x0b));
    const Case cases[] = {
        {"case 1", hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"case 3", QByteArray(), QByteArray(),
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hkdfSha256(ikm, c.salt, c.info, 42).toHex(), QByteArray(c.okm)) << c.name;
}

TEST(RoomPrimitives, AesGcmMatchesTestCase16AndRefusesATamperedTag)
{
    const QByteArray key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const QByteArray nonce = hex("cafebabefacedbaddecaf888");
    const QByteArray aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    // The literals are joined before hex() decodes them, so a break in the middle of a byte does
    // no harm.
    const QByteArray plaintext = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2"
        "449a6b525b16aedf5aa0de657ba637b39");
    // The expected layout is the 60 bytes of ciphertext followed by the 16-byte tag, which is the
    // last literal; aesGcmOpen takes both as one array.
    const QByteArray sealed = hex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1"
        "056828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
    EXPECT_EQ(aesGcmSeal(key, nonce, aad, plaintext).toHex(), sealed.toHex());
    EXPECT_EQ(aesGcmOpen(key, nonce, aad, sealed), plaintext);
    QByteArray tampered = sealed;
    // Flips the lowest bit of the tag's last byte, 1b to 1a. Key, nonce, additional data and
    // ciphertext all stay right, so the refusal can come from the tag alone.
    tampered[tampered.size() - 1] = char(tampered.back() ^ 1);
    EXPECT_THROW(aesGcmOpen(key, nonce, aad, tampered), InvalidArgument);
}

TEST(RoomPrimitives, Sha256OfAbc)
{
    EXPECT_EQ(sha256(QByteArray("abc")).toHex(),
              QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(RoomDeviceKey, APrivateKeyIs32Bytes)
{
    // Empty, one byte short and one byte long: the key is neither padded nor cut to fit.
    for (const int size : {0, 31, 33})
        EXPECT_THAT([&] { DeviceKeyPair::fromPrivate(QByteArray(size, char(7))); },
                    ThrowsMessage<InvalidArgument>(StrEq("Khoá riêng cần 32 byte")))
            << size;
}

TEST(RoomDeviceKey, TheSameSeedGivesTheSamePairAndFreshPairsDiffer)
{
    const QByteArray seed(32, char(0x5a));
    const DeviceKeyPair a = DeviceKeyPair::fromPrivate(seed);
    const DeviceKeyPair b = DeviceKeyPair::fromPrivate(seed);
    EXPECT_EQ(a.publicKey(), b.publicKey());
    // The private key comes back exactly as given. X25519 clamps its scalar, which would make the
    // first byte 58 instead of 5a, so that change must not show in the stored bytes.
    EXPECT_EQ(a.privateKey(), QByteArrayView(seed));
    // 32 bytes are 256 bits, which at six bits a character need 43 characters without padding.
    EXPECT_EQ(a.publicB64u().size(), 43);
    EXPECT_EQ(a.publicB64u(), QString::fromLatin1(a.publicKey().toBase64(QByteArray::Base64UrlEncoding
                                                                         | QByteArray::OmitTrailingEquals)));

    const DeviceKeyPair fresh = DeviceKeyPair::generate();
    const DeviceKeyPair other = DeviceKeyPair::generate();
    // Generated pairs must come from fresh randomness; a fixed seed would make these two equal.
    EXPECT_NE(fresh.publicKey(), other.publicKey());
    EXPECT_EQ(fresh.publicB64u().size(), 43);
    EXPECT_EQ(secureRandomBytes(12).size(), 12);
}
