// The call's phases, its operations and its leg. The generation guard keeps every timer and every
// suspended step of an old call from touching a new one: each captures the generation it began under
// and stops when it moved.

#include "calls/call_controller.h"

#include "base/debug_log.h"
#include "base/detach.h"
#include "base/pending.h"
#include "base/serial_chain.h"
#include "calls/call_legs.h"
#include "calls/native_calls.h"
#include "calls/turn_tickets.h"
#include "calls/webrtc_peer.h"

#include <QRandomGenerator>

#include <exception>
#include <utility>

namespace doz {

namespace {

// Longest time an outgoing call rings, counted from the moment the microphone is open. Incoming
// calls take their limit from _limitIncoming.
constexpr qint64 kRingMs = 50'000;
// Time for the invite to leave, covering both the TURN ticket and the wait for the socket.
constexpr qint64 kInviteMs = 10'000;
// After the user accepts, how long this device's leg may take to have its local description.
constexpr qint64 kAnswerWaitMs = 10'000;
// From sending call_answer until the call must be active.
constexpr qint64 kAnsweredWaitMs = 20'000;
constexpr qint64 kAliveMs = 30'000;
// Used when the invite or the push names no expiry of its own.
constexpr qint64 kIncomingSeconds = 45;
constexpr qint64 kIncomingGraceMs = 5'000;
constexpr qint64 kAudioReadyMs = 3'000;

// Indexed by the value of CallEndReason in both conversions below, so the order here and in the
// enum must change together.
const char *const kReasonNames[] = {"hangup", "decline", "busy", "timeout", "failed", "cancel", "unreachable"};

// Sixteen hex digits, 64 random bits from the system generator. Ids are also compared as text to
// settle crossing calls, so both sides must see the same string.
QString newCallId()
{
    static const char digits[] = "0123456789abcdef";
    QString id;
    for (int i = 0; i < 16; ++i)
        id.append(QLatin1Char(digits[QRandomGenerator::system()->bounded(16)]));
    return id;
}

// Works only inside a catch block, since it reads the exception being handled.
QString failureName()
{
    return failureTypeName(std::current_exception());
}

} // namespace

void callLog(const QString &text)
{
    zlog(QStringLiteral("calls"), text);
}

QString callFailureName()
{
    return failureName();
}

CallSessionHost::~CallSessionHost() = default;
void CallSessionHost::sendVoipToken(const QString &, const QString &) {}
void CallSessionHost::dropVoipToken(const QString &) {}
CallControllerArgs::CallControllerArgs() = default;
CallControllerArgs::~CallControllerArgs() = default;
CallControllerArgs::CallControllerArgs(CallControllerArgs &&) noexcept = default;
CallControllerArgs &CallControllerArgs::operator=(CallControllerArgs &&) noexcept = default;

CallEndReason parseCallEndReason(const QString &text)
{
    for (int i = 0; i < int(std::size(kReasonNames)); ++i) {
        if (text == QLatin1String(kReasonNames[i]))
            return CallEndReason(i);
    }
    // Unknown text still ends the call, as a failure.
    return CallEndReason::failed;
}

QString callEndReasonName(CallEndReason reason)
{
    return QString::fromLatin1(kReasonNames[int(reason)]);
}

CallController::CallController(CallControllerArgs args)
    : _host(std::move(args.host)), _deviceId(std::move(args.deviceId)), _deviceLabel(std::move(args.deviceLabel)),
      _accountId(args.accountId), _engine(args.engine), _native(std::move(args.native)), _tickets(args.turnTickets),
      _random(std::move(args.random))
{
    // A source given in the arguments wins; otherwise numbers come from the system generator.
    if (!_random)
        _random = [](int bound) { return int(QRandomGenerator::system()->bounded(bound)); };
    if (_native) {
        connect(_native.get(), &NativeCalls::actions, this,
                [this](const NativeCallAction &action) { _onNative(action); });
        detach(_takeVoipToken(), "call token");
    }
}

CallController::~CallController()
{
    for (auto &[id, leg] : _legs)
        leg->close();
    // Whatever still waits (an exit for the server, a renegotiation for its answer, the microphone
    // for the audio session) ends with the controller.
    if (_exitGate)
        _exitGate->open();
    _dropAwaiting();
    if (_audioGate)
        _audioGate->open();
}

// An ended call whose result is still on screen does not count as busy, so the next one may begin
// without dismiss().
bool CallController::busy() const
{
    const CallPhase now = phase();
    return now != CallPhase::idle && now != CallPhase::ended;
}

void CallController::_notify()
{
    if (!_disposed)
        emit changed();
}

void CallController::_cancelTimers()
{
    // The rating timer and the report retry belong to the call before; the wait for the audio session
    // is shared and always ends (its waiters check their call).
    for (Timer *timer : {&_ringTimer, &_answerWait, &_alive, &_inviteTimer, &_answeredWait, &_resumeRetry,
                         &_ringingRepeat, &_resumeCap, &_iceWait, &_reconnectLimit, &_restartWindow, &_sampling})
        timer->cancel();
}

// Clears everything that belongs to one call, except _phase, which the caller sets right after.
// Legs and microphone are only let go here, not closed, so a live call must first go through
// _finish or _dropForGlare.
void CallController::_reset()
{
    // An open rating prompt goes out unrated before the next call.
    if (_ratingPending)
        detach(rate(std::nullopt), "call rating");
    // From here on each timer and suspended step of the call before fails its _same check.
    ++_generation;
    _cancelTimers();
    _legs.clear();
    _chosenDevice.clear();
    _mic.reset();
    _micAttached = _p2p = _inviteOwed = _inviteSent = _ringingOwed = _answering = _answerPending = false;
    _resumeWait = _nativeRing = false;
    _ringsLeft = 0;
    _incomingDeadline.reset();
    // A fresh chain, so the new call's renegotiations do not queue behind those of the old one.
    _renegotiations = SerialChain();
    _dropAwaiting();
    _iceState = QStringLiteral("new");
    _bytesIn.reset();
    _packetsIn.reset();
    _bytesAtReconnect.reset();
    _packetsAtReconnect.reset();
    _lastInboundAt.reset();
    _restartInFlight = false;
    _resetQuality();
    _mutedBeforeHold.reset();
    _peer.reset();
    _callId.clear();
    _remoteMuted = _speaker = _muted = _incoming = false;
    _answeredAt.reset();
    _emoji.reset();
    _endedAt.reset();
    _endReason.reset();
    _endCode.reset();
    _takenOn.reset();
    _micHelp.reset();
}

void CallController::_closeLegs(std::map<QString, LegPtr> legs, std::shared_ptr<MicStream> mic)
{
    for (auto &[id, leg] : legs)
        leg->close();
    if (mic && _engine)
        _engine->closeMic(std::move(mic));
}

// The one way from a busy phase to ended. A second call finds the phase no longer busy and
// returns, so timers, buttons and platform actions may race to it and the first reason stands. It
// sends no frame to the server; callers that must tell it do so beforehand.
void CallController::_finish(CallEndReason reason, std::optional<QString> code, bool local,
                             std::optional<QString> nativeReason)
{
    if (!busy())
        return;
    _remember(_callId);
    const std::optional<QDateTime> answeredAt = _answeredAt;
    ++_generation;
    _cancelTimers();
    _dropAwaiting();
    _phase = CallPhase::ended;
    _endedAt = Clock::current().now();
    _endReason = reason;
    _endCode = std::move(code);
    // Taken out of the members before listeners hear of the end, so nobody reached by changed()
    // finds a leg that is about to close.
    std::map<QString, LegPtr> legs = std::exchange(_legs, {});
    std::shared_ptr<MicStream> mic = std::exchange(_mic, {});
    _micAttached = false;
    _notify();
    // The platform gets its own wording when the caller gave one, otherwise the name of the
    // reason.
    if (_native)
        detach(_native->reportEnded(_callId, nativeReason.value_or(callEndReasonName(reason)), local), "call ended");
    _closeLegs(std::move(legs), std::move(mic));
    _afterCall(_callId, answeredAt);
}

// Moves the call to active and swaps the waiting timers for the running ones. Without a given time
// the call counts as answered now.
void CallController::_becameActive(std::optional<QDateTime> at)
{
    _answeredAt = at.value_or(Clock::current().now());
    _phase = CallPhase::active;
    _ringTimer.cancel();
    _answeredWait.cancel();
    _ringingRepeat.cancel();
    const int generation = _generation;
    _alive.startRepeating(kAliveMs, [this, generation] {
        if (_same(generation))
            _send(_frame(QStringLiteral("call_alive"), {{"device_id", _deviceId}}));
    });
    _startSampling();
    const LegPtr chosen = _chosenLeg();
    _iceState = chosen ? chosen->iceState : QStringLiteral("new");
    if (_native)
        detach(_native->reportConnected(_callId), "call connected");
    // A mute chosen before the answer was kept locally, as setMuted sends it only in an answered
    // call; the other side learns of it here.
    if (_muted)
        _send(_frame(QStringLiteral("call_update"), {{"muted", true}}));
    _notify();
}

// Runs in a fixed order: microphone, TURN ticket, invite. After each wait it checks that the
// controller still exists and that the call is still the same one, because the user may have hung
// up or another call may have taken over in between.
QCoro::Task<> CallController::start(BotInfo peer)
{
    if (_exiting || _disposed || busy())
        co_return;
    // A running room call blocks a new call; its screen is brought up instead.
    if (_host && _host->roomCallBusy()) {
        _host->showRoomScreen();
        co_return;
    }
    _reset();
    // Read after _reset, which raises it; a value read earlier would make this call look outdated
    // at its first check.
    const int generation = _generation;
    _callId = newCallId();
    _peer = std::move(peer);
    _incoming = false;
    _phase = CallPhase::outgoing;
    _notify();

    const QPointer<CallController> self(this);
    std::shared_ptr<MicStream> mic;
    try {
        auto opening = _engine->openMic();
        mic = co_await opening;
    } catch (...) {
        // Back to idle rather than ended, since no invite has left and neither the server nor the
        // platform knows of the call. The help text tells the user what is wrong.
        if (self && self->_same(generation)) {
            callLog(QStringLiteral("no microphone (%1)").arg(failureName()));
            _micHelp = doz::micHelp(MicPlatform::other);
            _phase = CallPhase::idle;
            _callId.clear();
            _notify();
        }
        co_return;
    }
    if (!self)
        co_return;
    // The call ended while the microphone was opening. It never reached _mic, so _finish could not
    // close it and it has to be closed here.
    if (!_same(generation)) {
        _engine->closeMic(std::move(mic));
        co_return;
    }
    _mic = std::move(mic);
    // Started only now, so the time the microphone took to open is not taken from the ringing.
    _ringTimer.start(kRingMs, [this, generation] {
        if (_same(generation) && !_answered() && busy())
            _finish(CallEndReason::timeout);
    });
    // Ends the call as "offline" if the ticket or the socket keeps the invite back for 10 s;
    // _sendInvite stops this timer.
    _inviteTimer.start(kInviteMs, [this, generation] {
        if (_same(generation) && !_inviteSent && busy())
            _finish(CallEndReason::failed, QStringLiteral("offline"));
    });

    try {
        auto fetching = _tickets->fresh();
        co_await fetching;
    } catch (...) {
        if (self && self->_same(generation)) {
            callLog(QStringLiteral("no TURN ticket: %1").arg(failureName()));
            _finish(CallEndReason::failed);
        }
        co_return;
    }
    if (!self || !_same(generation))
        co_return;
    if (_native)
        detach(_native->reportOutgoing(CallInfo{_callId, std::nullopt, *_peer}), "call outgoing");
    // With the socket down the invite stays owed, and the invite timer limits how long that can
    // last.
    if (_socketUp)
        _sendInvite();
    else
        _inviteOwed = true;
}

void CallController::_sendInvite()
{
    _inviteOwed = false;
    _inviteSent = true;
    _inviteTimer.cancel();
    _send(_frame(QStringLiteral("call_invite"),
                 {{"peer_id", _peer ? _peer->id : 0}, {"video", false}, {"device_id", _deviceId}}));
}

// Sorts out an invite before it may ring. The checks go from the most specific to the general: the
// app is closing, the same call again, a call already over, another call in progress, a room call
// in progress. Only an invite that passes them all resets the state and starts ringing.
void CallController::_onInvite(const QJsonObject &frame)
{
    const QJsonValue idValue = frame.value(QLatin1String("call_id"));
    if (!idValue.isString() || idValue.toString().isEmpty())
        return;
    const QString id = idValue.toString();
    const QJsonValue from = frame.value(QLatin1String("from"));
    if (_exiting) {
        if (!_endedHere(id))
            _sendEnd(id, QStringLiteral("decline"));
        return;
    }
    // A repeat only refreshes the caller and sends a ringing notice still owed; the deadline is
    // not extended.
    if (busy() && _incoming && id == _callId) {
        // A repeated invite.
        if (from.isObject())
            _peer = BotInfo::fromPerson(from.toObject());
        if (_ringingOwed && _socketUp) {
            _ringingOwed = false;
            _sendRinging();
        }
        _notify();
        return;
    }
    if ((!busy() || id != _callId) && _endedHere(id))
        return;
    if (busy()) {
        const QJsonValue fromId = from.toObject().value(QLatin1String("id"));
        // Crossed means that the invite comes from the very person being called, before either
        // side has answered.
        const bool crossed = !_incoming && !_answered() && from.isObject() && fromId.isDouble() && _peer
                             && fromId.toInteger() == _peer->id;
        // Both called each other at once: one side gives up its own call and rings the other's,
        // the other keeps its call and refuses the crossing one, so exactly one call rings.
        const bool yields = crossed && (_callId > id || (_callId == id && _accountId > fromId.toInteger()));
        if (!yields) {
            _sendEnd(id, QStringLiteral("busy"));
            return;
        }
        _dropForGlare();
    }
    if (_host && _host->roomCallBusy()) {
        _sendEnd(id, QStringLiteral("busy"));
        return;
    }
    if (!from.isObject())
        return;

    _reset();
    _callId = id;
    _peer = BotInfo::fromPerson(from.toObject());
    _incoming = true;
    _phase = CallPhase::incoming;
    const QJsonValue expires = frame.value(QLatin1String("expires_in"));
    // An expiry of 45 s gives a local limit of 50,000 ms. The platform is told the 45 s without
    // the grace.
    const qint64 seconds = expires.isDouble() ? qRound64(expires.toDouble()) : kIncomingSeconds;
    _limitIncoming(seconds * 1000 + kIncomingGraceMs);
    _notify();
    if (_native) {
        const QDateTime expiresAt = Clock::current().now().addMSecs(seconds * 1000);
        detach(_native->reportIncoming(CallInfo{_callId, expiresAt, *_peer}), "call incoming");
    }
    _sendRinging();
}

// The deadline can only move closer. If 50 s are left and a push says 20, the timer restarts with
// 20; a later 40 changes nothing. _reset clears the deadline, so each call starts without one.
void CallController::_limitIncoming(qint64 ms)
{
    const qint64 deadline = Clock::current().nowMs() + ms;
    if (_incomingDeadline && *_incomingDeadline <= deadline)
        return;
    _incomingDeadline = deadline;
    const int generation = _generation;
    _ringTimer.start(ms, [this, generation] {
        if (_same(generation) && !_answered() && busy())
            _finish(CallEndReason::timeout);
    });
}

// Gives up the own outgoing call without passing through ended, so no result is shown for it.
// _phase stays as it is and nothing is emitted here; the _reset that follows makes way for the
// other call.
void CallController::_dropForGlare()
{
    const QString own = _callId;
    // The server hears a cancel only if it was ever sent the invite.
    if (_inviteSent)
        _sendEnd(own, QStringLiteral("cancel"), true, true);
    ++_generation;
    _cancelTimers();
    _closeLegs(std::exchange(_legs, {}), std::exchange(_mic, {}));
    _micAttached = false;
    // One of these flags is set right after start() reports the call to the platform, so together
    // they tell whether the platform knows of it.
    if ((_inviteSent || _inviteOwed) && _native)
        detach(_native->reportEnded(own, QStringLiteral("cancel"), true), "call glare");
}

// Accepts a ringing call. The phase stays incoming until the microphone is open, so _answering is
// what stops a second tap from answering twice. An answer that came from the platform is not
// reported back to it.
QCoro::Task<> CallController::answer(bool fromNative)
{
    if (_disposed || !_incoming || phase() != CallPhase::incoming || _answering)
        co_return;
    _answering = true;
    if (!fromNative && _native)
        detach(_native->reportAnswering(_callId), "call answering");
    _notify();
    auto step = _answerStep();
    co_await step;
}

QCoro::Task<> CallController::_answerStep()
{
    const int generation = _generation;
    const QPointer<CallController> self(this);
    std::shared_ptr<MicStream> mic;
    try {
        auto opening = _engine->openMic();
        mic = co_await opening;
    } catch (...) {
        if (self && self->_same(generation)) {
            callLog(QStringLiteral("no microphone (%1)").arg(failureName()));
            _micHelp = doz::micHelp(MicPlatform::other);
            // The server is told before _finish, while the call is still the current one.
            _sendOwnEnd(QStringLiteral("failed"));
            _finish(CallEndReason::failed, std::nullopt, true);
        }
        co_return;
    }
    if (!self)
        co_return;
    if (!_same(generation)) {
        _engine->closeMic(std::move(mic));
        co_return;
    }
    _mic = std::move(mic);
    if (_host)
        _host->endVoiceChat();
    _phase = CallPhase::connecting;
    _notify();
    // The leg of an incoming call is kept under this device's own id. If its peer or local
    // description is not there yet, _answerPending records that _completeAnswer is still due, for
    // at most 10 s.
    const LegPtr leg = _legOf(_deviceId);
    if (!leg || !leg->peer || !leg->localSdp) {
        _answerPending = true;
        _answerWait.start(kAnswerWaitMs, [this, generation] {
            if (!_same(generation) || !_answerPending)
                return;
            _sendOwnEnd(QStringLiteral("failed"));
            _finish(CallEndReason::failed, std::nullopt, true);
        });
        co_return;
    }
    auto completing = _completeAnswer(leg);
    co_await completing;
}

// Second half of answering. The ring timer stops first, so an accepted call cannot time out as
// unanswered, and call_answer leaves only once the microphone is attached to the leg.
QCoro::Task<> CallController::_completeAnswer(LegPtr leg)
{
    _answerPending = false;
    _answerWait.cancel();
    _ringTimer.cancel();
    const int generation = _generation;
    auto attaching = _attachMic(leg);
    if (!co_await attaching)
        co_return;
    _send(_frame(QStringLiteral("call_answer"), {{"device_id", _deviceId}, {"device_label", _deviceLabel}}));
    _answeredWait.start(kAnsweredWaitMs, [this, generation] {
        // Says nothing if the call became active in time or has already left the connecting phase.
        if (!_same(generation) || _answered() || phase() != CallPhase::connecting)
            return;
        _sendOwnEnd(QStringLiteral("failed"));
        _finish(CallEndReason::failed, std::nullopt, true);
    });
}

// Declines only a call that still rings here. Once accepted, or if it is an own call, it is hung
// up instead.
QCoro::Task<> CallController::decline()
{
    if (!busy())
        co_return;
    if (_incoming && !_answered() && phase() == CallPhase::incoming) {
        _sendOwnEnd(QStringLiteral("decline"));
        _finish(CallEndReason::decline, std::nullopt, true);
        co_return;
    }
    auto hanging = hangup();
    co_await hanging;
}

// The reason kept here can differ from the one sent. An own call given up before the answer ends
// as cancel here while the server gets "hangup"; a ringing incoming call is decline in both; an
// accepted one that is still connecting is hangup in both.
QCoro::Task<> CallController::hangup()
{
    if (!busy())
        co_return;
    CallEndReason reason = CallEndReason::hangup;
    if (!_answered()) {
        if (!_incoming)
            reason = CallEndReason::cancel;
        else if (phase() == CallPhase::incoming)
            reason = CallEndReason::decline;
    }
    _sendOwnEnd(reason == CallEndReason::decline ? QStringLiteral("decline") : QStringLiteral("hangup"));
    _finish(reason, std::nullopt, true);
    co_return;
}

// Works before the answer too: the flag is kept and _becameActive sends it later. A change that
// came from the platform is not sent back to it.
QCoro::Task<> CallController::setMuted(bool muted, bool fromNative)
{
    if (!busy() || muted == _muted)
        co_return;
    _muted = muted;
    _notify();
    if (!fromNative && _native)
        detach(_native->setMuted(_callId, muted), "call mute");
    if (_answered())
        _send(_frame(QStringLiteral("call_update"), {{"muted", muted}}));
    // An incoming call talks over the leg of this device, an own call over the leg of the device
    // that was chosen. Without a leg the flag alone is kept.
    const LegPtr leg = _legOf(_incoming ? _deviceId : _chosenDevice);
    if (!leg)
        co_return;
    auto stepping = Leg::run(leg, [leg, muted]() -> QCoro::Task<> {
        // Checked when the step runs, since the peer may have gone while the step waited its turn.
        if (leg->peer)
            leg->peer->setMuted(muted);
        co_return;
    });
    co_await stepping;
}

void CallController::setSpeaker(bool on)
{
    if (on == _speaker)
        return;
    _speaker = on;
    _notify();
}

// Acts only on an ended call, so a late tap cannot put a live one back to idle.
void CallController::dismiss()
{
    if (phase() != CallPhase::ended)
        return;
    _phase = CallPhase::idle;
    _notify();
}

void CallController::clearMicHelp()
{
    _micHelp.reset();
}

void CallController::showScreen()
{
    // A counter instead of a flag, so two requests in a row are still two changes.
    ++_showCount;
    _notify();
}

// Hangs up and holds the exit back until the gate opens, for one second at most. A second caller
// waits on the same gate instead of hanging up again.
QCoro::Task<> CallController::hangupBeforeExit()
{
    // Set even when no call runs: invites that arrive from now on are declined until cancelExit().
    _exiting = true;
    if (_exitGate) {
        ChainGate::Awaiter waiting{_exitGate};
        co_await waiting;
        co_return;
    }
    if (!busy())
        co_return;
    _exitCall = _callId;
    const std::shared_ptr<ChainGate> gate = std::make_shared<ChainGate>();
    _exitGate = gate;
    // The timer holds the gate itself, not the controller, so opening it does not depend on any
    // member.
    _exitTimer.start(1000, [gate] { gate->open(); });
    detach(hangup(), "hang up before exit");
    const QPointer<CallController> self(this);
    ChainGate::Awaiter waiting{gate};
    co_await waiting;
    // The destructor opens this gate as well, so the members may be touched only if the controller
    // is still there and the gate is still the current one.
    if (self && self->_exitGate == gate) {
        _exitTimer.cancel();
        _exitGate.reset();
        _exitCall.clear();
    }
}

void CallController::cancelExit()
{
    _exiting = false;
}

// Ends a running call and then the bridge. _disposed is set first, so _notify stays silent while
// _finish runs, though the server still gets its end frame. The bridge goes last because _finish
// reports to it.
void CallController::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    if (_native)
        disconnect(_native.get(), &NativeCalls::actions, this, nullptr);
    _ratingTimer.cancel();
    _reportRetry.cancel();
    if (busy()) {
        const bool declining = _incoming && !_answered() && phase() == CallPhase::incoming;
        _sendOwnEnd(declining ? QStringLiteral("decline") : QStringLiteral("hangup"));
        _finish(declining ? CallEndReason::decline : CallEndReason::hangup, std::nullopt, true);
    }
    if (_native)
        _native->dispose();
}

