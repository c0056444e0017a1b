// The media room connection over the scripted media-room client, with a real room key session on a
// live socket to the stand-in: a member played by the key library seals the keys for it.
#include "room_key_fixture.h"

#include "call_rooms/live_kit_room.h"
#include "models/json_read.h"
#include "support/fake_media_room.h"
#include "support/print_qstring.h"

#include "bytes.h"
#include "room_key.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace live_kit_room_test {

using namespace doz;
using doz::test::accepted;
using doz::test::FakeMediaRoom;
using doz::test::FakeMediaRoomClient;
using doz::test::Peer;
using doz::test::RoomDevice;
using doz::test::roster;
using doz::test::spinUntil;

namespace {

const QString kAn = QStringLiteral("p_00000000000000a1");
const QString kBinh = QStringLiteral("p_00000000000000b2");
const QString kCuong = QStringLiteral("p_00000000000000c3");
const QString kUrl = QStringLiteral("wss://media.example");

// Collects what the connection reports in plain lists, so a test compares whole sequences and
// notices a report too many as well as one missing.
struct LiveKitRoomTest : test::RoomKeysFixture {
    std::shared_ptr<FakeMediaRoomClient> client = std::make_shared<FakeMediaRoomClient>();
    RoomDevice *an = nullptr;
    Peer binh{kBinh};
    std::unique_ptr<LiveKitRoom> room;
    QStringList errors;
    QStringList disconnects;
    int reconnects = 0;
    QStringList states;
    QList<QStringList> speakers;
    // Empty until the first report, which tells "nothing reported yet" from "nobody is in the
    // map".
    std::optional<QMap<QString, bool>> muted;
    QList<bool> serverMuted;
    bool closed = false;

    // A started key session that waits for a key, and the connection over it.
    void make()
    {
        an = &device(kAn);
        // In this mode the session does not make a key itself, so the tests decide with commit()
        // when the first one exists.
        test::await(an->session(dov::KeyMode::wait).start());
        room = makeLiveKitRoom({.keys = an->room,
                                .client = client,
                                .onDisconnected = [this](const QString &reason) { disconnects << reason; },
                                .onError = [this](const QString &code) { errors << code; },
                                .onReconnected = [this] { ++reconnects; }});
        QObject::connect(room.get(), &LiveKitRoom::connectionState, [this](const QString &s) { states << s; });
        QObject::connect(room.get(), &LiveKitRoom::activeSpeakers, [this](const QStringList &s) { speakers << s; });
        QObject::connect(room.get(), &LiveKitRoom::remoteMuted, [this](const QMap<QString, bool> &m) { muted = m; });
        QObject::connect(room.get(), &LiveKitRoom::localMutedByServer, [this](bool m) { serverMuted << m; });
        QObject::connect(room.get(), &LiveKitRoom::streamsClosed, [this] { closed = true; });
    }

    // Takes the short name inside the fixture, so signals are hooked up with QObject::connect
    // written out. Errors of the connection come out of the await as exceptions.
    void connect(const QJsonArray &ice = {}) { test::await(room->connect(ice, QStringLiteral("media-token"), kUrl)); }

    // There is a room after connect() has created it and until leaving disposes of it.
    FakeMediaRoom &media() { return *client->room; }

    // Binh seals the epoch's key to this device and the server commits it.
    dov::RoomKey commit(std::int64_t epoch)
    {
        // The bytes differ from epoch to epoch: 'b' for 1, 'q' for 16 and 'r' for 17. A key used
        // for the wrong epoch therefore shows up in a comparison.
        const QByteArray key(32, char('a' + epoch % 26));
        if (epoch == 1)
            an->conn->sendJson(roster({binh.member()}));
        // The sealed key goes first; the commit that follows refers to a key the device already
        // holds.
        an->conn->sendJson(binh.box(*an, epoch, key));
        an->conn->sendJson(accepted(epoch, kBinh));
        EXPECT_TRUE(spinUntil([&] { return an->room->epoch() == epoch; }));
        return dov::RoomKey(key, epoch);
    }

