// A whole room join through RoomCalls with the real media-room library, against the three
// stand-ins: the service (join reply), its key coordinator, and the media server, where another
// member already talks with an 880 Hz tone under the room's key.

#include "call_rooms/media_room_client.h"
#include "call_rooms/media_room_unit.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/room_key_fixture.h"
#include "calls/call_devices.h"
#include "calls/turn_tickets.h"
#include "media_room/media_room_entry.h"
#include "media_room/media_transport.h"
#include "media_room/transport.h"
#include "support/media_room/media_room_stand_in.h"
#include "support/no_media.h"
#include "support/stand_in_calls.h"
#include "support/stand_in_rooms.h"
#include "support/test_helpers.h"
#include "tone_share.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace doz {
namespace {

using test::MediaRoomStandIn;
using test::Peer;
using test::RoomDevice;
using test::spinUntil;
using test::StandInCalls;
using test::StandInRooms;
using test::toneShare;

// Two members share one media server: a talker built directly on the library's client with a key
// set by hand, and a joiner that goes through RoomCalls and gets its key from the coordinator.
// joinActive() brings both to the point where the talker's tone is found in the file that serves
// as the joiner's speaker. The tests go on from there, one leaving the room and one losing the
// media server. Media runs in real time through GStreamer, while the controller's delays follow
// the fixture's clock.
const QString kRoomJoiner = QStringLiteral("p_00000000000000a1");
const QString kRoomTalker = QStringLiteral("p_00000000000000b2");
constexpr qint64 kJoinGroup = -1'000'000'000'005;

// Whether the file's last 100 ms hold that tone.
bool playsTone(const QString &path, double frequency)
{
    QFile file(path);
    // Too little sound so far is a plain false, since callers ask again while the file grows.
    if (!file.open(QIODevice::ReadOnly) || file.size() < 9600)
        return false;
    // The file may end in the middle of a 16-bit sample, so its size is rounded down to even:
    // 10,001 bytes start the read at 10,000 - 9,600 = 400.
    file.seek((file.size() & ~qint64(1)) - 9600);
    const QByteArray bytes = file.read(9600);
    std::vector<std::int16_t> samples(std::size_t(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    double energy = 0;
    for (const std::int16_t s : samples)
        energy += double(s) * s;
    // The root mean square must pass 200 first, so that near silence is not judged by its tone
    // share. The tone then has to make up more than half.
    return std::sqrt(energy / double(samples.size())) > 200 && toneShare(samples, frequency) > 0.5;
}

// The base fixture brings the service, coordinator, clock and devices. Members here are destroyed
// in reverse order, so what is pointed to, such as factories and keys, is declared before what
// points to it.
struct RoomJoin : test::RoomKeysFixture {
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no pipeline starts outside the
        // namespace.
        if (qgetenv("DOZ_TEST_NETNS") != "1")
            GTEST_SKIP() << "real media runs in MediaRoom.InANetworkNamespace";
        media.carryMedia();
    }
    ~RoomJoin() override
    {
        // The controller goes first, then the loader with the client it captured, while the
        // transport factory that client points to still exists. The talker's room is null when the
        // test was skipped or stopped early.
        rooms.reset();
        installMediaRoomUnit({});
        if (talkerRoom)
            talkerRoom->dispose();
    }

    // This device joins through RoomCalls while the other member talks, and hears it.
    void joinActive()
    {
        // The same key takes two paths: raw to the coordinator, as text to the talker's key
        // provider. If they differed, the joiner could not decrypt the tone.
        const QByteArray key(32, 'k');
        const QString keyText = dov::b64u(key);
        // The other member: in the room first, seated in the key coordinator (so the join waits for its
        // key, which the coordinator seals to this device), talking under epoch 1.
        coordinator.seat(StandInRooms::kSession, kRoomTalker, key, 2, QStringLiteral("Lan"));
        RoomTransportOptions talking;
        talking.audio.micSource = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=880");
        talking.audio.playback = QStringLiteral("fakesink name=speaker sync=false async=false");
        talkerTransports.reset(doz_media_room_transports(&talking));
        talkerClient.reset(doz_media_room_client(talkerTransports.get()));
        talkerKeys = test::await(talkerClient->makeKeyProvider(FrameKeyOptions{}));
        test::await(talkerKeys->setKey(kRoomTalker, 1, keyText));
        // Setting the key only stores it under index 1; this makes it the one the talker's frames
        // are encrypted with.
        talkerKeys->setCurrentIndex(1);
        MediaRoomOptions talkerOptions;
        // A bare pointer, so talkerKeys has to live longer than the room made with it.
        talkerOptions.keyProvider = talkerKeys.get();
        talkerRoom = talkerClient->makeRoom(talkerOptions);
        test::await(talkerRoom->connect(media.url(), MediaRoomStandIn::token(kRoomTalker), talkerOptions), 15000);
        test::await(talkerRoom->setMicrophoneEnabled(true), 15000);

        // This device joins with the program's client, its speaker a file.
        played = dir.path() + QStringLiteral("/played.raw");
        RoomTransportOptions joining;
        // The joiner's own microphone is 440 Hz, so 880 Hz in its speaker file can only have come
        // from the talker.
        joining.audio.micSource = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=440");
        // Unbuffered, so that samples are in the file as soon as they are played and playsTone()
        // can follow them.
        joining.audio.playback = QStringLiteral("filesink name=speaker buffer-mode=unbuffered sync=false async=false "
                                                "location=%1")
                                     .arg(played);
        joinerTransports.reset(doz_media_room_transports(&joining));
        std::shared_ptr<MediaRoomClient> client(doz_media_room_client(joinerTransports.get()));
        // Takes the place of the loader that opens the library from the program's folder, so
        // RoomCalls gets a client with the test's own audio.
        installMediaRoomUnit([client]() -> QCoro::Task<std::shared_ptr<MediaRoomClient>> { co_return client; });
        stand.identity = kRoomJoiner;
        stand.reply[QStringLiteral("url")] = media.url();
        stand.reply[QStringLiteral("people")] = 2;
        RoomDevice &me = device(kRoomJoiner);
        tickets = makeTurnTickets(me.api);
        // The arguments are largely bare pointers to fixture members, which is why rooms is
        // declared last and reset first.
        RoomCallsArgs args;
        args.api = &me.api;
        args.deviceId = QStringLiteral("dev-1");
        args.devices = &devices;
        args.turnTickets = tickets.get();
        args.keys = me.keys;
        args.clock = &clock;
        rooms = std::make_unique<RoomCalls>(std::move(args));

        test::await(rooms->startOrJoin(kJoinGroup), 15000);
        ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }, 15000)) << int(rooms->phase());
        EXPECT_TRUE(rooms->micAllowed());
        // The tone shows the whole path working: the key was received, the track subscribed and
        // its frames decrypted.
        ASSERT_TRUE(spinUntil([&] { return playsTone(played, 880); }, 5000));
    }

    QTemporaryDir dir;
    QString played;
    MediaRoomStandIn media;
    StandInRooms stand{server, coordinator};
    StandInCalls calls{server};
    CallDevices devices{nullptr, std::make_shared<test::NoMedia>()};
    std::unique_ptr<MediaTransportFactory> joinerTransports;
    std::unique_ptr<MediaTransportFactory> talkerTransports;
    std::unique_ptr<MediaRoomClient> talkerClient;
    std::unique_ptr<FrameKeyProvider> talkerKeys;
    std::unique_ptr<MediaRoom> talkerRoom;
    std::unique_ptr<TurnTickets> tickets;
    std::unique_ptr<RoomCalls> rooms;
};