// The platform call bridge: what its actions do, and the steps that wait for it. This build's bridge
// sends no action and owns no audio session, so all of it stays quiet here.

void CallController::_onNative(const NativeCallAction &action)
{
    if (_disposed)
        return;
    // Actions that name a call are compared with the current one, so a late action for an old call
    // does not touch a new one.
    const bool current = busy();
    if (const auto *a = std::get_if<NativeIncomingCall>(&action)) {
        _fromPushIncoming(a->callId, a->from, a->name, a->expiresInMs, a->nativeRing);
    } else if (const auto *a = std::get_if<NativeAnswer>(&action)) {
        if (current && a->callId == _callId)
            detach(answer(true), "call answer");
    } else if (const auto *a = std::get_if<NativeAudioSession>(&action)) {
        _audioActive = a->active;
        if (a->active) {
            _audioWait.cancel();
            // The gate is taken out before it opens, so a later wait makes a new one instead of
            // finding it already open.
            if (const std::shared_ptr<ChainGate> gate = std::exchange(_audioGate, nullptr))
                gate->open();
        }
    } else if (const auto *a = std::get_if<NativeHold>(&action)) {
        if (current && a->callId == _callId)
            _hold(a->held);
    } else if (const auto *a = std::get_if<NativeEnded>(&action)) {
        // Once the call is answered, this action no longer ends it.
        if (!current || a->callId != _callId || _answered())
            return;
        if (a->reason == QLatin1String("answered_elsewhere")) {
            // An empty string marks a call taken on a device whose name is not known; a name
            // already there is kept.
            _takenOn = _takenOn.value_or(QString());
            _finish(CallEndReason::hangup, std::nullopt, false, QStringLiteral("answeredElsewhere"));
        } else {
            _finish(parseCallEndReason(a->reason));
        }
    } else if (const auto *a = std::get_if<NativeVoipToken>(&action)) {
        _registerToken(a->token, a->env);
    } else if (const auto *a = std::get_if<NativeTokenInvalid>(&action)) {
        // _voipToken holds "token env", so only the part before the space is compared. Clearing it
        // lets the same token be registered again later.
        if (_voipToken.section(QLatin1Char(' '), 0, 0) == a->token)
            _voipToken.clear();
        if (_host)
            _host->dropVoipToken(a->token);
    } else if (const auto *a = std::get_if<NativeStartCall>(&action)) {
        detach(start(BotInfo::fromPerson(QJsonObject{{"id", a->personId}, {"name", a->name}})), "call start");
    } else if (const auto *a = std::get_if<NativeEndRequest>(&action)) {
        const bool ringingHere = current && a->callId == _callId && _incoming && !_answered();
        // "busy" for the ringing call ends it here, and the server is told only if the ring is not
        // the platform's own. "busy" for another id refuses that call alone and leaves the current
        // one running.
        if (a->reason == QLatin1String("busy") && ringingHere) {
            if (!_nativeRing)
                _sendOwnEnd(QStringLiteral("busy"));
            _finish(CallEndReason::busy, std::nullopt, true);
        } else if (a->reason == QLatin1String("busy") && a->callId != _callId) {
            _sendEnd(a->callId, QStringLiteral("busy"));
        } else if (current && a->callId == _callId) {
            detach(ringingHere && phase() == CallPhase::incoming ? decline() : hangup(), "call end request");
        }
    } else if (const auto *a = std::get_if<NativeMute>(&action)) {
        if (current && a->callId == _callId)
            detach(setMuted(a->muted, true), "call mute");
    }
    // Pushed room calls are the rooms' own.
}

