#pragma once

// The stand-in's group call room routes: POST "/api/v1/groups/{id}/call" and
// "/api/v1/call-rooms/{id}/join" answer the join reply ("token": an HS256 JWT whose "sub" is the
// member's identity, signed with kTokenSecret; "identity", "session", "key" {"mode"}, "url",
// "ice_servers", "people") and register the member with the key coordinator on the live connection
// that carries the request's bearer token, or refuse with a code. "/manage" is recorded, and so is
// POST "/api/v1/group-calls/{id}/decline" (by room id). The room frames ("room_state", "room_roster",
// "room_ring", "room_ring_stop") go out on every live connection with push().
//
//   doz::test::StandInRooms rooms(server, coordinator);
//   rooms.identity = "p_00000000000000a1";       // who the next join registers
//   rooms.reply["people"] = 7;                    // any key of the reply replaced
//   rooms.omit << "identity";                     // or left out
//   rooms.refuse(403, "locked", "Phòng đã khoá"); // every join refused until allow()
//   rooms.declineStatus = 500;                    // declines answered with a server fault
//   rooms.manageRefusal = "not_owner";             // moderation refused with that code
//   rooms.push(StandInRooms::ring(roomId, session, 30));

#include "support/stand_in.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace doz::test {

class StandInRoomKeys;

class StandInRooms {
public:
    StandInRooms(StandIn &server, StandInRoomKeys &keys);

    static constexpr const char *kTokenSecret = "doz-stand-in-room-secret";
    static inline const QString kSession = QStringLiteral("gc_0123456789abcdef0123456789abcdef");

    // A media-room access token for that identity.
    static QString token(const QString &identity);

    QString identity = QStringLiteral("p_00000000000000a1");
    QString name; // the member's name in the room's roster; its identity when empty
    QString session = kSession;
    // Keys set here win over the ones the stand-in makes ("token", "identity", "session", "key").
    QJsonObject reply{{"url", "ws://127.0.0.1:9/rtc"},
                      {"ice_servers", QJsonArray{QJsonObject{{"urls", "stun:127.0.0.1:3478"}}}}};
    QStringList omit;

    void refuse(int status, const QString &code, const QString &text = {});
    void allow() { _refusal.reset(); }
    int declineStatus = 200;
    // Moderation asks are recorded, then refused with 403 and this code while it is set.
    QString manageRefusal;

    // A frame to every open live connection.
    void push(const QJsonObject &frame);
    // A ring from person 2 ("Bình") into a room of group 5.
    static QJsonObject ring(const QString &roomId, const QString &session, const QJsonValue &expiresIn);

    // The joins answered (refused ones included), the moderation asks and the declined room ids,
    // in order.
    QList<RecordedRequest> joins;
    QList<QJsonObject> manage;
    QStringList declines;

private:
    struct Refusal {
        int status;
        QString code;
        QString text;
    };
    Reply _join(const RecordedRequest &request);

    StandIn &_server;
    StandInRoomKeys &_keys;
    std::optional<Refusal> _refusal;
};

} // namespace doz::test