    // Runs the queue up to here (a silencing of nobody touches nothing).
    void drain() { test::await(room->setSilenced(QStringLiteral("p_ffffffffffffffff"), false)); }

    // The log from entry `from` on.
    QStringList since(qsizetype from) const { return client->log.mid(from); }
};

} // namespace

TEST_F(LiveKitRoomTest, KeyEventsBeforeConnectAreHeldAndAppliedInOrderOnceTheProviderExists)
{
    make();
    const dov::RoomKey key = commit(1); // KeyLoad for both, KeySwitch 1, MicAllowed
    // The key events have arrived, but with no provider to take them they must not reach the
    // client yet.
    EXPECT_TRUE(client->log.isEmpty());
    connect();
    const QString slot1 = QStringLiteral("key %1 1");
    // The whole log is compared, so an extra call or a changed order fails too. The key is in its
    // slot before the key index points there, and the index is set again after connecting.
    EXPECT_EQ(client->log,
              (QStringList{"provider", "room",
                           // the held events: the load, the switch, the allowance
                           slot1.arg(kAn), slot1.arg(kBinh), slot1.arg(kAn), "keyIndex 1", "mic off", "mic off",
                           // the key the session already had, as a switch
                           slot1.arg(kAn), slot1.arg(kAn), "keyIndex 1", "mic off",
                           // the connection, then the room brought in line
                           "connect " + kUrl, "keyIndex 1", "mic off"}));
    for (const QString &text : std::as_const(client->keys->texts)) {
        EXPECT_EQ(text.size(), 43);
        EXPECT_EQ(text, dov::b64u(key.bytes()));
    }
    EXPECT_EQ(states, (QStringList{"connecting", "connected"}));

    // The own identity's latest slot follows the switch, not the last load.
    EXPECT_EQ(media().options.keyProvider->getLatestIndex(kAn), 1);

    // A switch to an epoch the ring lacks changes nothing, the microphone included.
    test::await(room->setMicEnabled(true));
    // The microphone is on before the unknown switch, so a step that turned it off as a precaution
    // would be seen.
    EXPECT_TRUE(media().microphoneOn);
    const auto before = client->log.size();
    // Sent straight from the session object, since the server would not commit an epoch this
    // device has no key for.
    emit an->room->events(dov::KeySwitch{9});
    drain();
    EXPECT_EQ(since(before), QStringList{});
    EXPECT_TRUE(media().microphoneOn);
}

TEST_F(LiveKitRoomTest, TheMicrophoneWaitsForTheCommittedKeyAndTheOwnersNextWish)
{
    make();
    connect();
    test::await(room->setMicEnabled(true));
    // A wish made before there is a committed key is refused and not remembered.
    EXPECT_FALSE(room->micWanted());
    EXPECT_FALSE(client->log.contains("mic on"));

    commit(1);
    // With the key's events fully handled the microphone is still off: the key permits it, and the
    // owner has to ask again.
    drain();
    EXPECT_FALSE(media().microphoneOn);
    EXPECT_FALSE(client->log.contains("mic on"));

    test::await(room->setMicEnabled(true));
    EXPECT_TRUE(room->micWanted());
    EXPECT_TRUE(media().microphoneOn);
    EXPECT_EQ(client->log.last(), "mic on");
    test::await(room->setMicEnabled(false));
    EXPECT_FALSE(media().microphoneOn);
}

