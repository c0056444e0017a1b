#pragma once

// The calls concern: the one-to-one call controller and the group call rooms exist exactly while
// the signed-in account's features allow them, with the TURN tickets and call devices made beside
// them, the device's call id, and the missed-call counts of the calls section.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QList>
#include <QObject>

#include "call_rooms/room_calls.h"
#include "calls/call_controller.h"
#include "calls/call_devices.h"
#include "calls/turn_tickets.h"
#include "calls/webrtc_peer.h"
#include "api/api_endpoints.h"
#include "state/concern.h"

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
class AudioDevices;
struct Account;

// How the parts are made; tests record.
struct CallFactories {
    std::function<std::unique_ptr<CallController>(CallControllerArgs)> callController = makeCallController;
    std::function<std::unique_ptr<RoomCalls>(RoomCallsArgs)> roomCalls = makeRoomCalls;
    std::function<std::unique_ptr<TurnTickets>(Api &)> turnTickets = makeTurnTickets;
    std::function<std::unique_ptr<CallDevices>(AudioDevices *)> callDevices = makeCallDevices;
    std::function<std::unique_ptr<CallEngine>(CallDevices &)> callEngine = [](CallDevices &devices) {
        return std::make_unique<WebrtcCallEngine>(devices);
    };
};

class CallsState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit CallsState(AppState &app);
    ~CallsState();

    CallFactories factories;

    CallController *callController() const { return _callController.get(); }
    RoomCalls *roomCalls() const { return _roomCalls.get(); }
    TurnTickets *turnTickets() const { return _turnTickets.get(); }
    // A room is joining, waiting for its key, in the call or reconnecting.
    bool roomCallBusy() const;
    qint64 missedCalls() const;
    qint64 missedRooms() const;

    // Makes or stops the parts to match the signed-in account (the user setter calls it).
    void _syncCalls();
    // Makes or drops the room calls to match "group_calls"; whether anything changed.
    bool _syncRooms();
    // Drops both controllers and resets the counts; the caller signals.
    void _stopCalls();
    // A one-to-one call starting while a room shows its lost end card clears the card.
    // The missed counts from the server's call history; never fails.
    QCoro::Task<> _loadMissedCalls();
    // Clears the missed counts and tells the server; a failed report is repeated by the next call.
    QCoro::Task<> markCallsSeen();
    void setMissedCalls(qint64 count);
    // The version of the call history: moved by every new entry the server reports.
    qint64 callLogVersion() const;
    // The server's live missed counts (none: unchanged) and whether its call history has a new
    // entry; whether anything changed, which it also tells.
    bool noteMissed(std::optional<qint64> calls, std::optional<qint64> rooms, bool newEntry);
    // The call history as the calls section last loaded it (what a person's card lists); empty
    // until it loads and once calls stop.
    const QList<CallLogEntry> &callHistory() const;
    void setCallHistory(QList<CallLogEntry> calls);
    // The stored id when it is one, else a new one, stored (a failed write still gives it).
    QCoro::Task<QString> _callDeviceId();
    // The own origin's chat list reached the rooms (they take their blocks from it).
    void _ownChats(const QList<ChatSummary> &chats);

signals:
    // Calls or rooms came or went for the account, or the missed counts or the call history moved.
    void callsChanged();
    // A one-to-one call was answered, or a room join began: either takes the audio.
    void callTookAudio();
    void roomTookAudio();
    // The call history list was set again.
    void historyChanged();

private:
    // The context of this concern's connections to the signals of lower concerns: they end with it.
    QObject _links;
    // The session's part: the missed-call counters, the call history and its version.
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
    QCoro::Task<> _makeCalls(int seq, qint64 accountId);
    QCoro::Task<> _postSeen();
    // The chat list's calls badge follows the counts; none while there is no controller.
    void _handCountsDown();

    std::unique_ptr<CallController> _callController;
    std::unique_ptr<RoomCalls> _roomCalls;
    std::unique_ptr<CallDevices> _callDevices;
    std::unique_ptr<CallEngine> _callEngine;
    std::unique_ptr<TurnTickets> _turnTickets;
    QString _deviceId; // the id the controller was made with
    int _callsSeq = 0;
    bool _callsStarting = false;
    std::optional<qint64> _callsAccount;
};

} // namespace doz