// Returns at once unless the platform manages the audio session and has not activated it yet.
// Otherwise it waits, and after 3 s it goes on without the session, so a session that never comes
// delays the call but does not block it.
QCoro::Task<> CallController::_audioReady()
{
    if (!_native || !_native->managesAudio() || _audioActive)
        co_return;
    // One wait for everyone, at most 3 s.
    if (!_audioGate) {
        const std::shared_ptr<ChainGate> gate = std::make_shared<ChainGate>();
        _audioGate = gate;
        _audioWait.start(kAudioReadyMs, [this, gate] {
            // The gate is removed so that the next waiter starts its own 3 s.
            if (_audioGate == gate)
                _audioGate.reset();
            gate->open();
        });
    }
    ChainGate::Awaiter waiting{_audioGate};
    co_await waiting;
}

void CallController::_registerToken(const QString &token, const QString &env)
{
    // The token and its environment count together: the same token under another environment is
    // sent again, an unchanged pair is not.
    const QString pair = token + QLatin1Char(' ') + env;
    if (token.isEmpty() || pair == _voipToken)
        return;
    _voipToken = pair;
    if (_host)
        _host->sendVoipToken(token, env);
}

QCoro::Task<> CallController::_takeVoipToken()
{
    const QPointer<CallController> self(this);
    auto taking = _native->takeVoipToken();
    const std::optional<NativeVoipToken> token = co_await taking;
    if (self && !_disposed && token)
        _registerToken(token->token, token->env);
}