// Holds each key set open to show that the next step waits for it. A switch that overtook a load
// would point the key index at a slot not filled yet.
TEST_F(LiveKitRoomTest, KeysLoadAtTheEpochsSlotOneIdentityAfterAnotherEachAwaited)
{
    make();
    connect();
    // With Binh in the media room the switch sets that member's key again as well; in the first
    // test, where nobody had joined, it set the own key alone.
    media().join(kBinh);
    drain();
    client->holdKeys = true;
    const auto start = client->log.size();
    commit(1);
    // Each key set holds the queue until it ends.
    for (const QString &who : {kAn, kBinh, kAn, kBinh}) {
        ASSERT_TRUE(spinUntil([&] { return client->keys->heldKeys() == 1; })) << who.toStdString();
        // Gives the queue a chance to run on, so that a second key set started too early would
        // show in the log.
        test::spinOnce();
        EXPECT_EQ(client->log.last(), QStringLiteral("key %1 1").arg(who));
        client->keys->releaseKey();
    }
    client->holdKeys = false;
    drain();
    EXPECT_EQ(since(start), (QStringList{"key " + kAn + " 1", "key " + kBinh + " 1", "key " + kAn + " 1",
                                         "key " + kBinh + " 1", "keyIndex 1", "mic off", "mic off"}));

    struct Case {
        std::int64_t epoch;
        int slot;
    };
    // The ring has 16 slots and the slot is the epoch modulo 16: epoch 16 goes to slot 0 and 17 to
    // slot 1, overwriting the key of epoch 1.
    for (const Case c : {Case{16, 0}, Case{17, 1}}) {
        SCOPED_TRACE(c.epoch);
        const auto from = client->log.size();
        const dov::RoomKey key = commit(c.epoch);
        drain();
        const QString at = QStringLiteral(" %1").arg(c.slot);
        EXPECT_EQ(since(from), (QStringList{"key " + kAn + at, "key " + kBinh + at, "key " + kAn + at,
                                            "key " + kBinh + at, "keyIndex" + at, "mic off"}));
        EXPECT_EQ(client->keys->texts.last(), dov::b64u(key.bytes()));
    }
}

TEST_F(LiveKitRoomTest, RemoteAudioIsSubscribedOncePerPublicationAndFollowsSilencing)
{
    make();
    connect();
    media().join(kBinh);
    drain();
    ASSERT_TRUE(muted);
    EXPECT_EQ(*muted, (QMap<QString, bool>{{kBinh, true}})); // no audio counts as muted

    // The video publication must lead to no subscription, though it is published ahead of the
    // audio.
    media().publish(kBinh, "TR_b", FrameEncryption::gcm, MediaKind::video);
    media().publish(kBinh, "TR_a");
    drain();
    EXPECT_EQ(client->log.filter("subscribe"), QStringList{"subscribe " + kBinh + "/TR_a"});
    EXPECT_EQ(*muted, (QMap<QString, bool>{{kBinh, false}}));

    // Published again: a new object, subscribed once; a synchronisation asks for none again.
    media().publish(kBinh, "TR_a");
    emit media().reconnected();
    drain();
    // One subscription for each of the two TR_a objects; the reconnect in between adds none.
    EXPECT_EQ(client->log.filter("subscribe").size(), 2);

    // Replaced while its job waited behind a key set: the old object is not touched.
    client->holdKeys = true;
    // Occupies the queue with a key set that is held, so both publications of TR_c are in place
    // before either of their jobs runs.
    emit an->room->events(dov::KeyLoad{dov::RoomKey(QByteArray(32, 'k'), 2), {kAn}});
    media().publish(kBinh, "TR_c");
    media().publish(kBinh, "TR_c");
    ASSERT_TRUE(spinUntil([&] { return client->keys->heldKeys() == 1; }));
    client->keys->releaseKey();
    client->holdKeys = false;
    drain();
    EXPECT_EQ(client->log.filter("TR_c"), QStringList{"subscribe " + kBinh + "/TR_c"});

    // Silenced before publishing: disabled right after the subscription; heard again when let go.
    test::await(room->setSilenced(kCuong, true));
    media().join(kCuong);
    media().publish(kCuong, "TR_d");
    drain();
    test::await(room->setSilenced(kCuong, false));
    // The track is subscribed even while its member is silenced, so that letting go needs an
    // enable and not a new subscription.
    EXPECT_EQ(client->log.filter(kCuong), (QStringList{"subscribe " + kCuong + "/TR_d", "disable " + kCuong + "/TR_d",
                                                       "enable " + kCuong + "/TR_d"}));
}

