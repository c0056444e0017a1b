/*
 * Plays the coordinator through which the members of a room session settle who makes and who holds
 * the key of each numbered epoch. Joining and leaving edit the member list, send the roster and
 * queue a check, which asks one member for a new epoch when the list differs from the one the
 * current epoch was made for. Text from the members' connections arrives in one handler that
 * relays boxes, judges commits and routes key requests. Frames to members pass through one
 * delivery step, where they can be dropped or held back. With a seated member the epoch stays at 1
 * and the class seals the key itself.
 */
#include "support/stand_in_room_keys.h"

#include "box.h"
#include "bytes.h"
#include "device_key.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaObject>

#include <exception>

namespace doz::test {

namespace {

const QString kCoordinatorType = QStringLiteral("type");
const QString kCoordinatorSession = QStringLiteral("session");
const QString kCoordinatorEpoch = QStringLiteral("epoch");

} // namespace

struct StandInRoomKeys::Seated {
    QString identity;
    dov::DeviceKeyPair pair;
    QByteArray key;
};

StandInRoomKeys::StandInRoomKeys(StandIn &server)
{
    connect(&server.ws(), &WsHub::received, this,
            [this](WsConnection *connection, const QString &text) { _onText(connection, text); });
}

QString StandInRoomKeys::join(const QString &session, const QString &identity, const QString &publicKey,
                              WsConnection *socket, const QString &name)
{
    Room &room = _rooms[session];
    // Must be read before the append. A room that emptied after an epoch was made is not new:
    // after epoch 3 a newcomer is told to wait, and the queued check then asks for epoch 4.
    const bool first = room.members.isEmpty() && room.accepted == 0;
    // Beside a seated member a device that joins again takes its old place.
    if (room.seated)
        room.members.removeIf([&](const Member &m) { return m.identity == identity; });
    // The counter is raised before use, so the first id given out is 101.
    room.members.append({identity, publicKey, name.isEmpty() ? identity : name, ++_nextId, socket});
    if (first)
        room.keyed = {identity};
    _sendRoster(session);
    // The last entry is the one just appended; it gets its roster first, then the box and the
    // commit.
    if (room.seated)
        _serveSeated(session, room, room.members.last());
    _changed(session);
    return first ? QStringLiteral("create") : QStringLiteral("wait");
}

QJsonObject StandInRoomKeys::sealedBox(const QString &session, const QString &from, const dov::DeviceKeyPair &pair,
                                       const QString &to, const QString &toPublicKey, std::int64_t epoch,
                                       const QByteArray &key)
{
    // A fresh pair and fresh random bytes go into each box, even when the same key is sealed to
    // the same member again. A public key that cannot be used may throw, which _serveSeated
    // catches.
    const auto ephemeral = dov::DeviceKeyPair::generate();
    const QByteArray sealed = dov::sealRoomKeyBox(ephemeral, epoch, dov::secureRandomBytes(12),
                                                  dov::BoxPayload(dov::BoxPayloadKind::roomKey, key), to,
                                                  dov::unB64u(toPublicKey), pair, session);
    return {{kCoordinatorType, "room_key_box"},
            {kCoordinatorSession, session},
            {kCoordinatorEpoch, qint64(epoch)},
            {"from", from},
            {"box", dov::b64u(sealed)}};
}

void StandInRoomKeys::leave(const QString &session, const QString &identity)
{
    Room &room = _rooms[session];
    // Removed before the roster goes out, so the one who left gets none. The holder's name stays
    // in the room even if the holder left; _maybeCreate then falls back to another member.
    room.members.removeIf([&](const Member &m) { return m.identity == identity; });
    _sendRoster(session);
    _changed(session);
}

void StandInRoomKeys::seat(const QString &session, const QString &identity, const QByteArray &key, qint64 id,
                           const QString &name)
{
    Room &room = _rooms[session];
    auto seated = std::make_shared<Seated>(Seated{identity, dov::DeviceKeyPair::generate(), key});
    // Reads the public key from seated, so it has to come before the move below.
    room.members.append({identity, seated->pair.publicB64u(), name, id, nullptr});
    room.seated = std::move(seated);
    // An accepted epoch makes later joins answer "wait". Nothing is sent from here: devices that
    // join afterwards get the key, while those already in the room would have to ask for it.
    room.accepted = 1;
    room.holder = identity;
    room.keyed = {identity};
}

void StandInRoomKeys::closeSocket(const QString &session, const QString &identity)
{
    // Only the connection ends. The member stays on the roster, and a "room_resume" with its
    // public key can attach a new connection.
    if (Member *m = _member(_rooms[session], identity); m && m->socket)
        m->socket->drop();
}

int StandInRoomKeys::release()
{
    // Does not clear holding, so frames delivered after this call are held again while it is set.
    auto held = std::move(_held);
    _held.clear();
    for (auto &[socket, frame] : held) {
        // Each frame is tied to the connection it was held for. One that has closed since gets
        // nothing but still counts: three held frames with one closed socket send two and return
        // 3.
        if (socket && socket->isOpen())
            socket->sendJson(frame);
    }
    return int(held.size());
}

std::int64_t StandInRoomKeys::epoch(const QString &session) const
{
    // value() gives a default Room for an unknown session, hence epoch 0, without adding it to the
    // hash.
    return _rooms.value(session).accepted;
}

QString StandInRoomKeys::holder(const QString &session) const
{
    return _rooms.value(session).holder;
}

QList<QJsonObject> StandInRoomKeys::received(const QString &identity, const QString &type) const
{
    QList<QJsonObject> out;
    for (const Received &r : _received) {
        if (r.identity == identity && (type.isEmpty() || r.frame.value(kCoordinatorType).toString() == type))
            out << r.frame;
    }
    return out;
}

// The pointer leads into room.members and is good only until that list changes.
StandInRoomKeys::Member *StandInRoomKeys::_member(Room &room, const QString &identity)
{
    for (Member &m : room.members) {
        if (m.identity == identity)
            return &m;
    }
    return nullptr;
}

void StandInRoomKeys::_deliver(const Member &member, QJsonObject frame)
{
    // Checked before holding, so a dropped frame is not kept for release either.
    if (drop.contains(frame.value(kCoordinatorType).toString()))
        return;
    if (holding) {
        _held.emplace_back(member.socket, frame);
        return;
    }
    // A seated member has no socket and a lost connection leaves a null pointer; in both cases the
    // frame is silently given up.
    if (member.socket && member.socket->isOpen())
        member.socket->sendJson(frame);
}

void StandInRoomKeys::_sendRoster(const QString &session)
{
    const Room &room = _rooms[session];
    QJsonArray members;
    for (const Member &m : room.members)
        members.append(QJsonObject{{"p", m.identity}, {"id", m.id}, {"name", m.name}, {"public_key", m.publicKey}});
    const QJsonObject frame{{kCoordinatorType, "room_roster"}, {kCoordinatorSession, session}, {"members", members}};
    for (const Member &m : room.members)
        _deliver(m, frame);
}

void StandInRoomKeys::_changed(const QString &session)
{
    // Joins and leaves of one moment are served by one new epoch.
    Room &room = _rooms[session];
    if (room.queued)
        return;
    room.queued = true;
    // Runs from the event loop, after the current join or leave has returned, so a member has its
    // "create" or "wait" before any request for a new epoch goes out.
    QMetaObject::invokeMethod(
        this,
        [this, session] {
            // The room is looked up again because a reference into the hash may not survive until
            // then. The flag is cleared first, so a change made during the check can queue
            // another.
            _rooms[session].queued = false;
            _maybeCreate(session);
        },
        Qt::QueuedConnection);
}

void StandInRoomKeys::_maybeCreate(const QString &session)
{
    Room &room = _rooms[session];
    // A seated holder keeps its one epoch and serves it to whoever joins.
    if (room.seated)
        return;
    // At epoch 0 the first member has already been told to create by join. With accepted 2 and
    // making 3 a request is still open; accepting that commit calls _changed, which brings the
    // check back here.
    if (room.accepted == 0 || room.making > room.accepted || room.members.isEmpty())
        return; // the epoch in the making is checked again once it is accepted
    QStringList now;
    QJsonArray listed;
    for (const Member &m : room.members) {
        now << m.identity;
        listed.append(QJsonObject{{"identity", m.identity}, {"public_key", m.publicKey}});
    }
    // Order counts: if A of [A, B, C] leaves and joins again, the list is [B, C, A] and a new
    // epoch is made.
    if (now == room.keyed)
        return;
    // The current holder is preferred; if it has left, the member who joined earliest takes over.
    const Member *maker = _member(room, room.holder);
    if (!maker)
        maker = &room.members.first();
    room.making = room.accepted + 1;
    // Remembers the list as sent to the maker. If C joins while A makes an epoch for [A, B], the
    // commit records [A, B], and the next check sees that C is not covered.
    room.makingFor = now;
    _deliver(*maker, {{kCoordinatorType, "room_key_create"},
                      {kCoordinatorSession, session},
                      {kCoordinatorEpoch, qint64(room.making)},
                      {"members", listed}});
}

void StandInRoomKeys::_serveSeated(const QString &session, const Room &room, const Member &to)
{
    const Seated &seated = *room.seated;
    if (to.identity == seated.identity)
        return;
    QJsonObject box;
    try {
        box = sealedBox(session, seated.identity, seated.pair, to.identity, to.publicKey, 1, seated.key);
    } catch (const std::exception &) {
        return; // a public key that is no key gets nothing
    }
    // The box with the key goes out before the commit that declares its epoch accepted.
    _deliver(to, box);
    _deliver(to, {{kCoordinatorType, "room_key_commit"},
                  {kCoordinatorSession, session},
                  {kCoordinatorEpoch, 1},
                  {"accepted", true},
                  {"holder", seated.identity}});
}

void StandInRoomKeys::_onText(WsConnection *connection, const QString &text)
{
    // Text that is not a JSON object gives an empty frame, whose type is empty and is ignored
    // below.
    const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = frame.value(kCoordinatorType).toString();
    if (!type.startsWith(QLatin1String("room_key_")) && type != QLatin1String("room_resume"))
        return;
    const QString session = frame.value(kCoordinatorSession).toString();
    // Tested with contains because the lookup by [] below would create a room for any session a
    // client names.
    if (!_rooms.contains(session))
        return;
    Room &room = _rooms[session];
    Member *sender = nullptr;
    for (Member &m : room.members) {
        // A resume names the member's device: its new connection takes the old one's place.
        if (type == QLatin1String("room_resume") ? m.publicKey == frame.value("public_key").toString()
                                                 : m.socket == connection)
            sender = &m;
    }
    // Frames from a connection that is not registered in the session are neither recorded nor
    // signalled.
    if (!sender)
        return;
    if (type == QLatin1String("room_resume"))
        sender->socket = connection;
    const QString from = sender->identity;
    // Recorded before it is judged, so refused commits show up in received() too.
    _received.append({from, frame});
    const std::int64_t epoch = frame.value(kCoordinatorEpoch).toInteger();

    if (type == QLatin1String("room_key_box")) {
        // The box is passed on unopened. "from" is the identity registered for the connection, not
        // what the frame says, and a box for someone not in the room goes nowhere.
        if (Member *to = _member(room, frame.value("to").toString()))
            _deliver(*to, {{kCoordinatorType, "room_key_box"},
                           {kCoordinatorSession, session},
                           {kCoordinatorEpoch, qint64(epoch)},
                           {"from", from},
                           {"box", frame.value("box")}});
    } else if (type == QLatin1String("room_key_commit")) {
        if (epoch > room.accepted) {
            room.accepted = epoch;
            room.holder = from;
            // A commit nobody asked for covers only its sender, so if others are in the room the
            // check queued below requests a further epoch.
            room.keyed = room.making == epoch ? room.makingFor : QStringList{from};
            const QJsonObject verdict{{kCoordinatorType, "room_key_commit"},
                                      {kCoordinatorSession, session},
                                      {kCoordinatorEpoch, qint64(epoch)},
                                      {"accepted", true},
                                      {"holder", from}};
            for (const Member &m : room.members)
                _deliver(m, verdict);
            _changed(session);
        } else {
            // With epoch 2 held by A, a repeat from A is confirmed, while B's commit for 2 or
            // anyone's for 1 is refused. Only the sender hears this verdict.
            const bool again = epoch == room.accepted && from == room.holder;
            QJsonObject verdict{{kCoordinatorType, "room_key_commit"},
                                {kCoordinatorSession, session},
                                {kCoordinatorEpoch, qint64(epoch)},
                                {"accepted", again}};
            if (again)
                verdict.insert("holder", from);
            _deliver(*sender, verdict);
        }
    } else if (type == QLatin1String("room_key_request") && room.seated) {
        _serveSeated(session, room, *sender);
    } else if (type == QLatin1String("room_key_request")) {
        const Member *holder = _member(room, room.holder);
        // The holder is told the accepted epoch, whatever the request named, and gets the asker's
        // public key to seal to. Without an epoch or a present holder, or when the holder itself
        // asks, there is no answer.
        if (room.accepted > 0 && holder && holder->identity != from)
            _deliver(*holder, {{kCoordinatorType, "room_key_request"},
                               {kCoordinatorSession, session},
                               {kCoordinatorEpoch, qint64(room.accepted)},
                               {"to", from},
                               {"public_key", sender->publicKey}});
    }
    // Emitted last, so a slot already sees the new epoch, holder and received frame.
    emit frameReceived();
}

} // namespace doz::test