TEST_F(RoomJoin, AJoinThroughRoomCallsHearsTheOtherMemberAndLeavesTheMediaServer)
{
    joinActive();
    // A failed ASSERT inside joinActive() returns from that function alone, so the test has to
    // check and stop by itself.
    ASSERT_FALSE(HasFatalFailure());
    test::await(rooms->leave());
    EXPECT_TRUE(spinUntil([&] { return !media.requestsOf(kRoomJoiner, QStringLiteral("leave")).isEmpty(); }));
}

TEST_F(RoomJoin, AMediaServerGoneForTheControllersThirtySecondsLosesTheRoom)
{
    joinActive();
    ASSERT_FALSE(HasFatalFailure());
    // Refused before the drop, so no rejoin can slip through between the two.
    media.refuseJoins = true;
    const qsizetype joined = media.joins.size();
    media.drop(kRoomJoiner);
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::reconnecting; }));
    // Each second the client may try again, and the server is not there.
    for (int second = 1; second < 30; ++second) {
        clock.advance(1000);
        // A short spin whose result is ignored: it gives the client a moment to try and be
        // refused, and the next line judges the phase.
        spinUntil([&] { return rooms->phase() != RoomPhase::reconnecting; }, 2);
        ASSERT_EQ(rooms->phase(), RoomPhase::reconnecting) << second;
    }
    // At least four new joins must have been tried, so the room is held open by a client that
    // keeps trying, not by one that gave up.
    EXPECT_GT(media.joins.size(), joined + 3);
    // The 29 steps above plus this one make the full thirty seconds; the room has to be lost now
    // and not a second sooner.
    clock.advance(1000);
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::lost; }));
    EXPECT_EQ(rooms->code(), "reconnect");
}

} // namespace
} // namespace doz
