#include "support/stand_in_rooms.h"

#include "support/stand_in_room_keys.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

namespace doz::test {

namespace {

QByteArray b64u(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

StandInRooms::StandInRooms(StandIn &server, StandInRoomKeys &keys) : _server(server), _keys(keys)
{
    const auto join = [this](const RecordedRequest &r) { return _join(r); };
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/groups/[0-9]+/call$"))).handle(join);
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/call-rooms/[0-9a-f]{32}/join$"))).handle(join);
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/call-rooms/[0-9a-f]{32}/manage$")))
        .handle([this](const RecordedRequest &r) {
            // Recorded before the refusal is looked at, so a refused ask shows up in manage too.
            manage << r.json().toObject();
            if (!manageRefusal.isEmpty())
                return Reply::json(403, QJsonObject{{"error", "Không được"}, {"code", manageRefusal}});
            return Reply::json(200, QJsonObject{{"ok", true}});
        });
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/group-calls/[0-9a-f]{32}/decline$")))
        .handle([this](const RecordedRequest &r) {
            // The path begins with "/", so section 0 is empty and section 4 is the room id: "",
            // "api", "v1", "group-calls", id. It is recorded whatever declineStatus says.
            declines << r.path.section('/', 4, 4);
            return declineStatus == 200 ? Reply::json(200, QJsonObject{{"ok", true}})
                                        : Reply::json(declineStatus, QJsonObject{{"error", "Lỗi máy chủ"}});
        });
}

void StandInRooms::push(const QJsonObject &frame)
{
    for (WsConnection *connection : _server.ws().connections())
        if (connection->isOpen())
            connection->sendJson(frame);
}

QJsonObject StandInRooms::ring(const QString &roomId, const QString &session, const QJsonValue &expiresIn)
{
    QJsonObject frame{{"type", "room_ring"},
                      {"room_id", roomId},
                      {"session", session},
                      {"title", "Nhóm năm"},
                      {"from", QJsonObject{{"id", 2}, {"name", "Bình"}}}};
    // An undefined value leaves the key out of the frame, while a JSON null is still sent as null.
    if (!expiresIn.isUndefined())
        frame.insert("expires_in", expiresIn);
    return frame;
}

QString StandInRooms::token(const QString &identity)
{
    const QByteArray head = b64u(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray body = b64u(QJsonDocument(QJsonObject{{"sub", identity}}).toJson(QJsonDocument::Compact));
    // The signature covers the two encoded parts with their dot, not the raw JSON, as a JWT reader
    // checks it.
    const QByteArray signature = QMessageAuthenticationCode::hash(head + '.' + body, QByteArray(kTokenSecret),
                                                                  QCryptographicHash::Sha256);
    return QString::fromLatin1(head + '.' + body + '.' + b64u(signature));
}

void StandInRooms::refuse(int status, const QString &code, const QString &text)
{
    _refusal = Refusal{status, code, text};
}

Reply StandInRooms::_join(const RecordedRequest &request)
{
    joins << request;
    if (_refusal)
        return Reply::json(_refusal->status, QJsonObject{{"error", _refusal->text}, {"code", _refusal->code}});
    // The member speaks on the live connection that carries its bearer token.
    WsConnection *socket = nullptr;
    // The loop does not stop at a match, so of several open connections with this bearer the last
    // one is used. With no match the coordinator gets a null socket.
    const QByteArray bearer = request.header("authorization");
    for (WsConnection *c : _server.ws().connections())
        if (c->isOpen() && c->handshake().headers.value("authorization") == bearer)
            socket = c;
    const QString publicKey = request.json().toObject().value("public_key").toString();
    const QString mode = _keys.join(session, identity, publicKey, socket, name);
    QJsonObject out{{"token", token(identity)},
                    {"identity", identity},
                    {"session", session},
                    {"key", QJsonObject{{"mode", mode}}}};
    // The replacements touch only the answer: the coordinator has already registered the member
    // under the fields above. Values are replaced whole, so a "key" in reply drops the mode.
    // Omitting comes last, so a key in both reply and omit is left out.
    for (auto it = reply.begin(); it != reply.end(); ++it)
        out.insert(it.key(), it.value());
    for (const QString &key : std::as_const(omit))
        out.remove(key);
    return Reply::json(200, out);
}

} // namespace doz::test
