// The call's phases, its operations and its leg. The generation guard keeps every timer and every
// suspended step of an old call from touching a new one: each captures the generation it began under
// and stops when it moved.

#include "calls/call_controller.h"

#include "base/copied.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "base/pending.h"
#include "base/serial_chain.h"
#include "calls/native_calls.h"
#include "calls/turn_tickets.h"
#include "calls/verify_emoji.h"
#include "calls/webrtc_peer.h"

#include <QRandomGenerator>

#include <exception>
#include <utility>

namespace doz {

namespace {

constexpr qint64 kRingMs = 50'000;
constexpr qint64 kInviteMs = 10'000;
constexpr qint64 kAnswerWaitMs = 10'000;
constexpr qint64 kAnsweredWaitMs = 20'000;
constexpr qint64 kAliveMs = 30'000;
constexpr qint64 kIncomingSeconds = 45;
constexpr qint64 kIncomingGraceMs = 5'000;
constexpr qint64 kReofferMs = 2'000;

const char *const kReasonNames[] = {"hangup", "decline", "busy", "timeout", "failed", "cancel", "unreachable"};

QString newCallId()
{
    static const char digits[] = "0123456789abcdef";
    QString id;
    for (int i = 0; i < 16; ++i)
        id.append(QLatin1Char(digits[QRandomGenerator::system()->bounded(16)]));
    return id;
}

void callLog(const QString &text)
{
    zlog(QStringLiteral("calls"), text);
}

QString failureName()
{
    return failureTypeName(std::current_exception());
}

} // namespace

CallHost::~CallHost() = default;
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
    return CallEndReason::failed;
}

QString callEndReasonName(CallEndReason reason)
{
    return QString::fromLatin1(kReasonNames[int(reason)]);
}

struct CallController::Leg {
    QString deviceId;
    std::shared_ptr<CallPeer> peer;
    std::optional<QString> localSdp;
    std::optional<QString> remoteSdp;
    std::optional<qint64> offerAt;
    QString iceState = QStringLiteral("new");
    QObject subscriptions; // the context of the peer's connections
    SerialChain steps;
    bool closed = false;

    void close()
    {
        closed = true;
        if (std::shared_ptr<CallPeer> taken = std::move(peer)) {
            QObject::disconnect(taken.get(), nullptr, &subscriptions, nullptr);
            taken->close();
        }
    }
};

CallController::CallController(CallControllerArgs args)
    : _host(std::move(args.host)), _deviceId(std::move(args.deviceId)), _deviceLabel(std::move(args.deviceLabel)),
      _accountId(args.accountId), _engine(args.engine), _native(std::move(args.native)), _tickets(args.turnTickets)
{
}

CallController::~CallController()
{
    for (auto &[id, leg] : _legs)
        leg->close();
    // An exit still waiting for the server ends with the controller.
    if (_exitGate)
        _exitGate->open();
}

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
    for (Timer *timer : {&_ringTimer, &_answerWait, &_alive, &_inviteTimer, &_answeredWait, &_resumeRetry,
                         &_ringingRepeat, &_resumeCap})
        timer->cancel();
}

void CallController::_reset()
{
    ++_generation;
    _cancelTimers();
    _legs.clear();
    _chosenDevice.clear();
    _mic.reset();
    _micAttached = _p2p = _inviteOwed = _inviteSent = _ringingOwed = _answering = _answerPending = false;
    _resumeWait = false;
    _ringsLeft = 0;
    _incomingDeadline.reset();
    _peer.reset();
    _callId.clear();
    _remoteMuted = _speaker = _muted = _incoming = false;
    _answeredAt.reset();
    _emoji.reset();
    _quality = 0;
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

void CallController::_finish(CallEndReason reason, std::optional<QString> code, bool local,
                             std::optional<QString> nativeReason)
{
    if (!busy())
        return;
    _remember(_callId);
    ++_generation;
    _cancelTimers();
    _phase = CallPhase::ended;
    _endedAt = Clock::current().now();
    _endReason = reason;
    _endCode = std::move(code);
    std::map<QString, LegPtr> legs = std::exchange(_legs, {});
    std::shared_ptr<MicStream> mic = std::exchange(_mic, {});
    _micAttached = false;
    _notify();
    if (_native)
        detach(_native->reportEnded(_callId, nativeReason.value_or(callEndReasonName(reason)), local), "call ended");
    _closeLegs(std::move(legs), std::move(mic));
}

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
    if (_native)
        detach(_native->reportConnected(_callId), "call connected");
    if (_muted)
        _send(_frame(QStringLiteral("call_update"), {{"muted", true}}));
    _notify();
}

