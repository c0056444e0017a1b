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

#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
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

// Each test pairs a MediaRoomStandIn with one or more Members, whose signal handlers turn room
// events into short texts such as "joined b2" in a single list. A test acts through the room or on
// the server, spins until an expected event or request shows up, then compares that list and the
// requests the server recorded. The fixture's manual clock drives the ping, time-out and retry
// delays, so a test has to let network traffic settle before it advances the time. Lost links are
// played by the server dropping, silencing or refusing a client.
const QString kA = QStringLiteral("p_00000000000000a1");
const QString kB = QStringLiteral("p_00000000000000b2");
const QString kC = QStringLiteral("p_00000000000000c3");

// Keeps the last two characters, so "p_00000000000000a1" becomes "a1". The three identities above
// differ there, which keeps the event texts unambiguous.
QString shortName(const QString &identity)
{
    return identity.right(2);
}

// Sends nothing itself: the microphone's track goes out under the id "c".
class NamedTransport : public MediaTransport {
public:
    void attach(SignalChannel &, const QString &, const QList<IceServer> &) override {}
    // Finishes at once, so whoever awaits the media link goes on without any real media.
    QCoro::Task<> connected() override { co_return; }
    void detach() override {}
    // The expected add_track bytes in the first test contain this id; changing it here means
    // changing them there.
    QString microphoneTrackId() override { return QStringLiteral("c"); }
    void published() override {}
    void setMicrophoneOn(bool) override {}
};

// Gives a fresh NamedTransport on each call and ignores the cryptor, as no frame passes through
// it. The fixture owns the factory, so it outlives the Members a test body creates with a pointer
// to it.
class NamedTransports : public MediaTransportFactory {
public:
    std::unique_ptr<MediaTransport> makeTransport(std::shared_ptr<FrameCryptor>) override
    {
        return std::make_unique<NamedTransport>();
    }
};

// One member's client and room, with every event of the room written down in order.
struct Member {
    // Takes ownership of the client the library entry returns. The room is made and its signals
    // connected here, before a join can start, so the events of the first connect are recorded
    // too.
    explicit Member(MediaTransportFactory *transports = nullptr) : client(doz_media_room_client(transports))
    {
        room = client->makeRoom(MediaRoomOptions{});
        MediaRoom *r = room.get();
        // Handlers copy this small formatter, because they run long after the constructor's locals
        // are gone.
        const auto pub = [](const char *what, const std::shared_ptr<TrackPublication> &p) {
            return QStringLiteral("%1 %2/%3").arg(QLatin1String(what), shortName(p->identity), p->trackId);
        };
        // The handlers hold this Member's address, so a Member must stay where it was built.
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
            // Kept so that a test can look at the publication the event carried, such as whether
            // it is local.
            lastMuted = p;
        });
        QObject::connect(r, &MediaRoom::trackUnmuted, [this, pub](const auto &p) { events << pub("unmuted", p); });
        // The order of the list is kept. An empty list gives "speakers " with a trailing space,
        // which some tests use as an end marker.
        QObject::connect(r, &MediaRoom::activeSpeakersChanged, [this](const QStringList &identities) {
            QStringList names;
            for (const QString &identity : identities)
                names << shortName(identity);
            events << "speakers " + names.join(',');
        });
    }

    // An empty token stands for one made for the identity. A failed connect throws out of the
    // await and so fails the test.
    void join(const MediaRoomStandIn &server, const QString &identity, const QString &token = {})
    {
        test::await(room->connect(server.url(), token.isEmpty() ? MediaRoomStandIn::token(identity) : token,
                                  MediaRoomOptions{}));
    }

    // Reads the room's present state and gives null for an unknown identity or sid, since value()
    // falls back to an empty pointer. Call it after the matching "published" event has been seen.
    std::shared_ptr<TrackPublication> publication(const QString &identity, const QString &sid) const
    {
        const auto participant = room->remoteParticipants().value(identity);
        return participant ? participant->publications.value(sid) : nullptr;
    }

    // Searches the whole history, so an event recorded earlier satisfies it at once. Clear the
    // list first, or count, when a second occurrence is meant. False means the event did not come
    // in time.
    bool waitFor(const QString &event) const
    {
        return spinUntil([&] { return events.contains(event); });
    }

    // Declared before the room, so the room is destroyed first and its client outlives it.
    std::unique_ptr<MediaRoomClient> client;
    std::unique_ptr<MediaRoom> room;
    QStringList events;
    std::shared_ptr<TrackPublication> lastMuted;
};

