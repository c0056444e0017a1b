// The rooms on the platform's call interface: reports, end texts, the audio-session wait and the
// platform's actions on the ring and the joined room.

#include "call_rooms/room_native.h"

#include "api/api.h"
#include "base/await_gate.h"
#include "base/detach.h"
#include "call_rooms/live_kit_room.h"
#include "call_rooms/room_calls.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace doz {

namespace {

// Upper bound of the wait in audioReady, after which the join goes on without an active audio
// session.
constexpr qint64 kAudioWaitMs = 3000;
// Ring time for a push that carries no expiresInMs; ringFromPush still caps it with
// RoomRing::kLongestMs.
constexpr qint64 kPushRingMs = 45'000;

// Throws std::invalid_argument through roomNativeId when the session has another shape, so ringing
// and joining fail before they claim an id. A joined room passes no expiry; only a ring has one.
CallInfo describe(const QString &session, const QString &title, std::optional<QDateTime> expiresAt = std::nullopt)
{
    CallInfo info;
    info.callId = roomNativeId(session);
    info.expiresAt = std::move(expiresAt);
    info.peer.isGroup = true;
    info.peer.id = 0;
    info.peer.storedName = title;
    return info;
}

} // namespace

NativeRoomBridge::~NativeRoomBridge() = default;

// The pattern is anchored, so the whole string must be "gc_" and 32 lower-case hex digits: "gc_"
// followed by 0123456789abcdef twice gives those 32 digits, while an upper-case digit or a 33rd
// one throws.
QString roomNativeId(const QString &session)
{
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral("gc_([0-9a-f]{32})")));
    const QRegularExpressionMatch match = shape.match(session);
    if (!match.hasMatch())
        throw std::invalid_argument("not a room session id");
    return match.captured(1);
}

// A cross-cast from the call interface to the room interface of the same object. It gives null for
// a null bridge as well as for one without room operations, so a caller has a single case to test.
std::shared_ptr<RoomNative> RoomNative::of(NativeCalls *bridge)
{
    auto *rooms = dynamic_cast<NativeRoomBridge *>(bridge);
    if (!rooms)
        return nullptr;
    return std::make_shared<RoomNative>(*bridge, *rooms);
}

// The bridge is held twice: _calls is a QPointer that turns null when the object is destroyed,
// _rooms a plain reference that does not. Each use of _rooms therefore has to follow a check of
// _calls.
RoomNative::RoomNative(NativeCalls &calls, NativeRoomBridge &rooms) : _calls(&calls), _rooms(rooms) {}

// Claims the call id before the report is awaited, so the id is already taken when the platform
// starts to act on the call. The claim lasts until ended() releases it.
QCoro::Task<> RoomNative::ringing(RoomRing ring)
{
    if (!_calls)
        co_return;
    const CallInfo info = describe(ring.session, ring.title, ring.expiresAt);
    _rooms.claimRoom(info.callId);
    co_await _calls->reportIncoming(info);
}

QCoro::Task<> RoomNative::joining(QString session, QString title)
{
    if (!_calls)
        co_return;
    const CallInfo info = describe(session, title);
    _rooms.claimRoom(info.callId);
    co_await _calls->reportOutgoing(info);
}

// The id is worked out before the bridge is checked, so a malformed session throws even when the
// bridge is gone; connected, setMuted and ended do the same.
QCoro::Task<> RoomNative::answering(QString session)
{
    const QString id = roomNativeId(session);
    if (_calls)
        co_await _calls->reportAnswering(id);
}

QCoro::Task<> RoomNative::connected(QString session)
{
    const QString id = roomNativeId(session);
    if (_calls)
        co_await _calls->reportConnected(id);
}