QCoro::Task<> CallController::start(BotInfo peer)
{
    if (_exiting || _disposed || busy())
        co_return;
    if (_host && _host->roomCallBusy()) {
        _host->showRoomScreen();
        co_return;
    }
    _reset();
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
    if (!_same(generation)) {
        _engine->closeMic(std::move(mic));
        co_return;
    }
    _mic = std::move(mic);
    _ringTimer.start(kRingMs, [this, generation] {
        if (_same(generation) && !_answered() && busy())
            _finish(CallEndReason::timeout);
    });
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
    const qint64 seconds = expires.isDouble() ? qRound64(expires.toDouble()) : kIncomingSeconds;
    _limitIncoming(seconds * 1000 + kIncomingGraceMs);
    _notify();
    if (_native) {
        const QDateTime expiresAt = Clock::current().now().addMSecs(seconds * 1000);
        detach(_native->reportIncoming(CallInfo{_callId, expiresAt, *_peer}), "call incoming");
    }
    _sendRinging();
}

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

void CallController::_dropForGlare()
{
    const QString own = _callId;
    if (_inviteSent)
        _sendEnd(own, QStringLiteral("cancel"), true, true);
    ++_generation;
    _cancelTimers();
    _closeLegs(std::exchange(_legs, {}), std::exchange(_mic, {}));
    _micAttached = false;
    if ((_inviteSent || _inviteOwed) && _native)
        detach(_native->reportEnded(own, QStringLiteral("cancel"), true), "call glare");
}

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