void CallController::restorePending()
{
    if (_pendingTaken || _disposed || !_native)
        return;
    // Set before the step starts, so a pending call is taken once however often this is called.
    _pendingTaken = true;
    detach(_restorePendingStep(), "pending call");
}

QCoro::Task<> CallController::_restorePendingStep()
{
    const QPointer<CallController> self(this);
    auto taking = _native->takePendingCall();
    const std::optional<PendingNativeCall> pending = co_await taking;
    if (!self || _disposed || !pending)
        co_return;
    // The call was already over on the platform side, so all that remains is to tell the server
    // how it ended.
    if (pending->ended) {
        _sendEnd(pending->callId, pending->answered ? QStringLiteral("hangup") : QStringLiteral("decline"));
        co_return;
    }
    _fromPushIncoming(pending->callId, pending->from, pending->name, pending->expiresInMs, pending->nativeRing);
    // _fromPushIncoming may have refused the call; the mute and the answer below apply only if it
    // became the current one.
    if (!busy() || _callId != pending->callId)
        co_return;
    // A held call counts as muted, with its earlier state saved for the resume. Held but not muted
    // saves false and sets _muted, so when the hold ends the microphone comes back on.
    if (pending->muted || pending->held) {
        if (pending->held)
            _mutedBeforeHold = pending->muted;
        _muted = true;
        _notify();
    }
    if (pending->answered)
        detach(answer(true), "call answer");
}

