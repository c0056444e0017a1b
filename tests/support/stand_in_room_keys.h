#pragma once

// The server's room key coordinator on the stand-in's live socket. Members of a room session are
// registered with the connection they speak on; the first of a session is told to create, the rest
// to wait. It sends "room_roster" ("p", "id", "name", "public_key") to every member on each change,
// relays boxes to "to" with "from", accepts an epoch's first "room_key_commit" with its sender as
// holder (the holder's repeat is answered again, anyone else's refused), routes requests to the
// holder, and sends "room_key_create" (the next epoch, every member) to one member when the
// membership changed since the epoch in use was made. A member seated in the stand-in itself holds
// the room's key instead: it has committed epoch 1 and seals that key to every device that joins
// or asks for it, and no new epoch is made.
//
//   doz::test::StandInRoomKeys keys(server);
//   const QString mode = keys.join("gc_…", "p_…", publicKeyText, server.ws().last());   // "create"
//   keys.drop << "room_key_commit";     // verdicts never reach the members
//   keys.holding = true; …; keys.release();
//   keys.closeSocket("gc_…", "p_…");    // the member's connection ends without a close frame
//   keys.seat("gc_…", "p_…", roomKey, 3000, "Lan");   // a member with no connection, holding epoch 1

#include "support/stand_in.h"

#include "device_key.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace doz::test {

class StandInRoomKeys : public QObject {
    Q_OBJECT
public:
    explicit StandInRoomKeys(StandIn &server);

    // A key frame a member sent, as it arrived.
    struct Received {
        QString identity;
        QJsonObject frame;
    };

    // "create" for the first member of the session, "wait" for the others.
    QString join(const QString &session, const QString &identity, const QString &publicKey, WsConnection *socket,
                 const QString &name = {});
    void leave(const QString &session, const QString &identity);
    // A member who lives in the stand-in, with no connection, keyed with these 32 bytes at epoch 1;
    // id and name are the person's, as the roster carries them.
    void seat(const QString &session, const QString &identity, const QByteArray &key, qint64 id, const QString &name);
    void closeSocket(const QString &session, const QString &identity);
    // The "room_key_box" frame a device of that pair sends with the key of epoch sealed to a member.
    static QJsonObject sealedBox(const QString &session, const QString &from, const dov::DeviceKeyPair &pair,
                                 const QString &to, const QString &toPublicKey, std::int64_t epoch,
                                 const QByteArray &key);

    // Frames of these types never reach a member.
    QSet<QString> drop;
    // While set, frames to members wait for release(), which sends them in order.
    bool holding = false;
    int release();

    std::int64_t epoch(const QString &session) const;
    QString holder(const QString &session) const;
    // What members sent, in arrival order; typed: only frames of that type.
    const QList<Received> &received() const { return _received; }
    QList<QJsonObject> received(const QString &identity, const QString &type = {}) const;

signals:
    void frameReceived();

private:
    struct Member {
        QString identity;
        QString publicKey;
        QString name;
        qint64 id = 0;
        QPointer<WsConnection> socket;
    };
    struct Seated;
    struct Room {
        QList<Member> members;
        std::shared_ptr<const Seated> seated; // the member who holds the key, when one is seated
        std::int64_t accepted = 0;
        QString holder;
        QStringList keyed;       // the members the epoch in use was made for
        std::int64_t making = 0; // the epoch a create went out for, until its commit is accepted
        QStringList makingFor;
        bool queued = false;
    };

    void _onText(WsConnection *connection, const QString &text);
    void _deliver(const Member &member, QJsonObject frame);
    void _sendRoster(const QString &session);
    void _changed(const QString &session);
    void _maybeCreate(const QString &session);
    void _serveSeated(const QString &session, const Room &room, const Member &to);
    Member *_member(Room &room, const QString &identity);

    QHash<QString, Room> _rooms;
    QList<Received> _received;
    std::vector<std::pair<QPointer<WsConnection>, QJsonObject>> _held;
    qint64 _nextId = 100;
};

} // namespace doz::test