class MediaRoomClientTest : public ::testing::Test {
protected:
    // A timer falls due that long from now (the pong's time-out starts again when a pong is heard).
    bool armedFor(qint64 ms) const
    {
        // The ids come from the armed timers, so each has a due time to read. The match is exact:
        // a timer started before the clock's last advance falls due earlier than now plus its full
        // length and does not count.
        for (TimerId id : clock.armedIds())
            if (clock.dueAndInterval(id)->first == clock.nowMs() + ms)
                return true;
        return false;
    }

    ManualClock clock;
    // Refers to the clock above and is therefore declared after it, so that it is destroyed first.
    ScopedClock scoped{clock};
    MediaRoomStandIn server;
    NamedTransports transports;
};

// fromHex skips the spaces, so the expected bytes may be grouped for reading. Both sides are
// printed again with toHex(' '), which makes a mismatch readable.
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

    // Names the sid the server gives to the next published track, so the later requests have fixed
    // bytes.
    server.trackSids << QStringLiteral("TR_a");
    test::await(b.room->setMicrophoneEnabled(true));
    // Asserted rather than expected, because the next line indexes the list and must not run when
    // it is empty.
    ASSERT_EQ(server.requestsOf(kB, "add_track").size(), 1);
    EXPECT_EQ(server.requestsOf(kB, "add_track")[0].bytes.toHex(' '), hex("2209 0a0163 4002 6801 7001").toHex(' '));

    // The publication exists in a's room only once this event has come; without the wait disable()
    // could be handed null.
    ASSERT_TRUE(a.waitFor("published b2/TR_a"));
    test::await(a.room->disable(a.publication(kB, "TR_a")));
    test::await(b.room->setMicrophoneEnabled(false));
    // The two requests come from different links, so their order at the server is open and each is
    // waited for on its own.
    ASSERT_TRUE(spinUntil([&] { return server.requestsOf(kA, "track_setting").size() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return server.requestsOf(kB, "mute").size() == 1; }));
    EXPECT_EQ(server.requestsOf(kA, "track_setting")[0].bytes.toHex(' '), hex("3a080a0454525f611801").toHex(' '));
    EXPECT_EQ(server.requestsOf(kB, "mute")[0].bytes.toHex(' '), hex("2a080a0454525f611001").toHex(' '));
    EXPECT_TRUE(a.waitFor("muted b2/TR_a")) << "the others hear of the mute";

    test::await(a.room->disconnect());
    // The room's own disconnected event does not show that the server has read the leave request,
    // so the server's record is awaited.
    ASSERT_TRUE(spinUntil([&] { return server.requestsOf(kA, "leave").size() == 1; }));
    EXPECT_EQ(server.requestsOf(kA, "leave")[0].bytes.toHex(' '), hex("42021001").toHex(' '));
    EXPECT_EQ(a.events.last(), "disconnected clientInitiated");
    EXPECT_TRUE(b.waitFor("left a1"));
}

// Global, so the sink's lambda needs no captures. It outlives the test and is cleared before use.
QStringList g_printed;