// The counterpart of _onInvite for a call that arrives by push or from the platform. Apart from an
// empty id, each refusal is also reported to the bridge, which may already be ringing for the
// call.
void CallController::_fromPushIncoming(const QString &callId, qint64 from, const QString &name,
                                       std::optional<qint64> expiresInMs, bool nativeRing)
{
    if (callId.isEmpty())
        return;
    if (_exiting) {
        if (!_endedHere(callId))
            _sendEnd(callId, QStringLiteral("decline"));
        if (_native)
            detach(_native->reportEnded(callId, QStringLiteral("decline"), false), "call ended");
        return;
    }
    if (_host)
        _host->wakeSocket();
    if (busy() && callId == _callId) {
        if (_incoming) {
            // Once a call is known to ring natively it stays so, even if a later report lacks the
            // mark.
            _nativeRing = _nativeRing || nativeRing;
            // A new expiry counts only while the call still waits for the user; after that it
            // could cut off an answer in progress.
            if (expiresInMs && !_answered() && !_answering)
                _limitIncoming(*expiresInMs);
        }
        return;
    }
    if (_endedHere(callId)) {
        if (_native)
            detach(_native->reportEnded(callId, QStringLiteral("remote"), false), "call ended");
        return;
    }
    if (busy()) {
        if (!_incoming && !_answered() && _peer && _peer->id == from) {
            _dropForGlare();
        } else {
            // A call that rings natively is only remembered here, without a busy frame; any other
            // one is refused at the server.
            if (nativeRing)
                _remember(callId);
            else
                _sendEnd(callId, QStringLiteral("busy"));
            if (_native)
                detach(_native->reportEnded(callId, QStringLiteral("busy"), false), "call ended");
            return;
        }
    }
    if (_host && _host->roomCallBusy()) {
        _sendEnd(callId, QStringLiteral("busy"));
        if (_native)
            detach(_native->reportEnded(callId, QStringLiteral("busy"), false), "call ended");
        return;
    }
    _reset();
    _callId = callId;
    _peer = BotInfo::fromPerson(QJsonObject{{"id", from}, {"name", name}});
    _incoming = true;
    _phase = CallPhase::incoming;
    _nativeRing = nativeRing;
    // A pushed expiry is the platform's own deadline: no grace on top.
    _limitIncoming(expiresInMs ? *expiresInMs : kIncomingSeconds * 1000 + kIncomingGraceMs);
    _notify();
    _sendRinging();
}

// Silences both directions: the remote sound on each leg that has a peer, and the own microphone
// through setMuted, marked as coming from the platform so that it is not reported back.
void CallController::_hold(bool held)
{
    if (!busy())
        return;
    for (auto &[id, leg] : _legs) {
        if (!leg->peer)
            continue;
        detach(Leg::run(leg,
                        [leg = leg, held]() -> QCoro::Task<> {
                            if (leg->peer)
                                leg->peer->setRemoteMuted(held);
                            co_return;
                        }),
               "call hold");
    }
    if (held) {
        // Saved only on the first hold. A second hold in a row would otherwise save the mute that
        // the first one made, and the call would stay muted after the resume.
        if (!_mutedBeforeHold)
            _mutedBeforeHold = _muted;
        detach(setMuted(true, true), "call hold");
    } else if (_mutedBeforeHold) {
        // Taken out as it is used, so a second resume changes nothing and the next hold saves
        // afresh.
        const bool before = *std::exchange(_mutedBeforeHold, std::nullopt);
        detach(setMuted(before, true), "call resume");
    }
}

std::unique_ptr<CallController> makeCallController(CallControllerArgs args)
{
    return std::make_unique<CallController>(std::move(args));
}

} // namespace doz
