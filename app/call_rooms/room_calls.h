#pragma once

// The one controller of group voice rooms: the live room state of the groups, at most one ring and
// at most one joined room (the join request, the room key session, the media room, the microphone
// rule, reconnects, ticket refresh, moderation and every way the room ends). Screens read its
// getters and call its operations; every visible change ends with `changed`. One generation
// counter stands in for cancellation: every asynchronous step carries the value it started under
// and stops silently once a join, an end, a dismiss or the disposal moved it on.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include "engine/clock.h"
#include "models/chat_summary.h"
#include "models/room_block.h"
#include "models/room_records.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
class CallDevices;
class DeviceKeyStore;
class Gate;
class LiveKitRoom;
class RoomKeySession;
class RoomNative;
class TurnTickets;

enum class RoomPhase { idle, joining, waitingKey, active, reconnecting, ended, lost };

enum class RoomEndReason {
    full,
    machineFull,
    unavailable,
    locked,
    ended,
    notAllowed,
    off,
    limited,
    failed,
    left,
    removed,
    movedDevice,
};

// A row of the room screen's people list.
struct RoomPerson {
    QString identity;
    qint64 id = 0;
    QString name;
    QString avatar;
    bool keeper = false;
    bool isSelf = false;
    bool muted = false;
    bool speaking = false;
    bool blocked = false;
};

// What room calls ask of the session they run in.
class RoomCallsHost {
public:
    virtual ~RoomCallsHost();
    // The running one-to-one call gives way to a room; ends when it has hung up.
    virtual QCoro::Task<> hangupCall() = 0;
    virtual bool isBlocked(qint64 accountId) const = 0;
    virtual void checkForUpdate() = 0;
    virtual bool callBusy() const = 0;     // a one-to-one call runs
    virtual void endBotVoiceForRoom() = 0; // a room takes the audio from the voice chat
};

// What room calls are made with; tests' recording rooms are made from none of it.
struct RoomCallsArgs {
    Api *api = nullptr; // the home client
    std::unique_ptr<RoomCallsHost> host;
    QString deviceId;
    CallDevices *devices = nullptr;
    TurnTickets *turnTickets = nullptr;
    std::shared_ptr<DeviceKeyStore> keys;
    std::shared_ptr<RoomNative> native; // none: the platform has no call interface of its own
    Clock *clock = nullptr;             // the current one when none
};

class RoomCalls : public QObject {
    Q_OBJECT
public:
    explicit RoomCalls(RoomCallsArgs args = {});
    ~RoomCalls() override;

    // Set by the room call host while it is bound: whether the running one-to-one call may end
    // (none counts as no).
    std::function<QCoro::Task<std::optional<bool>>()> confirmSwitch;

    virtual RoomPhase phase() const { return _phase; }
    // Joining, waiting for the key, in the room or reconnecting.
    bool busy() const;
    std::optional<RoomEndReason> endReason() const { return _endReason; }
    const std::optional<QString> &code() const { return _code; }
    const std::optional<QString> &message() const { return _message; }
    const std::optional<QString> &roomId() const { return _roomId; }
    const std::optional<QString> &session() const { return _session; }
    const std::optional<QString> &identity() const { return _identity; }
    const QString &title() const { return _title; }
    const std::optional<QDateTime> &startedAt() const { return _startedAt; }
    std::optional<qint64> chatId() const { return _chatId; }
    const std::optional<RoomRing> &ring() const { return _ring; }
    bool micOn() const { return _micOn; }
    bool micAllowed() const { return _micAllowed; }
    bool connected() const { return _connected; }
    bool minimized() const { return _minimized; }
    bool held() const { return _held; }
    bool keyRetryNeeded() const { return _keyRetryNeeded; }
    const std::optional<QList<int>> &verifyIndexes() const { return _verifyIndexes; }
    const std::optional<QString> &keyChangedName() const { return _keyChangedName; }
    const QList<RoomMember> &members() const { return _members; }
    int reconnects() const { return _reconnects; }
    const std::optional<QString> &nativeSession() const { return _nativeSession; }
    QList<RoomPerson> people() const;
    bool iAmKeeper() const;
    bool libraryLoadFailed() const;
    virtual bool hasLiveRooms() const;
    // The group chats whose room has a running session.
    QSet<qint64> liveChats() const;
    std::optional<RoomBlock> roomOfChat(qint64 chatId) const;
    std::optional<RoomBlock> roomOfId(const QString &roomId) const;

    // A busy room (of whatever chat) is brought forward; else the group's room is started or joined.
    QCoro::Task<> startOrJoin(qint64 chatId);
    QCoro::Task<> acceptRing(bool fromNative = false);
    QCoro::Task<> declineRing();
    // Ends when the room is torn down.
    virtual QCoro::Task<> leave();
    void setMuted(bool muted, bool fromNative = false);
    // Ask the server; fail with its ApiException, or 409 "no_session" without a room.
    QCoro::Task<> removeMember(QString identity);
    QCoro::Task<> muteMember(QString identity);
    void retryKey();
    QCoro::Task<> rejoin();
    // Clears an ended or lost room back to idle.
    virtual void dismiss();
    void minimize();
    virtual void showScreen();
    // Every "room_" frame of the home socket: the room state of a group, the joined room's roster,
    // a ring and its stop; one `changed` per frame that did something.
    virtual void onFrame(const QJsonObject &frame);
    // The room blocks of the own origin's chat summaries; one `changed` when a block was stored.
    virtual void onChats(const QList<ChatSummary> &chats);
    virtual void blocksChanged();
    // Takes over a call the platform holds; once, right after construction.
    virtual void restorePending();
    // Ends the ring and the room; nothing afterwards.
    virtual void dispose();

signals:
    void changed();

private:
    friend class RoomNative;