TEST_F(LiveKitRoomTest, UnencryptedAudioIsNeverHeard)
{
    make();
    connect();
    media().join(kBinh);
    // Marked as unencrypted when it is published, so it is refused before a subscription is made.
    media().publish(kBinh, "TR_plain", FrameEncryption::none);
    drain();
    EXPECT_EQ(errors, QStringList{"unencrypted_track"});
    EXPECT_TRUE(client->log.filter("subscribe").isEmpty());

    const auto publication = media().publish(kBinh, "TR_a");
    drain();
    // The publication was encrypted when it was subscribed; this changes it afterwards, so the
    // check on delivery is the one that has to notice.
    publication->encryption = FrameEncryption::none; // what the subscribed track turned out to be
    // At once, while the queue still waits on a key set.
    client->holdKeys = true;
    emit an->room->events(dov::KeyLoad{dov::RoomKey(QByteArray(32, 'k'), 2), {kAn}});
    media().deliver(publication);
    // Disabling does not wait its turn in the queue. Otherwise the plain audio could be heard for
    // as long as the key set takes.
    EXPECT_EQ(client->log.last(), "track disable TR_a");
    EXPECT_EQ(errors, (QStringList{"unencrypted_track", "unencrypted_track"}));
    client->keys->releaseKey();
    client->holdKeys = false;
    drain();
    // Once the queue moves again, the slower part of the clean-up follows: the subscription is
    // dropped and the track stopped.
    EXPECT_EQ(client->log.mid(client->log.size() - 3),
              (QStringList{"track disable TR_a", "unsubscribe " + kBinh + "/TR_a", "track stop TR_a"}));
}

TEST_F(LiveKitRoomTest, AFailedStepTurnsTheMicrophoneOffForGood)
{
    make();
    connect();
    commit(1);
    test::await(room->setMicEnabled(true));
    ASSERT_TRUE(media().microphoneOn);

    // Makes the client's subscribe step fail, which has nothing to do with the microphone itself.
    client->failing << "subscribe";
    media().join(kBinh);
    media().publish(kBinh, "TR_a");
    drain();
    EXPECT_EQ(errors, QStringList{"room_encryption"});
    // One failed step marks the whole connection as failed, and its microphone goes off along with
    // it.
    EXPECT_TRUE(room->failed());
    EXPECT_FALSE(media().microphoneOn);

    // The client works again from here on, so what keeps the microphone off is the connection's
    // own memory of the failure.
    client->failing.clear();
    const auto before = client->log.size();
    test::await(room->setMicEnabled(true));
    commit(2);
    drain();
    EXPECT_FALSE(since(before).contains("mic on"));
    EXPECT_FALSE(media().microphoneOn);
    // The later attempts do not report the error a second time.
    EXPECT_EQ(errors.size(), 1);
}

TEST_F(LiveKitRoomTest, FramesThatCannotBeDecryptedAskTheStandInForTheKey)
{
    make();
    connect();
    // Counts the key requests among the frames this device has sent to the server.
    const auto requests = [&] {
        int n = 0;
        for (const QJsonObject &frame : an->sent(server))
            n += frame.value("type") == "room_key_request" ? 1 : 0;
        return n;
    };
    struct Case {
        FrameCryptorState state;
        int asks;
    };
    // A missing key and a failed decryption each ask once; the good state and the ratcheted one
    // ask for nothing.
    for (const Case c : {Case{FrameCryptorState::missingKey, 1}, Case{FrameCryptorState::ok, 0},
                         Case{FrameCryptorState::decryptionFailed, 1}, Case{FrameCryptorState::keyRatcheted, 0}}) {
        SCOPED_TRACE(int(c.state));
        clock.advance(2000); // past the key client's one request a second
        const int before = requests();
        emit media().frameCryptorStateChanged(kBinh, c.state);
        if (c.asks)
            EXPECT_TRUE(spinUntil([&] { return requests() == before + 1; }));
        // Leaves time for a request that should not come, since a count taken at once would miss
        // it.
        test::spinOnce();
        EXPECT_EQ(requests(), before + c.asks);
    }
}

