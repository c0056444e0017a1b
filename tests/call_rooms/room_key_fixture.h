#pragma once

// Devices of one room on the stand-in: each with its own client, live socket, keyring, device key
// store and room key session, on the manual clock, beside the stand-in's key coordinator.

#include "api/api.h"
#include "api/live_socket.h"
#include "api/room_key_router.h"
#include "call_rooms/device_key_store.h"
#include "call_rooms/room_key_session.h"
#include "net/live_socket_api.h"
#include "support/stand_in.h"
#include "support/stand_in_room_keys.h"
#include "support/test_helpers.h"
#include "support/test_keyring.h"

#include "box.h"
#include "bytes.h"
#include "device_key.h"
#include "key_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace doz::test {

inline const QString kRoomSession = QStringLiteral("gc_0123456789abcdef0123456789abcdef");

struct RoomDevice {
    RoomDevice(StandIn &server, ManualClock &clock, QString who) : identity(std::move(who)), api(QUrl(server.origin()))
    {
        api.token = QStringLiteral("tok-") + identity;
        LiveSocketOptions options;
        options.clock = &clock;
        // A constant random value makes the retry delay the same in each run, which lets
        // reconnect() step the clock by a fixed amount.
        options.random = [] { return 0.0; };
        socket = std::make_unique<LiveSocket>(socketOriginOf(api), options);
        // Counted before open(), so the wait below is for one connection more than there were.
        // Devices connect one after another, so last() is then this device's connection; if either
        // wait fails, conn stays null.
        const int before = int(server.ws().connections().size());
        socket->open();
        if (server.ws().waitForConnections(before + 1) && spinUntil([this] { return api.roomKeys.hasRoomSocket(); }))
            conn = server.ws().last();
        // Blocks until the key is loaded. A test that needs start() to wait for the keyring must
        // therefore swap in a fresh store first.
        publicKey = test::await(keys->load()).publicB64u();
    }

    // Takes whatever store is in keys at this moment, so a swapped store must be in place before
    // the call. The signals are connected before start() can emit anything.
    RoomKeySession &session(dov::KeyMode mode, const QString &session = kRoomSession)
    {
        RoomKeySessionArgs args;
        args.api = &api;
        args.identity = identity;
        args.keys = keys;
        args.mode = mode;
        args.session = session;
        args.token = QStringLiteral("media-token-") + identity;
        room = std::make_shared<RoomKeySession>(std::move(args));
        QObject::connect(room.get(), &RoomKeySession::events,
                         [this](const dov::KeyClientEvent &event) { events.append(event); });
        QObject::connect(room.get(), &RoomKeySession::eventsClosed, [this] { closed = true; });
        return *room;
    }

    // Every JSON frame this device's sockets sent, in order ("ping" left out).
    QList<QJsonObject> sent(StandIn &server) const
    {
        QList<QJsonObject> out;
        // Matching by token rather than by conn also finds the frames of connections this device
        // has already lost.
        const QByteArray bearer = "Bearer " + api.token.toUtf8();
        for (WsConnection *c : server.ws().connections()) {
            if (c->handshake().headers.value("authorization") != bearer)
                continue;
            for (const QString &text : c->received()) {
                const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
                if (!frame.isEmpty())
                    out << frame;
            }
        }
        return out;
    }

    template<typename Event>
    int count() const
    {
        int n = 0;
        for (const auto &e : events)
            n += std::holds_alternative<Event>(e) ? 1 : 0;
        return n;
    }

    QString identity;
    Api api;
    TestKeyring keyring;
    // Built from keyring, so it has to be declared after it.
    std::shared_ptr<DeviceKeyStore> keys = createDeviceKeyStore(keyring);
    std::unique_ptr<LiveSocket> socket;
    WsConnection *conn = nullptr;
    QString publicKey;
    std::shared_ptr<RoomKeySession> room;
    QList<dov::KeyClientEvent> events;
    bool closed = false;
};

// A member played by the key library itself: it seals boxes for the device under test.
struct Peer {
    QString identity;
    dov::DeviceKeyPair pair = dov::DeviceKeyPair::generate();

    QJsonObject member() const { return {{"p", identity}, {"public_key", pair.publicB64u()}}; }
    QJsonObject box(const RoomDevice &to, std::int64_t epoch, const QByteArray &key) const
    {
        return StandInRoomKeys::sealedBox(kRoomSession, identity, pair, to.identity, to.publicKey, epoch, key);
    }
};

inline QJsonObject roster(const QJsonArray &members)
{
    return {{"type", "room_roster"}, {"session", kRoomSession}, {"members", members}};
}

inline QJsonObject accepted(std::int64_t epoch, const QString &holder)
{
    // The cast picks one QJsonValue constructor on platforms where std::int64_t and qint64 are
    // different types.
    return {{"type", "room_key_commit"},
            {"session", kRoomSession},
            {"epoch", qint64(epoch)},
            {"accepted", true},
            {"holder", holder}};
}

struct RoomKeysFixture : ::testing::Test {
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInRoomKeys coordinator{server};
    std::vector<std::unique_ptr<RoomDevice>> devices;

    RoomDevice &device(const QString &identity)
    {
        // Held by pointer so that references given out earlier survive the growth of the vector,
        // and so that the this captured in a device's callbacks stays valid.
        devices.push_back(std::make_unique<RoomDevice>(server, clock, identity));
        EXPECT_NE(devices.back()->conn, nullptr);
        return *devices.back();
    }

    // Drops the device's connection and lets its socket come back (the retry delay is pinned).
    void reconnect(RoomDevice &d)
    {
        const int before = int(server.ws().connections().size());
        d.conn->drop();
        // The loss must be seen first: otherwise the last wait could pass on the old socket, and
        // the clock could move before a retry is pending.
        ASSERT_TRUE(spinUntil([&] { return !d.api.roomKeys.hasRoomSocket(); }));
        clock.advance(1000);
        ASSERT_TRUE(server.ws().waitForConnections(before + 1));
        ASSERT_TRUE(spinUntil([&] { return d.api.roomKeys.hasRoomSocket(); }));
        d.conn = server.ws().last();
    }
};

} // namespace doz::test
