#pragma once

// Group rooms on a platform's own call interface: a ring shows as an incoming system call, a
// joined room as a running call, and the system's answer, end, hold and mute buttons act on the
// room. Only a bridge that has room operations gets one; this build's bridge has none, so the
// controller runs without it (no reports, no audio-session wait, no platform actions).

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include "calls/native_calls.h"

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class RoomCalls;
struct RoomRing;
enum class RoomPhase;
enum class RoomEndReason;

// A room call the platform took before the controller existed: as a push would ring it, and what
// the platform did with it since.
struct PendingNativeRoom {
    NativeRoomIncomingFromPush call;
    bool answered = false;
    bool ended = false;
};

// The room operations of a bridge that has them, beside its call operations.
class NativeRoomBridge {
public:
    virtual ~NativeRoomBridge();
    // The call id is this process's for as long as the room uses it.
    virtual void claimRoom(const QString &callId) = 0;
    virtual void releaseRoom(const QString &callId) = 0;
    virtual QCoro::Task<std::optional<PendingNativeRoom>> takePendingRoom() = 0;
    // The platform's audio session is active.
    virtual bool audioActive() const = 0;
    // The platform's actions on rooms, until the connection is broken or context goes.
    virtual QMetaObject::Connection onRoomActions(QObject *context,
                                                  std::function<void(const NativeCallAction &)> handler) = 0;
};

// The bridge's call id of a room session: its 32 hex digits; std::invalid_argument for another shape.
QString roomNativeId(const QString &session);

class RoomNative {
public:
    // One over the bridge when it has room operations, else none.
    static std::shared_ptr<RoomNative> of(NativeCalls *bridge);

    RoomNative(NativeCalls &calls, NativeRoomBridge &rooms);

    QCoro::Task<> ringing(RoomRing ring);
    QCoro::Task<> joining(QString session, QString title);
    QCoro::Task<> answering(QString session);
    QCoro::Task<> connected(QString session);
    QCoro::Task<> ended(QString session, QString text, bool local = false);
    QCoro::Task<> setMuted(QString session, bool muted);
    QCoro::Task<std::optional<PendingNativeRoom>> takePending();
    bool audioActive() const;
    // The platform owns the audio session (its call interface activates it).
    bool managesAudio() const;
    bool ringsNatively() const;
    std::optional<QCoro::Task<>> ringsNativelyPending();

    // What the bridge hears when a room ends.
    static QString endText(RoomPhase phase, std::optional<RoomEndReason> reason);
    static bool endIsLocal(RoomPhase phase, std::optional<RoomEndReason> reason);

    // The controller's side, over its state.
    QMetaObject::Connection listen(RoomCalls &rooms);
    // The join's reports after the reply, in order; false when the join went stale meanwhile.
    static QCoro::Task<bool> joinReports(QPointer<RoomCalls> rooms, int g, QString session);
    // Until the platform's audio session is active, or 3 s.
    static QCoro::Task<> audioReady(QPointer<RoomCalls> rooms);
    static void hold(RoomCalls &rooms, bool held);
    static void ringFromPush(RoomCalls &rooms, const NativeRoomIncomingFromPush &push);
    static QCoro::Task<> restorePending(QPointer<RoomCalls> rooms);

private:
    static void _onNative(RoomCalls &rooms, const NativeCallAction &action);

    QPointer<NativeCalls> _calls;
    NativeRoomBridge &_rooms;
};

} // namespace doz
