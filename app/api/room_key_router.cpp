/*
 * Delivers room-key frames to the handler registered for their session and parks those that come
 * too early. A frame either reaches a handler at once or waits in a list with its own timer; a
 * later registration takes the parked frames out and replays them. Registrations and parked frames
 * draw their ids from one counter, so a timer or an unregister function can name exactly the entry
 * it belongs to. The ready socket is tracked apart from this, for sending and for the signal to
 * the sessions.
 */
#include "api/room_key_router.h"

#include "api/live_socket.h"

#include <QJsonValue>

#include <vector>

namespace doz {

RoomSessionTaken::RoomSessionTaken() : std::logic_error("Phiên đã có nơi nhận khoá") {}

RoomKeyRouter::RoomKeyRouter(Clock *clock, QObject *parent) : QObject(parent), _clock(clock) {}

RoomKeyRouter::~RoomKeyRouter() = default;

bool RoomKeyRouter::isRoomFrame(const QJsonObject &frame)
{
    const QJsonValue type = frame.value(QLatin1String("type"));
    if (!type.isString())
        return false;
    const QString text = type.toString();
    if (!text.startsWith(QLatin1String("room_key_")) && text != QLatin1String("room_roster"))
        return false;
    return frame.value(QLatin1String("session")).isString();
}

void RoomKeyRouter::_receiveRoomFrame(const QJsonObject &frame)
{
    if (!isRoomFrame(frame))
        return;
    const QString session = frame.value(QLatin1String("session")).toString();
    auto found = _roomSessions.find(session);
    if (found != _roomSessions.end()) {
        // A copy: the handler may unregister itself.
        std::shared_ptr<Handler> handler = found->second.handler;
        (*handler)(frame);
        return;
    }
    const quint64 id = ++_serial;
    _earlyRoomFrames.push_back({id, session, frame, std::make_unique<Timer>(_clock)});
    _earlyRoomFrames.back().timer->start(kEarlyHoldMs, [this, id] {
        // Too late for the room session; event dispatch saw the frame anyway.
        _earlyRoomFrames.remove_if([id](const EarlyRoomFrame &early) { return early.id == id; });
    });
}

std::function<void()> RoomKeyRouter::listenRoomSession(const QString &session, Handler handler)
{
    if (_roomSessions.count(session))
        throw RoomSessionTaken();
    const quint64 id = ++_serial;
    auto shared = std::make_shared<Handler>(std::move(handler));
    _roomSessions.emplace(session, Registration{id, shared});

    // Collected first and delivered after the loop: a handler may call back into the router and
    // change the list while it is being walked.
    std::vector<QJsonObject> held;
    for (auto it = _earlyRoomFrames.begin(); it != _earlyRoomFrames.end();) {
        if (it->session == session) {
            it->timer->cancel();
            held.push_back(std::move(it->frame));
            it = _earlyRoomFrames.erase(it);
        } else {
            ++it;
        }
    }
    for (const QJsonObject &frame : held)
        (*shared)(frame);

    QPointer<RoomKeyRouter> self(this);
    return [self, session, id] {
        if (!self)
            return;
        auto found = self->_roomSessions.find(session);
        // The id must match too: if a session was registered as 5, removed and registered again as
        // 9, the first function finds 9 and leaves it.
        if (found != self->_roomSessions.end() && found->second.id == id)
            self->_roomSessions.erase(found);
    };
}

void RoomKeyRouter::sendRoomKeyFrame(const QJsonObject &frame)
{
    if (_roomSocket)
        _roomSocket->send(frame);
}

void RoomKeyRouter::_roomSocketReady(LiveSocket *socket)
{
    _roomSocket = socket;
    emit roomSocketConnections(true);
}

void RoomKeyRouter::_roomSocketLost(LiveSocket *socket)
{
    // A late loss report from a replaced socket must not clear its successor.
    if (_roomSocket.isNull() || _roomSocket.data() != socket)
        return;
    _roomSocket.clear();
    emit roomSocketConnections(false);
}

} // namespace doz