QCoro::Task<> CallController::_completeAnswer(LegPtr leg)
{
    _answerPending = false;
    _answerWait.cancel();
    _ringTimer.cancel();
    const int generation = _generation;
    const QPointer<CallController> self(this);
    auto attaching = _attachMic(leg);
    co_await attaching;
    if (!self || !_same(generation))
        co_return;
    _send(_frame(QStringLiteral("call_answer"), {{"device_id", _deviceId}, {"device_label", _deviceLabel}}));
    _answeredWait.start(kAnsweredWaitMs, [this, generation] {
        if (!_same(generation) || _answered() || phase() != CallPhase::connecting)
            return;
        _sendOwnEnd(QStringLiteral("failed"));
        _finish(CallEndReason::failed, std::nullopt, true);
    });
}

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
    const LegPtr leg = _legOf(_incoming ? _deviceId : _chosenDevice);
    if (!leg)
        co_return;
    auto stepping = _step(leg, [leg, muted]() -> QCoro::Task<> {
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

void CallController::dismiss()
{
    if (phase() != CallPhase::ended)
        return;
    _phase = CallPhase::idle;
    _notify();
}

void CallController::showScreen()
{
    ++_showCount;
    _notify();
}

QCoro::Task<> CallController::hangupBeforeExit()
{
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
    _exitTimer.start(1000, [gate] { gate->open(); });
    detach(hangup(), "hang up before exit");
    const QPointer<CallController> self(this);
    ChainGate::Awaiter waiting{gate};
    co_await waiting;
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

void CallController::dispose()
{
    if (_disposed)
        return;
    if (busy()) {
        const bool declining = _incoming && !_answered() && phase() == CallPhase::incoming;
        _sendOwnEnd(declining ? QStringLiteral("decline") : QStringLiteral("hangup"));
        _finish(declining ? CallEndReason::decline : CallEndReason::hangup, std::nullopt, true);
    }
    _disposed = true;
    if (_native)
        _native->dispose();
}

void CallController::networkChanged()
{
    if (!_disposed && busy() && _host)
        _host->wakeSocket();
}

void CallController::restorePending()
{
    // A platform without a call interface of its own holds no call from before the controller.
}

// The leg.

CallController::LegPtr CallController::_legOf(const QString &deviceId) const
{
    const auto found = _legs.find(deviceId);
    return found == _legs.end() ? nullptr : found->second;
}

CallController::LegPtr CallController::_newLeg(const QString &deviceId)
{
    auto leg = std::make_shared<Leg>();
    leg->deviceId = deviceId;
    _legs[deviceId] = leg;
    return leg;
}

QCoro::Task<> CallController::_step(LegPtr leg, std::function<QCoro::Task<>()> step)
{
    SerialChain::Turn turn = leg->steps.take();
    auto waiting = turn.wait();
    co_await waiting;
    if (leg->closed)
        co_return;
    try {
        auto running = step();
        co_await running;
    } catch (...) {
        callLog(QStringLiteral("leg step failed: %1").arg(failureName()));
    }
}

QCoro::Task<std::shared_ptr<CallPeer>> CallController::_peerFor(LegPtr leg)
{
    if (leg->peer)
        co_return copied(leg->peer);
    const int generation = _generation;
    const QPointer<CallController> self(this);
    TurnTicket ticket;
    try {
        auto fetching = _tickets->fresh();
        ticket = co_await fetching;
    } catch (...) {
        callLog(QStringLiteral("no TURN ticket: %1").arg(failureName()));
        co_return std::shared_ptr<CallPeer>();
    }
    if (!self || !_same(generation) || leg->closed)
        co_return std::shared_ptr<CallPeer>();
    // Every call starts on relays only.
    auto making = _engine->newPeer(rtcConfig(ticket, true));
    std::shared_ptr<CallPeer> peer = co_await making;
    if (!self || !_same(generation) || leg->closed) {
        if (peer)
            peer->close();
        co_return std::shared_ptr<CallPeer>();
    }
    leg->peer = peer;
    // The callee names its own device on its candidates, the caller the leg's.
    const QString named = _incoming ? _deviceId : leg->deviceId;
    connect(peer.get(), &CallPeer::candidate, &leg->subscriptions, [this, named](const QJsonObject &candidate) {
        _send(_frame(QStringLiteral("call_ice"), {{"device_id", named}, {"candidate", candidate}}));
    });
    connect(peer.get(), &CallPeer::iceState, &leg->subscriptions,
            [leg = leg.get()](const QString &state) { leg->iceState = state; });
    co_return peer;
}

QCoro::Task<> CallController::_offer(LegPtr leg)
{
    const int generation = _generation;
    const QPointer<CallController> self(this);
    auto making = _peerFor(leg);
    const std::shared_ptr<CallPeer> peer = co_await making;
    if (!peer || !self || !_same(generation))
        co_return;
    auto offering = peer->offer(false);
    const QString offer = co_await offering;
    if (!self || !_same(generation) || leg->closed)
        co_return;
    leg->localSdp = offer;
    leg->offerAt = Clock::current().nowMs();
    _send(_frame(QStringLiteral("call_sdp"),
                 {{"device_id", leg->deviceId}, {"sdp", QJsonObject{{"type", "offer"}, {"sdp", offer}}}}));
}

void CallController::_ringingFrom(const QString &deviceId)
{
    LegPtr leg = _legOf(deviceId);
    if (!leg) {
        leg = _newLeg(deviceId);
        detach(_step(leg, [this, leg] { return _offer(leg); }), "call offer");
        return;
    }
    // A ringing repeat: a fresh offer while the device has not answered, at most one each 2 s.
    detach(_step(leg,
                 [this, leg]() -> QCoro::Task<> {
                     if (leg->remoteSdp || _answered())
                         co_return;
                     if (leg->offerAt && Clock::current().nowMs() - *leg->offerAt < kReofferMs)
                         co_return;
                     auto offering = _offer(leg);
                     co_await offering;
                 }),
           "call re-offer");
}

QCoro::Task<> CallController::_answerOffer(LegPtr leg, QString offer)
{
    const int generation = _generation;
    const QPointer<CallController> self(this);
    const bool firstPeer = !leg->peer;
    auto making = _peerFor(leg);
    const std::shared_ptr<CallPeer> peer = co_await making;
    if (!peer || !self || !_same(generation))
        co_return;
    auto answering = peer->answer(offer);
    const QString answer = co_await answering;
    if (!self || !_same(generation) || leg->closed)
        co_return;
    leg->remoteSdp = offer;
    leg->localSdp = answer;
    _send(_frame(QStringLiteral("call_sdp"),
                 {{"device_id", _deviceId}, {"sdp", QJsonObject{{"type", "answer"}, {"sdp", answer}}}}));
    _computeEmoji();
    // The user answered before the offer came: the answer completes now (behind this step).
    if (firstPeer && _answerPending)
        detach(_completeAnswer(leg), "call answer");
}

QCoro::Task<> CallController::_acceptAnswer(LegPtr leg, QString answer)
{
    const int generation = _generation;
    const QPointer<CallController> self(this);
    if (!leg->peer || !_same(generation))
        co_return;
    const std::shared_ptr<CallPeer> peer = leg->peer;
    auto accepting = peer->accept(answer);
    co_await accepting;
    if (!self || !_same(generation) || leg->closed)
        co_return;
    leg->remoteSdp = answer;
    if (leg->deviceId == _chosenDevice)
        _computeEmoji();
}

QCoro::Task<> CallController::_attachMic(LegPtr leg)
{
    auto stepping = _step(leg, [this, leg]() -> QCoro::Task<> {
        const std::shared_ptr<CallPeer> peer = leg->peer;
        if (!peer || !_mic)
            co_return;
        if (_muted)
            peer->setMuted(true);
        auto attaching = peer->attachMic(_mic);
        co_await attaching;
        _micAttached = true;
    });
    co_await stepping;
}

QCoro::Task<> CallController::_callerAnswered(QString deviceId, bool p2p, std::optional<QDateTime> at)
{
    if (_answered() || (phase() != CallPhase::outgoing && phase() != CallPhase::ringingOut))
        co_return;
    _chosenDevice = deviceId;
    _p2p = p2p;
    for (auto it = _legs.begin(); it != _legs.end();) {
        if (it->first == deviceId) {
            ++it;
            continue;
        }
        it->second->close();
        it = _legs.erase(it);
    }
    LegPtr leg = _legOf(deviceId);
    if (!leg) {
        leg = _newLeg(deviceId);
        detach(_step(leg, [this, leg] { return _offer(leg); }), "call offer");
    }
    _becameActive(std::move(at));
    const int generation = _generation;
    const QPointer<CallController> self(this);
    auto attaching = _attachMic(leg);
    co_await attaching;
    if (!self || !_same(generation))
        co_return;
    if (!leg->peer) {
        _sendOwnEnd(QStringLiteral("failed"));
        _finish(CallEndReason::failed, std::nullopt, true);
        co_return;
    }
    _computeEmoji();
}

void CallController::_calleeAnswered(bool p2p, std::optional<QDateTime> at)
{
    if (_answered() || phase() != CallPhase::connecting)
        return;
    _chosenDevice = _deviceId;
    _p2p = p2p;
    _becameActive(std::move(at));
    _computeEmoji();
}

void CallController::_computeEmoji()
{
    if (_emoji)
        return;
    const LegPtr leg = _legOf(_chosenDevice);
    if (!leg || !leg->localSdp || !leg->remoteSdp)
        return;
    const std::optional<QString> own = fingerprintOf(*leg->localSdp);
    const std::optional<QString> other = fingerprintOf(*leg->remoteSdp);
    if (!own || !other)
        return;
    _emoji = verifyEmoji(*own, *other);
    _notify();
}

std::unique_ptr<CallController> makeCallController(CallControllerArgs args)
{
    return std::make_unique<CallController>(std::move(args));
}

} // namespace doz