    // The four key client events the controller acts on.
    struct KeyNote {
        enum Kind { retryNeeded, verify, micAllowed, keySwitch } kind;
        bool flag = false;
        QList<int> indexes;
    };

    bool _current(int g) const { return !_disposed && _gen == g; }
    void _notify();
    static QCoro::Task<> _requestJoin(QPointer<RoomCalls> self, std::optional<qint64> chatId,
                                      std::optional<QString> forcedRoomId, std::optional<QString> ringTitle);
    static QCoro::Task<> _join(QPointer<RoomCalls> self, std::optional<qint64> chatId,
                               std::optional<QString> forcedRoomId, std::optional<QString> ringTitle);
    static QCoro::Task<> _startKeys(QPointer<RoomCalls> self, int g, std::shared_ptr<RoomKeySession> keys);
    static RoomEndReason _reasonFor(const QString &code);
    // The bridge's end text for a ring that ended elsewhere.
    static QString _ringEndReason(const QString &reason);
    static QCoro::Task<> _pushMic(QPointer<RoomCalls> self, int g);
    void _onKeyEvent(int g, const KeyNote &note);
    void _listenRoom(int g);
    void _onConnectionState(int g, const QString &state);
    void _restoreAfterReconnect(int g);
    static QCoro::Task<> _restoreDevices(QPointer<RoomCalls> self, int g, int r);
    void _onRoomError(int g, const QString &code);
    void _onDisconnected(int g, const QString &reason);
    static QCoro::Task<> _refreshTicket(QPointer<RoomCalls> self, int g);
    static QCoro::Task<> _end(QPointer<RoomCalls> self, RoomPhase phase, std::optional<RoomEndReason> reason,
                              std::optional<QString> code, std::optional<QString> message = std::nullopt);
    QCoro::Task<> _cleanup();
    QCoro::Task<> _manage(QString action, QString identity);
    bool _applyBlocks();
    void _onRoomState(const QJsonObject &frame);
    // Whether the frame carried a roster.
    bool _onRoster(const QJsonObject &frame);
    void _onRing(const QJsonObject &frame);
    void _onRingStop(const QJsonObject &frame);
    // Holds the ring until its expiry, when it is dropped with "timeout".
    void _holdRing(RoomRing ring);
    // Drops the ring; with an end text the bridge hears of it.
    void _clearRing(std::optional<QString> reason = std::nullopt, bool local = false);
    // A ring for the block's room but another session (or none) ended there.
    void _stopRingFor(const RoomBlock &block);
    void _storeBlock(qint64 chatId, const RoomBlock &block);
    void _cancelAudioWait();
    void _cancelTimer(TimerId &id);

    RoomCallsArgs _args;
    Clock *_clock;

    RoomPhase _phase = RoomPhase::idle;
    std::optional<RoomEndReason> _endReason;
    std::optional<QString> _code;
    std::optional<QString> _message;
    std::optional<QString> _roomId;
    std::optional<QString> _session;
    std::optional<QString> _identity;
    QString _title;
    std::optional<QDateTime> _startedAt;
    std::optional<qint64> _chatId;
    std::optional<RoomRing> _ring;
    bool _micOn = false;
    bool _micAllowed = false;
    bool _micChosen = false;
    bool _connected = false;
    bool _minimized = false;
    bool _keyRetryNeeded = false;
    bool _held = false;
    std::optional<QList<int>> _verifyIndexes;
    std::optional<QString> _keyChangedName;
    QList<RoomMember> _members;
    QMap<QString, QString> _publicKeys;
    QSet<QString> _speaking;
    QMap<QString, bool> _remoteMuted;
    QSet<QString> _blockedSilenced;
    QHash<qint64, RoomBlock> _rooms;
    QList<qint64> _roomOrder; // chat ids in the order their blocks came
    QHash<qint64, QString> _chatTitles;
    int _gen = 0;
    int _reconnects = 0;
    std::optional<QString> _nativeSession;

    bool _disposed = false;
    bool _requesting = false;
    bool _accepting = false;
    bool _refreshing = false;
    std::optional<QJsonObject> _pendingRoster;
    std::optional<int> _pendingRestore; // the reconnect episode a restore runs or ran for
    TimerId _reconnectTimer = 0;
    TimerId _ticketTimer = 0;
    TimerId _ringTimer = 0;
    std::function<void()> _stopFollow;
    // The session's device choices over the room's own microphone and speaker, while it has them.
    std::unique_ptr<CallDevices> _roomDevices;
    CallDevices *_devices() const { return _roomDevices ? _roomDevices.get() : _args.devices; }
    std::shared_ptr<RoomKeySession> _keys;
    std::shared_ptr<LiveKitRoom> _room;
    QMetaObject::Connection _keyEvents;
    QList<QMetaObject::Connection> _roomEvents;
    // The wait for the platform's audio session: a gate per waiting step and one 3 s timer.
    std::vector<std::shared_ptr<Gate>> _audioWaiters;
    TimerId _audioTimer = 0;
    bool _audioWaitDone = false;
    QMetaObject::Connection _nativeActions;
};

std::unique_ptr<RoomCalls> makeRoomCalls(RoomCallsArgs args);

} // namespace doz