TEST_F(MediaRoomClientTest, TheQueryIsExactOnlyBinaryFramesGoAndNeitherTokenNorQueryIsLogged)
{
    setDebugPrintSink([](const QString &line) { g_printed << line; });
    g_printed.clear();
    Member a;
    const QString token = MediaRoomStandIn::token(kA);
    a.join(server, kA, token);
    // A dropped link makes the client log something and join a second time, so both the log and
    // the rejoin are covered by the checks below.
    server.drop(kA);
    ASSERT_TRUE(a.waitFor("reconnected"));
    test::await(a.room->disconnect());
    // Flushed while the sink is still set, so that lines held back reach g_printed before it is
    // read.
    flushDebugPrint();
    setDebugPrintSink(nullptr);

    ASSERT_EQ(server.joins.size(), 2);
    EXPECT_EQ(server.joins[0].path(), "/rtc");
    // Compared as raw text, so the order of the parameters counts as well as their values.
    EXPECT_EQ(server.joins[0].query(), "access_token=" + token
                                           + "&auto_subscribe=0&sdk=cpp&version=" DOZ_APP_VERSION
                                             "&protocol=16&client_protocol=1");
    EXPECT_EQ(server.textFrames, 0);
    // Without this the loop below would pass on an empty log and prove nothing.
    ASSERT_FALSE(g_printed.isEmpty()) << "the lost link is logged";
    for (const QString &line : std::as_const(g_printed)) {
        // Looks for the middle of the token's dot-separated parts, which also catches a token that
        // was printed in part.
        EXPECT_FALSE(line.contains(token.section('.', 1, 1))) << line.toStdString();
        EXPECT_FALSE(line.contains("access_token")) << line.toStdString();
        // The port would give away that the server's URL was printed, even with its query cut off.
        EXPECT_FALSE(line.contains(QString::number(server.joins[0].port()))) << line.toStdString();
    }
}

TEST_F(MediaRoomClientTest, TheServersUpdatesBecomeTheRoomsEventsInOrder)
{
    Member a;
    a.join(server, kA);
    struct Row {
        const char *what;
        std::function<void()> step;
        QStringList events;
    };
    // The steps run back to back with no wait between them, so the comparison at the end checks
    // the order across rows as well as inside one. A member who goes while publishing gives two
    // events, the track's before the member's.
    const std::vector<Row> rows{
        {"someone joins", [&] { server.addMember(kB); }, {"joined b2"}},
        {"a track",
         [&] { server.publish(kB, MediaRoomStandIn::Encryption::gcm, 0, 2, "TR_b"); },
         {"published b2/TR_b"}},
        {"muted", [&] { server.setMuted("TR_b", true); }, {"muted b2/TR_b"}},
        {"unmuted", [&] { server.setMuted("TR_b", false); }, {"unmuted b2/TR_b"}},
        {"an unknown sid",
         [&] {
             // Sent straight to kA, for a sid no member published: the room has to pass over both
             // messages without an event.
             server.sendMute(kA, "TR_none", true);
             server.sendUnpublished(kA, "TR_none");
         },
         {}},
        {"unpublished", [&] { server.unpublish("TR_b"); }, {"unpublished b2/TR_b"}},
        {"a second track",
         [&] { server.publish(kB, MediaRoomStandIn::Encryption::gcm, 0, 2, "TR_c"); },
         {"published b2/TR_c"}},
        {"gone", [&] { server.removeMember(kB); }, {"unpublished b2/TR_c", "left b2"}},
    };
    // Drops what the join itself recorded, so that the list starts with the first row.
    a.events.clear();
    QStringList expected;
    for (const Row &row : rows) {
        row.step();
        expected += row.events;
    }
    // An empty speaker list after them marks the end of what they made.
    server.speakers({});
    ASSERT_TRUE(a.waitFor("speakers ")) << a.events.join(" | ").toStdString();
    a.events.removeAll("speakers ");
    EXPECT_EQ(a.events, expected);
    EXPECT_TRUE(a.room->remoteParticipants().isEmpty());
}

// Holding the publication in first keeps the old object alive to the end. The new one therefore
// cannot land at the same address, and comparing the pointers is a sound test of identity.
TEST_F(MediaRoomClientTest, AChangedTrackKeepsItsObjectAndARepublishedOneIsANewObject)
{
    Member a;
    a.join(server, kA);
    server.addMember(kB);
    server.publish(kB, MediaRoomStandIn::Encryption::gcm, 0, 2, "TR_b");
    ASSERT_TRUE(a.waitFor("published b2/TR_b"));
    const auto first = a.publication(kB, "TR_b");
    EXPECT_EQ(first->encryption, FrameEncryption::gcm);
    EXPECT_EQ(first->source, MediaSource::microphone);
    EXPECT_FALSE(first->local);

    server.setMuted("TR_b", true);
    ASSERT_TRUE(a.waitFor("muted b2/TR_b"));
    EXPECT_EQ(a.publication(kB, "TR_b"), first);
    // The mute was written into the object the test already held; a holder of a publication sees
    // its state change without asking again.
    EXPECT_TRUE(first->muted);

    server.unpublish("TR_b");
    server.publish(kB, MediaRoomStandIn::Encryption::none, 0, 2, "TR_b");
    // Counts to two, because waitFor would be content with the first publication. The sid is the
    // same both times; the unpublish between them is what makes a new object.
    ASSERT_TRUE(spinUntil([&] { return a.events.count("published b2/TR_b") == 2; }));
    const auto again = a.publication(kB, "TR_b");
    ASSERT_TRUE(again);
    EXPECT_NE(again, first);
    EXPECT_EQ(again->encryption, FrameEncryption::none);
    EXPECT_FALSE(again->muted);
}

