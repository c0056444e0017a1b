/*
 * Holds the byte helpers to exact outputs and exact refusals: unpadded base64url in both
 * directions, byte array equality, and four-byte big-endian numbers. Encoding and decoding share
 * pairs such as ff with _w, so both directions must agree on one text. The tests share no state
 * and can run in any order.
 */
#include "bytes.h"
#include "errors.h"

#include <QByteArray>
#include <QString>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

using namespace doz::dov;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(RoomBytes, B64uWritesUnpaddedUrlSafeText)
{
    EXPECT_EQ(b64u(QByteArray("abc")), QStringLiteral("YWJj"));
    EXPECT_EQ(b64u(QByteArray(1, char(255))), QStringLiteral("_w"));
    EXPECT_EQ(b64u(QByteArray()), QString());
    // The bits of fb ff split into 62, 63 and 60, so this input reaches both - and _, the
    // characters that differ from plain base64.
    EXPECT_EQ(b64u(QByteArray::fromHex("fbff")), QStringLiteral("-_8"));
}

TEST(RoomBytes, UnB64uReadsOnlyCanonicalText)
{
    struct Case {
        const char *text;
        // nullopt marks a refusal, which keeps it apart from the valid empty result of an empty
        // text.
        std::optional<QByteArray> bytes;
        const char *error;
    };
    // Leftover bits in the last character must be zero: Q is 010000 and R is 010001, so YQ is the
    // canonical text for one byte and YR is refused.
    const Case cases[] = {
        {"_w", QByteArray(1, char(255)), nullptr},
        {"", QByteArray(), nullptr},
        {"-_8", QByteArray::fromHex("fbff"), nullptr},
        {"_x", std::nullopt, "Base64url không chuẩn tắc"},
        {"YWJk", QByteArray("abd"), nullptr},
        {"YR", std::nullopt, "Base64url không chuẩn tắc"},
        {"a", std::nullopt, "Base64url không hợp lệ"},
        {"YQ==", std::nullopt, "Base64url không hợp lệ"},
        {"a+b/", std::nullopt, "Base64url không hợp lệ"},
        {"YW Jj", std::nullopt, "Base64url không hợp lệ"},
        {"YWJjé", std::nullopt, "Base64url không hợp lệ"},
    };
    for (const Case &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        if (c.bytes)
            EXPECT_EQ(unB64u(text), *c.bytes) << c.text;
        else
            EXPECT_THAT([&] { unB64u(text); }, ThrowsMessage<MalformedInput>(StrEq(c.error))) << c.text;
    }
}

TEST(RoomBytes, BytesEqualComparesLengthAndEveryByte)
{
    const QByteArray a = QByteArray::fromHex("0102");
    // Begins with all of a, so a comparison over the common length alone would wrongly match.
    const QByteArray longer = QByteArray::fromHex("010200");
    EXPECT_FALSE(bytesEqual(a, longer));
    EXPECT_FALSE(bytesEqual(longer, a));
    EXPECT_TRUE(bytesEqual(QByteArray(), QByteArray()));
    EXPECT_TRUE(bytesEqual(a, QByteArray::fromHex("0102")));
    EXPECT_FALSE(bytesEqual(a, QByteArray::fromHex("0103")));
    EXPECT_FALSE(bytesEqual(a, QByteArray::fromHex("8102")));
}

TEST(RoomBytes, U32beWritesFourBytesBigEndianAndRefusesWhatDoesNotFit)
{
    EXPECT_EQ(u32be(1), QByteArray::fromHex("00000001"));
    EXPECT_EQ(u32be(4294967295LL), QByteArray::fromHex("ffffffff"));
    EXPECT_EQ(u32be(0x01020304), QByteArray::fromHex("01020304"));
    // The nearest values outside the range; cut to 32 bits they would pass as ffffffff and
    // 00000000.
    for (const std::int64_t n : {std::int64_t(-1), std::int64_t(4294967296LL)}) {
        try {
            u32be(n);
            ADD_FAILURE() << n << " was encoded";
        } catch (const RangeError &e) {
            EXPECT_EQ(e.name(), "n");
        }
    }
}
