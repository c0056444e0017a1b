// The room transport's reading and writing of session descriptions, and where it gathers.

#include "media_room/transport.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace doz {
namespace {

// Checks what can be told from text alone, without a connection: one fixed offer is read for its
// track names and rewritten, and server URLs are turned into the addresses to gather on. Its audio
// sections cover a track with a stream, none at all, and an msid line that stands before its mid
// line.
const QString kOffer = QStringLiteral("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\n"
                                      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=sendonly\r\n"
                                      "a=msid:PA_1|TR_a TR_a\r\n"
                                      "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=inactive\r\n"
                                      "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=msid:- TR_c\r\na=mid:2\r\n");

TEST(RoomTransportTest, EachMidNamesTheTrackOfItsMsidLine)
{
    const QHash<QString, QString> tracks = tracksByMid(kOffer);
    // Mid 1 has no msid line and is left out. The track is the second word of the line, so a
    // stream of "-" does not matter.
    EXPECT_EQ(tracks, (QHash<QString, QString>{{"0", "TR_a"}, {"2", "TR_c"}}));
}

TEST(RoomTransportTest, ThePublishersOfferNamesItsTrackInEveryMediaSection)
{
    const QString named = withMsid(kOffer, QStringLiteral("TR_x"), QStringLiteral("TR_x"));
    EXPECT_EQ(tracksByMid(named), (QHash<QString, QString>{{"0", "TR_x"}, {"1", "TR_x"}, {"2", "TR_x"}}));
    // Two old msid lines are replaced and the section without one gains its own, which makes three
    // and not five.
    EXPECT_EQ(named.count(QStringLiteral("a=msid:")), 3);
    EXPECT_TRUE(named.startsWith(QStringLiteral("v=0\r\n")));
    EXPECT_TRUE(named.endsWith(QStringLiteral("\r\n")));
    EXPECT_FALSE(named.contains(QStringLiteral("\r\n\r\n")));
}

TEST(RoomTransportTest, AServerOnTheLoopbackIsReachedThroughIt)
{
    const struct {
        const char *url;
        QStringList extra;
        QStringList gathered;
    } cases[] = {
        {"ws://127.0.0.1:7880", {}, {"127.0.0.1"}}, {"wss://localhost/rtc", {}, {"127.0.0.1"}},
        {"ws://[::1]:7880", {}, {"127.0.0.1"}},     {"ws://127.0.0.1:7880", {"127.0.0.1"}, {"127.0.0.1"}},
        {"wss://media.example.vn", {}, {}},         {"wss://media.example.vn", {"10.0.0.2"}, {"10.0.0.2"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gatherAddresses(QString::fromLatin1(c.url), c.extra), c.gathered) << c.url;
}

} // namespace
} // namespace doz