// A mute ordered by the server must reach the user of the room, while one the user makes is
// already known to them. The test sees the first as an event on a, and the second only as an event
// on b.
TEST_F(MediaRoomClientTest, AServerMuteOfTheOwnMicrophoneIsTheLocalMutedEvent)
{
    Member a;
    Member b;
    a.join(server, kA);
    b.join(server, kB);
    server.trackSids << QStringLiteral("TR_mic");
    test::await(a.room->setMicrophoneEnabled(true));
    ASSERT_TRUE(b.waitFor("published a1/TR_mic"));

    server.setMuted("TR_mic", true);
    ASSERT_TRUE(a.waitFor("muted a1/TR_mic"));
    EXPECT_TRUE(a.lastMuted->local);
    EXPECT_EQ(a.lastMuted->source, MediaSource::microphone);
    EXPECT_TRUE(b.waitFor("muted a1/TR_mic"));

    // Its own unmute is no server event, and tells the server.
    a.events.clear();
    // The microphone is already published, so enabling it again lifts the mute instead of adding a
    // track: add_track stays at one, and the one mute request is this unmute.
    test::await(a.room->setMicrophoneEnabled(true));
    ASSERT_TRUE(b.waitFor("unmuted a1/TR_mic"));
    EXPECT_FALSE(a.events.contains("unmuted a1/TR_mic"));
    EXPECT_EQ(server.requestsOf(kA, "mute").size(), 1);
    EXPECT_EQ(server.requestsOf(kA, "add_track").size(), 1);
}

TEST_F(MediaRoomClientTest, SpeakerChangesGiveTheActiveListLoudestFirst)
{
    Member a;
    a.join(server, kA);
    server.addMember(kB);
    server.addMember(kC);
    const QString b = server.sidOf(kB), c = server.sidOf(kC);
    server.speakers({{b, 0.5f, true}, {c, 0.3f, true}});
    server.speakers({{c, 0.9f, true}});
    server.speakers({{b, 0.0f, false}, {QStringLiteral("PA_nobody"), 1.0f, true}});
    server.speakers({{server.sidOf(kA), 0.2f, true}});
    // One event per update is expected, so four updates have to give exactly four.
    ASSERT_TRUE(spinUntil([&] { return a.events.filter("speakers").size() == 4; }));
    EXPECT_THAT(a.events.filter("speakers"),
                ElementsAre("speakers b2,c3", "speakers c3,b2", "speakers c3", "speakers c3,a1"));
}

