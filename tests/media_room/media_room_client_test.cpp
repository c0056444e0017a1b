// The media-room client through its library entry, against the stand-in media-room server on
// loopback: what goes on the wire, how the server's words become the room's events, and how a lost
// link comes back. Time is the manual clock's.

#include "call_rooms/media_room_client.h"
#include "engine/clock.h"
#include "media_room/media_room_entry.h"
#include "media_room/media_transport.h"
#include "support/media_room/media_room_stand_in.h"
#include "support/test_helpers.h"

#include "base/debug_log.h"

#include <QStringList>
#include <QUrlQuery>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace doz {
namespace {

using test::MediaRoomStandIn;
using test::spinUntil;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const QString kA = QStringLiteral("p_00000000000000a1");
const QString kB = QStringLiteral("p_00000000000000b2");
const QString kC = QStringLiteral("p_00000000000000c3");

QString shortName(const QString &identity)
{
    return identity.right(2);
}

// Sends nothing itself: the microphone's track goes out under the id "c".
class NamedTransport : public MediaTransport {
public:
    QString microphoneTrackId() override { return QStringLiteral("c"); }
    void setMicrophoneOn(bool) override {}
};

class NamedTransports : public MediaTransportFactory {
public:
    std::unique_ptr<MediaTransport> makeTransport() override { return std::make_unique<NamedTransport>(); }
};

// One member's client and room, with every event of the room written down in order.
struct Member {
    explicit Member(MediaTransportFactory *transports = nullptr) : client(doz_media_room_client(transports))
    {
        room = client->makeRoom(MediaRoomOptions{});
        MediaRoom *r = room.get();
        const auto pub = [](const char *what, const std::shared_ptr<TrackPublication> &p) {
            return QStringLiteral("%1 %2/%3").arg(QLatin1String(what), shortName(p->identity), p->trackId);
        };
        QObject::connect(r, &MediaRoom::connected, [this] { events << "connected"; });
        QObject::connect(r, &MediaRoom::reconnecting, [this] { events << "reconnecting"; });
        QObject::connect(r, &MediaRoom::reconnected, [this] { events << "reconnected"; });
        QObject::connect(r, &MediaRoom::disconnected, [this](const QString &why) { events << "disconnected " + why; });
        QObject::connect(r, &MediaRoom::participantConnected,
                         [this](const auto &p) { events << "joined " + shortName(p->identity); });
        QObject::connect(r, &MediaRoom::participantDisconnected,
                         [this](const auto &p) { events << "left " + shortName(p->identity); });
        QObject::connect(r, &MediaRoom::trackPublished, [this, pub](const auto &p) { events << pub("published", p); });
        QObject::connect(r, &MediaRoom::trackUnpublished,
                         [this, pub](const auto &p) { events << pub("unpublished", p); });
        QObject::connect(r, &MediaRoom::trackMuted, [this, pub](const auto &p) {
            events << pub("muted", p);
            lastMuted = p;
        });
        QObject::connect(r, &MediaRoom::trackUnmuted, [this, pub](const auto &p) { events << pub("unmuted", p); });
        QObject::connect(r, &MediaRoom::activeSpeakersChanged, [this](const QStringList &identities) {
            QStringList names;
            for (const QString &identity : identities)
                names << shortName(identity);
            events << "speakers " + names.join(',');
        });
    }

    void join(const MediaRoomStandIn &server, const QString &identity, const QString &token = {})
    {
        test::await(room->connect(server.url(), token.isEmpty() ? MediaRoomStandIn::token(identity) : token,
                                  MediaRoomOptions{}));
    }

    std::shared_ptr<TrackPublication> publication(const QString &identity, const QString &sid) const
    {
        const auto participant = room->remoteParticipants().value(identity);
        return participant ? participant->publications.value(sid) : nullptr;
    }

    bool waitFor(const QString &event) const
    {
        return spinUntil([&] { return events.contains(event); });
    }

    std::unique_ptr<MediaRoomClient> client;
    std::unique_ptr<MediaRoom> room;
    QStringList events;
    std::shared_ptr<TrackPublication> lastMuted;
};

class MediaRoomClientTest : public ::testing::Test {
protected:
    ManualClock clock;
    ScopedClock scoped{clock};
    MediaRoomStandIn server;
    NamedTransports transports;
};

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

TEST_F(MediaRoomClientTest, RequestsGoOutAsTheProtocolsBytes)
{
    Member a;
    Member b(&transports);
    a.join(server, kA);
    b.join(server, kB);

    server.trackSids << QStringLiteral("TR_a");
    test::await(b.room->setMicrophoneEnabled(true));
    ASSERT_EQ(server.requestsOf(kB, "add_track").size(), 1);
    EXPECT_EQ(server.requestsOf(kB, "add_track")[0].bytes.toHex(' '), hex("2209 0a0163 4002 6801 7001").toHex(' '));

    ASSERT_TRUE(a.waitFor("published b2/TR_a"));
    test::await(a.room->disable(a.publication(kB, "TR_a")));
    test::await(b.room->setMicrophoneEnabled(false));
    ASSERT_TRUE(spinUntil([&] { return server.requestsOf(kA, "track_setting").size() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return server.requestsOf(kB, "mute").size() == 1; }));
    EXPECT_EQ(server.requestsOf(kA, "track_setting")[0].bytes.toHex(' '), hex("3a080a0454525f611801").toHex(' '));
    EXPECT_EQ(server.requestsOf(kB, "mute")[0].bytes.toHex(' '), hex("2a080a0454525f611001").toHex(' '));
    EXPECT_TRUE(a.waitFor("muted b2/TR_a")) << "the others hear of the mute";

    test::await(a.room->disconnect());
    ASSERT_TRUE(spinUntil([&] { return server.requestsOf(kA, "leave").size() == 1; }));
    EXPECT_EQ(server.requestsOf(kA, "leave")[0].bytes.toHex(' '), hex("42021001").toHex(' '));
    EXPECT_EQ(a.events.last(), "disconnected clientInitiated");
    EXPECT_TRUE(b.waitFor("left a1"));
}

} // namespace
} // namespace doz