TEST_F(LiveKitRoomTest, TheServerMutingTheWantedMicrophoneIsReported)
{
    make();
    connect();
    const auto mic = media().microphone;
    media().serverMute(mic, true); // neither wanted nor committed yet
    EXPECT_TRUE(serverMuted.isEmpty());
    media().serverMute(mic, false);
    commit(1);
    test::await(room->setMicEnabled(true));
    media().serverMute(mic, true);
    media().serverMute(mic, false);
    // The first mute is kept quiet because nobody wanted the microphone, but its lifting is
    // reported, hence the leading false. The other two come from the mute and unmute after it was
    // turned on.
    EXPECT_EQ(serverMuted, (QList<bool>{false, true, false}));
}

TEST_F(LiveKitRoomTest, ClientEventsReachTheOwner)
{
    make();
    connect();
    const auto before = client->log.size();
    emit media().reconnecting();
    emit media().reconnected();
    emit media().activeSpeakersChanged({kBinh, kCuong});
    emit media().disconnected("participantRemoved");
    drain();
    EXPECT_EQ(states, (QStringList{"connecting", "connected", "reconnecting", "connected", "disconnected"}));
    // Coming back counts as a reconnection; the first connect does not, though both report
    // "connected".
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(since(before), QStringList{"mic off"}); // the synchronisation after the reconnect
    EXPECT_EQ(speakers, (QList<QStringList>{{kBinh, kCuong}}));
    EXPECT_EQ(disconnects, QStringList{"participantRemoved"});
}

// Leaving and a failing connect must end in the same clean-up, so both run through the same
// checks, each with a new client and a new connection.
TEST_F(LiveKitRoomTest, LeaveReleasesEverythingAndAnInstanceIsNeverReused)
{
    for (const bool connectFails : {false, true}) {
        SCOPED_TRACE(connectFails);
        client = std::make_shared<FakeMediaRoomClient>();
        if (connectFails)
            client->failing << "connect";
        closed = false;
        disconnects.clear();
        make();
        try {
            connect();
            // Reached only when connect() did not throw, which must then be the case without the
            // scripted failure.
            EXPECT_FALSE(connectFails);
            test::await(room->leave());
        } catch (const std::runtime_error &) {
            EXPECT_TRUE(connectFails);
        }
        EXPECT_TRUE(room->hasLeft());
        // The microphone goes off before the room is disconnected, and the room is disposed of
        // last.
        EXPECT_EQ(client->log.mid(client->log.size() - 3), (QStringList{"mic off", "disconnect", "dispose"}));
        EXPECT_TRUE(closed);
        EXPECT_TRUE(an->closed); // the key session is disposed
        EXPECT_TRUE(client->providerGone);
        EXPECT_TRUE(client->room.isNull());
        EXPECT_TRUE(disconnects.isEmpty()); // the own leave is told to nobody

        // After leaving, calls are accepted and do nothing, and a second leave() is harmless. Only
        // connecting again is an error.
        const auto before = client->log.size();
        test::await(room->setMicEnabled(true));
        test::await(room->setSilenced(kBinh, true));
        test::await(room->leave());
        EXPECT_EQ(client->log.size(), before);
        try {
            connect();
            ADD_FAILURE() << "connected twice";
        } catch (const RoomStateError &e) {
            EXPECT_STREQ(e.what(), "Phòng đã nối hoặc đã rời");
        }
        an->room->dispose();
    }
}

