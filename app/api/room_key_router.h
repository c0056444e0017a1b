#pragma once

// Routing of room-key frames of one origin. Room key sessions of group calls must see the key
// frames of their own session before general event dispatch, even when a frame arrives a moment
// before the session registered; they send key frames over the origin's ready live socket and
// learn when that socket comes and goes. One router belongs to each origin's client.

#include "engine/clock.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>

namespace doz {

class LiveSocket;

// A second registration of a session that already has a handler (a programming error).
class RoomSessionTaken : public std::logic_error {
public:
    RoomSessionTaken();
};

class RoomKeyRouter : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QJsonObject &)>;
    static constexpr qint64 kEarlyHoldMs = 2'000;

    explicit RoomKeyRouter(Clock *clock = nullptr, QObject *parent = nullptr);
    ~RoomKeyRouter() override;

    // A "type" text beginning "room_key_" or equal to "room_roster", and a text "session".
    static bool isRoomFrame(const QJsonObject &frame);

    // Every decoded frame of the origin's socket, before the socket's owner sees it. Consumes
    // nothing: the frame goes on to event dispatch in any case. A frame for a session not
    // registered yet is held for 2 s.
    void _receiveRoomFrame(const QJsonObject &frame);

    // Registers the handler of a session and hands it the frames held for it, in arrival order.
    // Gives the function that unregisters it, which leaves a later registration of the same
    // session alone. Throws RoomSessionTaken when the session has a handler already.
    std::function<void()> listenRoomSession(const QString &session, Handler handler);

    // Sends over the ready room socket; dropped silently while there is none (the session resends
    // what it needs when roomSocketConnections reports true).
    void sendRoomKeyFrame(const QJsonObject &frame);

    bool hasRoomSocket() const { return !_roomSocket.isNull(); }
    int earlyFrameCount() const { return int(_earlyRoomFrames.size()); }

    // Called by the live socket: in its ready handler before its owner hears of it, and on every
    // loss and close.
    void _roomSocketReady(LiveSocket *socket);
    void _roomSocketLost(LiveSocket *socket);

signals:
    // true when a socket became the room socket, false when it stopped being one. Delivered
    // synchronously (direct connections), so sessions resume before anyone else hears of it.
    void roomSocketConnections(bool ready);

private:
    struct Registration {
        quint64 id;
        std::shared_ptr<Handler> handler;
    };
    struct EarlyRoomFrame {
        quint64 id;
        QString session;
        QJsonObject frame;
        std::unique_ptr<Timer> timer;
    };

    Clock *_clock;
    QPointer<LiveSocket> _roomSocket;
    std::map<QString, Registration> _roomSessions;
    std::list<EarlyRoomFrame> _earlyRoomFrames;
    quint64 _serial = 0;
};

} // namespace doz
