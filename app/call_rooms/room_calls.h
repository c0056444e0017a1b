#pragma once

// The group call rooms as the state object sees them: made while a call controller exists and the
// account has group calls, fed the room frames and the own origin's chat lists, disposed when
// they go. The rooms subsystem provides the real one; until it lands the program makes an inert one.

#include "models/chat_summary.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
class CallDevices;
class TurnTickets;

enum class RoomPhase { idle, ringing, joining, waitingKey, active, reconnecting, lost, ended };

// What room calls ask of the session they run in.
class RoomCallsHost {
public:
    virtual ~RoomCallsHost();
    virtual void hangupCall() = 0; // the one-to-one call gives way to a room
    virtual bool isBlocked(qint64 accountId) const = 0;
    virtual void checkForUpdate() = 0;
    virtual bool callBusy() const = 0;     // a one-to-one call runs
    virtual void endBotVoiceForRoom() = 0; // a room takes the audio from the voice chat
};

// What room calls are made with.
struct RoomCallsArgs {
    Api *api = nullptr; // the home client
    std::unique_ptr<RoomCallsHost> host;
    QString deviceId;
    CallDevices *devices = nullptr;
    TurnTickets *turnTickets = nullptr;
};

class RoomCalls {
public:
    virtual ~RoomCalls();

    virtual RoomPhase phase() const = 0;
    // Clears an ended or lost room back to idle.
    virtual void dismiss() = 0;
    // Ends the ring and the room; nothing afterwards.
    virtual void dispose() = 0;
    // Some group's live room block has a room session.
    virtual bool hasLiveRooms() const = 0;
    // The room blocks of the own origin's chat summaries.
    virtual void onChats(const QList<ChatSummary> &chats) = 0;
    // Every "room_" frame of the home socket.
    virtual void onFrame(const QJsonObject &frame) = 0;
    virtual void restorePending() = 0;
    virtual void showScreen() = 0;
    // Leaves the room the client is in (joining, waiting for the key, in it or reconnecting); the
    // inert rooms have none to leave.
    virtual QCoro::Task<> leave();
};

// The program's room calls until rooms land: idle, frames dropped.
std::unique_ptr<RoomCalls> makeInertRoomCalls(RoomCallsArgs args);

} // namespace doz
