// Verification emoji: the fingerprint read from a description, four emoji whichever side's
// fingerprint comes first, and the table both sides and the room key sheet share.

#include "calls/verify_emoji.h"
#include "support/print_qstring.h"

#include <QCryptographicHash>
#include <QSet>
#include <QString>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

const QString kOurs = QStringLiteral("D4:79:81:C2:DB:CC:DB:A5:14:0F:F9:DA:E4:A8:CC:AE:12:80:78:76:94:8A:2B:37:D0:35:3A:"
                                     "5E:4F:DE:16:1F");
const QString kTheirs = QStringLiteral("0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:"
                                       "A4:B5:C6:D7:E8:F9");

TEST(VerifyEmoji, TheFingerprintIsTheSha256LineInUpperCase)
{
    struct Case {
        const char *sdp;
        std::optional<QString> fingerprint;
    };
    const QList<Case> cases{
        {"v=0\r\na=fingerprint:sha-1 AA:BB\r\na=fingerprint:sha-256 ab:cd   \r\na=mid:0\r\n", "AB:CD"},
        {"v=0\na=fingerprint:SHA-256 0f:e1\t\n", "0F:E1"},
        {"v=0\r\na=fingerprint:sha-1 AA:BB:CC\r\n", std::nullopt},
        {"v=0\r\na=fingerprint:sha-256 AB:CD extra\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sdp);
        EXPECT_EQ(fingerprintOf(QString::fromUtf8(c.sdp)), c.fingerprint);
    }
}

TEST(VerifyEmoji, BothSidesGetTheSameFourFromTheSortedJoinedFingerprints)
{
    const QStringList emoji = verifyEmoji(kOurs, kTheirs);
    EXPECT_EQ(verifyEmoji(kTheirs, kOurs), emoji);
    // kTheirs sorts first; its digest picks the pictures byte by byte.
    const QByteArray digest = QCryptographicHash::hash((kTheirs + kOurs).toUtf8(), QCryptographicHash::Sha256);
    ASSERT_EQ(emoji.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(emoji[i], QString::fromUtf8(kVerifyEmoji[quint8(digest[i])]));
    // Pinned: every client holds the table in this order.
    EXPECT_EQ(verifyEmoji(QStringLiteral("AB:CD"), QStringLiteral("01:23")),
              (QStringList{"🪓", "⛄", "🌶\uFE0F", "🌮"}));
    // The same fingerprint twice still gives a list.
    EXPECT_EQ(verifyEmoji(kOurs, kOurs).size(), 4);
}

TEST(VerifyEmoji, TheTableHolds256DistinctSingleEmoji)
{
    QSet<QString> seen;
    for (const char *entry : kVerifyEmoji) {
        const QString text = QString::fromUtf8(entry);
        SCOPED_TRACE(text.toStdString());
        seen.insert(text);
        const QList<uint> points = text.toUcs4();
        ASSERT_FALSE(points.isEmpty());
        // One code point, with the emoji presentation selector where one is needed.
        EXPECT_TRUE(points.size() == 1 || (points.size() == 2 && points[1] == 0xFE0F));
        EXPECT_GE(points[0], 0x2300u);
    }
    EXPECT_EQ(seen.size(), 256);
}

} // namespace
} // namespace doz::test