TEST_F(LiveKitRoomTest, IceServersAndTheOptionsTheClientIsGiven)
{
    make();
    QJsonArray turns;
    QStringList turnUrls;
    for (int i = 0; i < 10; ++i) {
        turnUrls << QStringLiteral("turn:t%1.example:3478").arg(i);
        turns.append(QJsonObject{{"urls", turnUrls.last()}, {"username", "u"}, {"credential", "c"}});
    }
    QJsonArray ice{QJsonObject{{"urls", "stun:s.example"}}};
    for (const QJsonValue &turn : std::as_const(turns))
        ice.append(turn);
    // An entry that is a bare string and no object is skipped; it is the one of the 14 entries
    // that has no server below.
    ice.append("turn:bare.example");
    ice.append(QJsonObject{{"urls", QJsonArray{"turns:a.example", 5, "turn:b.example"}}, {"username", "v"}});
    ice.append(QJsonObject{{"credential", "only"}});
    connect(ice);

    const QList<IceServer> servers = media().connectOptions->iceServers;
    // One STUN server, ten TURN servers, the entry with two addresses and the one with a
    // credential alone: 13 in the order given.
    ASSERT_EQ(servers.size(), 13);
    EXPECT_EQ(servers[0].urls, QStringList{"stun:s.example"});
    EXPECT_FALSE(servers[0].username);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(servers[1 + i].urls, QStringList{turnUrls[i]});
        EXPECT_EQ(servers[1 + i].username, "u");
        EXPECT_EQ(servers[1 + i].credential, "c");
    }
    // The number inside the list of addresses is left out and the strings around it are kept.
    EXPECT_EQ(servers[11].urls, (QStringList{"turns:a.example", "turn:b.example"}));
    EXPECT_EQ(servers[11].username, "v");
    EXPECT_FALSE(servers[11].credential);
    // An entry without addresses is still passed on, with an empty list.
    EXPECT_TRUE(servers[12].urls.isEmpty());
    EXPECT_EQ(servers[12].credential, "only");
    EXPECT_EQ(media().token, "media-token");

    // Each member has keys of its own, and the ring of 16 is what makes epoch 16 use slot 0 in the
    // key loading test.
    const FrameKeyOptions keys = *client->keyOptions;
    EXPECT_FALSE(keys.sharedKey);
    EXPECT_EQ(keys.ringSize, 16);
    EXPECT_EQ(keys.ratchetWindow, 0);
    EXPECT_EQ(keys.failureTolerance, -1);
    EXPECT_TRUE(keys.dropWhileNotReady);
    // The same options must hold where the room is created and where it connects, so both copies
    // are checked.
    for (const MediaRoomOptions &o : {media().options, *media().connectOptions}) {
        EXPECT_NE(o.keyProvider, nullptr);
        EXPECT_EQ(o.encryption, FrameEncryption::gcm);
        // Subscribing is the connection's own task, because it has to look at the encryption of a
        // publication first.
        EXPECT_FALSE(o.autoSubscribe || o.adaptiveStream || o.dynacast);
        EXPECT_EQ(o.protocolVersion, 16);
        EXPECT_EQ(o.clientProtocol, 1);
        EXPECT_EQ(o.connectTimeout.count(), 10'000);
        EXPECT_EQ(o.iceRestartTimeout.count(), 10'000);
        EXPECT_TRUE(o.dtx);
    }

    // A refreshed ticket is for the next reconnection only.
    room->updateIceServers({QJsonObject{{"urls", "turn:new.example"}, {"username", "n"}, {"credential", "k"}}});
    ASSERT_TRUE(media().reconnectOptions);
    EXPECT_EQ(media().reconnectOptions->iceServers.size(), 1);
    EXPECT_EQ(media().reconnectOptions->iceServers[0].urls, QStringList{"turn:new.example"});
    EXPECT_EQ(media().reconnectOptions->protocolVersion, 16);
    EXPECT_FALSE(media().reconnectOptions->autoSubscribe);
    // The options of the running connection keep their 13 servers.
    EXPECT_EQ(media().connectOptions->iceServers.size(), 13);
}

TEST_F(LiveKitRoomTest, AnIceEntryWhoseUrlsIsANumberFailsTheConnect)
{
    make();
    try {
        // A number in place of the addresses themselves is an error, unlike a number within a list
        // of them, which is skipped.
        connect({QJsonObject{{"urls", 7}}});
        ADD_FAILURE() << "connected";
    } catch (const TypeError &) {
    }
    EXPECT_TRUE(room->hasLeft());
    // The entries are read before the client is asked to connect, so no connection is attempted,
    // and the room is still disposed of.
    EXPECT_TRUE(client->log.filter("connect " + kUrl).isEmpty());
    EXPECT_EQ(client->log.last(), "dispose");
}

} // namespace live_kit_room_test