TEST_F(MediaRoomClientTest, AServersLeaveEndsTheRoomByItsReasonOrRejoins)
{
    // The action decides whether the room ends, and the reason only names the end: reason 2 ends
    // the room as duplicateIdentity with action 0, yet rejoins with action 2. A reason the client
    // does not know, here 42, becomes "unknown".
    const struct {
        int reason;
        int action;
        QStringList events;
    } rows[] = {
        {1, 0, {"disconnected clientInitiated"}},    {2, 0, {"disconnected duplicateIdentity"}},
        {4, 0, {"disconnected participantRemoved"}}, {5, 0, {"disconnected roomDeleted"}},
        {42, 0, {"disconnected unknown"}},           {2, 2, {"reconnecting", "reconnected"}},
        {3, 1, {"reconnecting", "reconnected"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.reason << " " << row.action);
        Member a;
        a.join(server, kA);
        a.events.clear();
        server.leave(kA, row.reason, row.action);
        // Waits for at least as many events as expected, so a surplus does not hang the wait but
        // fails the exact comparison below.
        ASSERT_TRUE(spinUntil([&] { return a.events.size() >= row.events.size(); }));
        if (row.action != 0) { // a link that ended hears nothing more; a new one marks the end
            server.speakers({});
            ASSERT_TRUE(a.waitFor("speakers "));
            a.events.removeAll("speakers ");
        }
        EXPECT_EQ(a.events, row.events);
        // Rows share one server and one identity, so each row disconnects and removes the member
        // before the next one joins.
        test::await(a.room->disconnect());
        server.removeMember(kA);
    }
}

TEST_F(MediaRoomClientTest, MissedPongsRejoinWithTheRefreshedTokenAndTellWhoLeftMeanwhile)
{
    Member a;
    Member b;
    a.join(server, kA);
    b.join(server, kB);
    // The new token goes to a over its link; the rejoin further down has to use it in place of the
    // one given to connect.
    const QString fresh = server.refreshToken(kA);
    server.addMember(kC);
    ASSERT_TRUE(a.waitFor("joined c3")); // after the token, on the same link

    // While pongs come back, the link lives on past the time-out.
    for (int ping = 1; ping <= 4; ++ping) {
        // Each ping must be sent and its pong heard before the clock moves again. Otherwise the
        // time-out would still count from an older pong and could run out although the server
        // answers.
        clock.advance(qint64(server.pingIntervalS) * 1000);
        ASSERT_TRUE(spinUntil([&] { return server.requestsOf(kA, "ping_req").size() == ping; }));
        ASSERT_TRUE(spinUntil([&] { return armedFor(qint64(server.pingTimeoutS) * 1000); })) << "the pong is heard";
    }
    EXPECT_FALSE(a.events.contains("reconnecting"));

    // From here a gets no more pongs and does not hear b leave, so b's going can only come to
    // light through the rejoin.
    server.silence(kA);
    test::await(b.room->disconnect());
    // b must be gone from the server before a returns, or the new join would still list it.
    ASSERT_TRUE(spinUntil([&] { return !server.linked(kB); }));
    a.events.clear();
    // The clock has not moved since the last pong, so the time-out falls due exactly one full
    // length from here: one millisecond less must do nothing.
    clock.advance(qint64(server.pingTimeoutS) * 1000 - 1);
    EXPECT_TRUE(a.events.isEmpty()) << a.events.join(" | ").toStdString();

    clock.advance(1);
    ASSERT_TRUE(a.waitFor("reconnected")) << a.events.join(" | ").toStdString();
    // "left b2" comes before "reconnected", so the member list is already right when the room
    // reports itself back. The member who stayed, c3, is not announced again.
    EXPECT_THAT(a.events, ElementsAre("reconnecting", "left b2", "reconnected"));
    EXPECT_EQ(QUrlQuery(server.joins.last()).queryItemValue("access_token"), fresh);
    EXPECT_EQ(a.room->remoteParticipants().keys(), QStringList{kC});
}

TEST_F(MediaRoomClientTest, RejoinsFollowTheirDelaysAndAskForTheSameTracksAgain)
{
    Member a;
    // Member and track are there before the join, so the publication can be read as soon as the
    // join is done.
    server.addMember(kB);
    server.publish(kB, MediaRoomStandIn::Encryption::gcm, 0, 2, "TR_b");
    a.join(server, kA);
    const auto publication = a.publication(kB, "TR_b");
    test::await(a.room->subscribe(publication));
    test::await(a.room->disable(publication));
    ASSERT_TRUE(spinUntil([&] { return server.requestsOf(kA, "track_setting").size() == 1; }));

    // Set before the drop, so that even the immediate first try is refused.
    server.refuseJoins = true;
    const int joined = int(server.joins.size());
    server.drop(kA);
    ASSERT_TRUE(a.waitFor("reconnecting"));
    // The first try at once, then after 1, 2, 4 and every 8 s.
    QList<int> triesAt;
    for (int second = 0; second <= 31; ++second) {
        // Second 0 compares with the count taken before the drop, because the immediate try may
        // have reached the server before this loop starts.
        const int before = second == 0 ? joined : int(server.joins.size());
        // Seconds in which no timer fell due have no try to wait for. The delays add up to tries
        // at 0, 0+1, 1+2, 3+4 and 7+8, then every 8 seconds.
        if (second > 0 && clock.advance(1000) == 0)
            continue;
        ASSERT_TRUE(spinUntil([&] { return server.joins.size() > before; }));
        triesAt << second;
        // The client heard the refusal and waits for its next try.
        ASSERT_TRUE(spinUntil([&] { return clock.armedCount() == 1 && clock.nextDue() - clock.nowMs() <= 8000; }));
    }
    EXPECT_THAT(triesAt, ElementsAre(0, 1, 3, 7, 15, 23, 31));

    server.refuseJoins = false;
    clock.advance(8000);
    ASSERT_TRUE(a.waitFor("reconnected"));
    EXPECT_EQ(a.publication(kB, "TR_b"), publication) << "a track that stayed keeps its object";
    ASSERT_TRUE(spinUntil([&] { return server.requestsOf(kA, "track_setting").size() == 2; }));
    // Checked without a wait of its own: the subscription must have reached the server by the time
    // the repeated track setting has.
    EXPECT_EQ(server.requestsOf(kA, "subscription").size(), 2);
    EXPECT_EQ(server.requestsOf(kA, "subscription").last().bytes.toHex(), QByteArray("32080a0454525f621001"));
}

TEST_F(MediaRoomClientTest, AMicrophoneOnWhenTheLinkWentIsPublishedAgainAfterTheRejoin)
{
    Member a;
    Member b;
    a.join(server, kA);
    b.join(server, kB);
    // One sid for each add_track: TR_m1 for the first publication and TR_m2 for the one after the
    // rejoin, which lets b's events tell them apart.
    server.trackSids << QStringLiteral("TR_m1") << QStringLiteral("TR_m2");
    test::await(a.room->setMicrophoneEnabled(true));
    ASSERT_TRUE(b.waitFor("published a1/TR_m1"));

    server.drop(kA);
    ASSERT_TRUE(a.waitFor("reconnected"));
    ASSERT_TRUE(b.waitFor("published a1/TR_m2")) << b.events.join(" | ").toStdString();
    // The test enabled the microphone once, so the second request is the client's own doing.
    EXPECT_EQ(server.requestsOf(kA, "add_track").size(), 2);
    EXPECT_TRUE(b.events.contains("unpublished a1/TR_m1")) << "the old track went with the old link";
}

TEST_F(MediaRoomClientTest, AJoinFailsOnARefusedTokenAndOnAServerSilentForTenSeconds)
{
    Member refused;
    EXPECT_THROW(test::await(refused.room->connect(server.url(), QStringLiteral("e30.e30.e30"), {})), std::exception);
    // A join that fails is told by the exception alone; the room gives no event, not even
    // "disconnected".
    EXPECT_TRUE(refused.events.isEmpty());

    QTcpServer silent; // takes the connection and never answers its handshake
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    Member a;
    bool failed = false;
    // Kept in a named variable because the coroutine reads its captures from the lambda object,
    // which has to outlive the suspended join.
    const auto join = [&]() -> QCoro::Task<> {
        try {
            co_await a.room->connect(QStringLiteral("ws://127.0.0.1:%1").arg(silent.serverPort()),
                                     MediaRoomStandIn::token(kA), {});
        } catch (const std::exception &) {
            failed = true;
        }
    };
    // The task starts running here and is not awaited, which leaves the test free to move the
    // clock while the connect hangs.
    QCoro::Task<> joining = join();
    // The client must be waiting on the handshake before time moves, so the TCP connection is
    // awaited first.
    ASSERT_TRUE(spinUntil([&] { return silent.hasPendingConnections(); }));
    clock.advance(9'999);
    EXPECT_FALSE(failed);
    clock.advance(1);
    // Checked without spinning: the failure arrives inside the advance that reaches 10,000 ms.
    EXPECT_TRUE(failed);
    EXPECT_TRUE(a.events.isEmpty());
}

} // namespace
} // namespace doz