// Reports the end and then releases the id claimed by ringing or joining. An exception from the
// report is kept until the release is done and only then passed on to the caller.
QCoro::Task<> RoomNative::ended(QString session, QString text, bool local)
{
    const QString id = roomNativeId(session);
    // Looked at again after the await: if the bridge was destroyed during the report, releaseRoom
    // would run on a dead object.
    const QPointer<NativeCalls> calls = _calls;
    std::exception_ptr failure;
    try {
        if (calls)
            co_await calls->reportEnded(id, text, local);
    } catch (...) {
        failure = std::current_exception();
    }
    // The call id goes back also when the report failed.
    if (calls)
        _rooms.releaseRoom(id);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> RoomNative::setMuted(QString session, bool muted)
{
    const QString id = roomNativeId(session);
    if (_calls)
        co_await _calls->setMuted(id, muted);
}

QCoro::Task<std::optional<PendingNativeRoom>> RoomNative::takePending()
{
    if (!_calls)
        co_return std::nullopt;
    co_return co_await _rooms.takePendingRoom();
}

bool RoomNative::audioActive() const
{
    return _calls && _rooms.audioActive();
}

bool RoomNative::managesAudio() const
{
    return _calls && _calls->managesAudio();
}

bool RoomNative::ringsNatively() const
{
    return _calls && _calls->ringsNatively();
}

std::optional<QCoro::Task<>> RoomNative::ringsNativelyPending()
{
    if (!_calls)
        return std::nullopt;
    return _calls->ringsNativelyPending();
}

// A lost phase wins over the reason, so lost with left gives "failed", not "hangup". An absent
// reason equals none of the enumerators and also ends at "failed".
QString RoomNative::endText(RoomPhase phase, std::optional<RoomEndReason> reason)
{
    if (phase == RoomPhase::lost)
        return QStringLiteral("failed");
    if (reason == RoomEndReason::left)
        return QStringLiteral("hangup");
    if (reason == RoomEndReason::removed || reason == RoomEndReason::ended)
        return QStringLiteral("remote");
    if (reason == RoomEndReason::movedDevice)
        return QStringLiteral("answeredElsewhere");
    return QStringLiteral("failed");
}

// True in exactly the case where endText gives "hangup"; change the two together.
bool RoomNative::endIsLocal(RoomPhase phase, std::optional<RoomEndReason> reason)
{
    return phase != RoomPhase::lost && reason == RoomEndReason::left;
}

// The handler holds the controller weakly and also tests _disposed, because a disposed controller
// can still exist when an action arrives. With the bridge gone the returned connection is empty.
QMetaObject::Connection RoomNative::listen(RoomCalls &rooms)
{
    if (!_calls)
        return {};
    const QPointer<RoomCalls> owner(&rooms);
    return _rooms.onRoomActions(&rooms, [owner](const NativeCallAction &action) {
        if (owner && !owner->_disposed)
            _onNative(*owner, action);
    });
}

// Needs a live controller on entry. Every await can outlast the controller or the join, so each is
// followed by the same check before the state is touched. If _nativeSession is A and B is joined,
// A is reported ended as "remote", _nativeSession becomes B, and B is reported as joining.
QCoro::Task<bool> RoomNative::joinReports(QPointer<RoomCalls> rooms, int g, QString session)
{
    // The shared pointer keeps the reporter alive through the awaits even if the controller goes.
    const std::shared_ptr<RoomNative> native = rooms->_args.native;
    if (rooms->_nativeSession == session && !rooms->_accepting) {
        co_await native->answering(session);
        if (!rooms || !rooms->_current(g))
            co_return false;
    }
    // A platform that owns the audio session gets the joining report also for a session it already
    // knows, possibly right after the answering one.
    if (native->managesAudio() && rooms->_nativeSession == session) {
        co_await native->joining(session, rooms->_title);
        if (!rooms || !rooms->_current(g))
            co_return false;
    }
    if (rooms->_nativeSession != session) {
        // The old session is taken out before the await, so platform actions that arrive meanwhile
        // no longer match it.
        if (const std::optional<QString> old = std::exchange(rooms->_nativeSession, std::nullopt)) {
            co_await native->ended(*old, QStringLiteral("remote"));
            if (!rooms || !rooms->_current(g))
                co_return false;
        }
        // Set before the report, so that an action arriving while the report runs is already
        // matched to this room by _onNative.
        rooms->_nativeSession = session;
        co_await native->joining(session, rooms->_title);
        if (!rooms || !rooms->_current(g))
            co_return false;
    }
    co_return true;
}

// Each caller waits on its own gate, but all share one timer. A caller that comes 2000 ms after
// the first finds the timer running and gets only the remaining 1000 ms. An active audio session
// reaches the same _cancelAudioWait through _onNative.
QCoro::Task<> RoomNative::audioReady(QPointer<RoomCalls> rooms)
{
    if (rooms->_args.native->audioActive())
        co_return;
    const auto wait = std::make_shared<Gate>();
    rooms->_audioWaiters.push_back(wait);
    if (!rooms->_clock->isActive(rooms->_audioTimer))
        rooms->_audioTimer = rooms->_clock->singleShot(kAudioWaitMs, rooms.data(), [rooms] {
            if (!rooms)
                return;
            // Cleared first, so _cancelAudioWait does not find the id of a timer that has already
            // fired.
            rooms->_audioTimer = 0;
            rooms->_cancelAudioWait();
        });
    auto opened = wait->wait();
    co_await opened;
    if (rooms)
        rooms->_cancelAudioWait();
}

// Repeating the current state does nothing. Otherwise the microphone is pushed again and the other
// members are silenced or restored.
void RoomNative::hold(RoomCalls &rooms, bool held)
{
    if (rooms._held == held)
        return;
    rooms._held = held;
    detach(RoomCalls::_pushMic(QPointer<RoomCalls>(&rooms), rooms._gen), "room microphone");
    if (const std::shared_ptr<LiveKitRoom> room = rooms._room)
        for (const RoomMember &m : std::as_const(rooms._members))
            if (!rooms._identity || m.identity != *rooms._identity)
                detach(room->setSilenced(m.identity, held || rooms._blockedSilenced.contains(m.identity)),
                       "room silencing");
    rooms._notify();
}

// Does nothing while a room, another call or an earlier ring is present. A missing expiresInMs
// counts as 45 000 ms; zero or less means the ring is already over, so the platform is told
// "timeout" and no ring is held.
void RoomNative::ringFromPush(RoomCalls &rooms, const NativeRoomIncomingFromPush &push)
{
    if (rooms.busy() || (rooms._args.host && rooms._args.host->callBusy()) || rooms._ring)
        return;
    const qint64 left = push.expiresInMs.value_or(kPushRingMs);
    if (left <= 0) {
        detach(rooms._args.native->ended(push.session, QStringLiteral("timeout")), "room ring end report");
        return;
    }
    rooms._holdRing(RoomRing{.roomId = push.roomId,
                             .session = push.session,
                             .title = push.title,
                             .fromId = push.from,
                             .fromName = push.name,
                             .expiresAt = rooms._clock->now().addMSecs(std::min(left, RoomRing::kLongestMs))});
    rooms._notify();
}

// Brings the controller in line with what the platform did before it existed. An ended call is
// declined, an answered one is accepted, and an untouched one just rings.
QCoro::Task<> RoomNative::restorePending(QPointer<RoomCalls> rooms)
{
    const std::shared_ptr<RoomNative> native = rooms->_args.native;
    auto taking = native->takePending();
    const std::optional<PendingNativeRoom> pending = co_await taking;
    if (!rooms || rooms->_disposed || !pending)
        co_return;
    const NativeRoomIncomingFromPush &call = pending->call;
    if (pending->ended) {
        if (rooms->_ring && rooms->_ring->session == call.session)
            rooms->_clearRing();
        if (rooms->_nativeSession == call.session)
            rooms->_nativeSession.reset();
        if (const QPointer<Api> api = rooms->_args.api) {
            // The decline and the end report are independent: a failure of the server call must
            // not keep the platform from hearing that the call is over.
            try {
                co_await api->declineGroupCall(call.roomId);
            } catch (...) {
            }
        }
        try {
            co_await native->ended(call.session, QStringLiteral("decline"), true);
        } catch (...) {
        }
        if (rooms)
            rooms->_notify();
        co_return;
    }
    if (rooms->busy() || (rooms->_args.host && rooms->_args.host->callBusy()))
        co_return;
    // A ring of another session that came first is kept.
    if (rooms->_ring && rooms->_ring->session != call.session)
        co_return;
    if (!rooms->_ring)
        ringFromPush(*rooms, call);
    // _ring is tested again because ringFromPush holds none when the push has expired.
    if (pending->answered && rooms->_ring)
        co_await rooms->acceptRing(true);
}

// Routes an action by call id, trying the ring before the joined room; an id that matches neither
// is ignored.
void RoomNative::_onNative(RoomCalls &rooms, const NativeCallAction &action)
{
    const auto callIdOf = [](const std::optional<QString> &session) -> std::optional<QString> {
        if (!session)
            return std::nullopt;
        // A session without the expected shape becomes no id at all, so it matches no action
        // instead of throwing into the platform's callback.
        try {
            return roomNativeId(*session);
        } catch (const std::invalid_argument &) {
            return std::nullopt;
        }
    };
    const std::optional<QString> ringCall = callIdOf(rooms._ring ? std::optional<QString>(rooms._ring->session)
                                                                 : std::nullopt);
    const std::optional<QString> roomCall = callIdOf(rooms._nativeSession);
    const auto isRing = [&](const QString &id) { return ringCall && *ringCall == id; };
    // The id alone is not enough: the controller must also be busy, so an action cannot reach a
    // room that is no longer running.
    const auto isRoom = [&](const QString &id) { return roomCall && *roomCall == id && rooms.busy(); };
    std::visit(
        [&](const auto &a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, NativeAudioSession>) {
                if (a.active)
                    rooms._cancelAudioWait();
            } else if constexpr (std::is_same_v<T, NativeRoomIncomingFromPush>) {
                ringFromPush(rooms, a);
            } else if constexpr (std::is_same_v<T, NativeAnswer>) {
                if (isRing(a.callId))
                    detach(rooms.acceptRing(true), "room ring answer");
            } else if constexpr (std::is_same_v<T, NativeEndRequest>) {
                if (isRing(a.callId)) {
                    // With "busy" the ring is cleared here without going through declineRing.
                    if (a.reason == QLatin1String("busy")) {
                        rooms._clearRing(QStringLiteral("remote"));
                        rooms._notify();
                    } else {
                        detach(rooms.declineRing(), "room ring decline");
                    }
                } else if (isRoom(a.callId)) {
                    detach(rooms.leave(), "room leave");
                }
            } else if constexpr (std::is_same_v<T, NativeHold>) {
                if (isRoom(a.callId))
                    hold(rooms, a.held);
            } else if constexpr (std::is_same_v<T, NativeMute>) {
                if (isRoom(a.callId))
                    rooms.setMuted(a.muted, true);
            } else if constexpr (std::is_same_v<T, NativeEnded>) {
                // Only a ring reacts to this action; a joined room is left as it is.
                if (isRing(a.callId)) {
                    rooms._clearRing(RoomCalls::_ringEndReason(a.reason));
                    rooms._notify();
                }
            }
        },
        action);
}

} // namespace doz
