// The legs of a call: one WebRTC peer per ringing callee device on the caller's side, the callee's
// own on the other. Every call starts on TURN relays only; the answering device's leg keeps the
// call and the others close. A media path that breaks is restarted (on this stack a restart is a
// fresh connection with a fresh offer) and the call waits in reconnecting for at most 20 s.

#include "calls/call_legs.h"

#include "base/copied.h"
#include "base/detach.h"
#include "calls/turn_tickets.h"
#include "calls/verify_emoji.h"
#include "calls/webrtc_peer.h"

#include <utility>

namespace doz {

namespace {

constexpr qint64 kReofferMs = 2'000;
constexpr qint64 kRenegotiationAnswerMs = 10'000;
constexpr qint64 kIceWaitMs = 1'000;
// The time an offer already sent keeps to get its answer when the callee asks for a restart.
constexpr qint64 kRestartWindowMs = 2'000;
constexpr qint64 kReconnectLimitMs = 20'000;
constexpr qint64 kInboundFlatMs = 1'500;

QJsonObject sdpFields(const QString &deviceId, const char *type, const QString &sdp)
{
    return {{"device_id", deviceId}, {"sdp", QJsonObject{{"type", QLatin1String(type)}, {"sdp", sdp}}}};
}

} // namespace

// Works once; a second call finds no peer. The closed flag comes first so that queued steps, and
// steps returning from a wait, see it and stop.
void CallController::Leg::close()
{
    closed = true;
    if (std::shared_ptr<CallPeer> taken = std::move(peer)) {
        // Cut before close, so that nothing the peer emits while closing reaches the controller.
        QObject::disconnect(taken.get(), nullptr, &subscriptions, nullptr);
        taken->close();
    }
}

CallController::LegPtr CallController::_legOf(const QString &deviceId) const
{
    const auto found = _legs.find(deviceId);
    return found == _legs.end() ? nullptr : found->second;
}

// Replaces an entry of the same id without closing it, so look with _legOf first.
CallController::LegPtr CallController::_newLeg(const QString &deviceId)
{
    auto leg = std::make_shared<Leg>();
    leg->deviceId = deviceId;
    _legs[deviceId] = leg;
    return leg;
}

// Runs the steps of a leg one after another. The task starts at once, so the turn is taken during
// the call and steps run in the order of the calls. A step must not await another run on the same
// leg, as it would wait for itself. The step is held by value because a coroutine lambda reads its
// captures from the closure, which must outlive it.
QCoro::Task<> CallController::Leg::run(LegPtr leg, std::function<QCoro::Task<>()> step)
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
        // The failure ends here, so a failed step does not keep the next ones from running, and
        // callers must look at the leg to learn the result.
        callLog(QStringLiteral("leg step failed: %1").arg(callFailureName()));
    }
}

bool CallController::_liveAnswered() const
{
    return _answered() && (phase() == CallPhase::active || phase() == CallPhase::reconnecting);
}

// Gives the leg's peer, creating and wiring it at first use. Null means no ticket, or that the
// call, the controller or the leg went away during a wait; the leg then stays without a peer and a
// later step can try again.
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
        callLog(QStringLiteral("no TURN ticket: %1").arg(callFailureName()));
        co_return std::shared_ptr<CallPeer>();
    }
    // The controller may be gone after a wait, so self is tested before _same, which reads its
    // members. The other coroutines here keep the same order.
    if (!self || !_same(generation) || leg->closed)
        co_return std::shared_ptr<CallPeer>();
    // Every call starts on relays only.
    auto making = _engine->newPeer(rtcConfig(ticket, true));
    std::shared_ptr<CallPeer> peer = co_await making;
    if (!self || !_same(generation) || leg->closed) {
        // This peer was not stored in the leg, so Leg::close cannot reach it and it is closed
        // here.
        if (peer)
            peer->close();
        co_return std::shared_ptr<CallPeer>();
    }
    leg->peer = peer;
    // The callee names its own device on its candidates, the caller the leg's.
    const QString named = _incoming ? _deviceId : leg->deviceId;
    // A plain pointer, because the peer's connections would otherwise hold the leg that holds the
    // peer, and neither would be freed. The subscriptions object inside the leg ends the
    // connections with it.
    Leg *raw = leg.get();
    connect(peer.get(), &CallPeer::candidate, &leg->subscriptions, [this, named](const QJsonObject &candidate) {
        _send(_frame(QStringLiteral("call_ice"), {{"device_id", named}, {"candidate", candidate}}));
    });
    connect(peer.get(), &CallPeer::iceState, &leg->subscriptions,
            [this, raw](const QString &state) { _iceChanged(raw, state); });
    connect(peer.get(), &CallPeer::trusted, &leg->subscriptions, [this, raw] {
        raw->trusted = true;
        // Other legs just keep the flag; _computeEmoji reads it once one of them is chosen.
        if (raw == _chosenLeg().get())
            _computeEmoji();
    });
    // Later, from the event loop: ending the call closes the peer, which is still emitting.
    connect(
        peer.get(), &CallPeer::untrusted, &leg->subscriptions,
        [this, weak = std::weak_ptr<Leg>(leg)] {
            // Holds the leg while _untrusted runs, since that may remove it from _legs.
            if (const LegPtr held = weak.lock())
                _untrusted(held.get());
        },
        Qt::QueuedConnection);
    co_return peer;
}

void CallController::_untrusted(Leg *leg)
{
    callLog(QStringLiteral("the other side's certificate is not the described one (%1)").arg(leg->deviceId));
    if (!busy())
        return;
    // A device not chosen yet only loses its leg; the call's own leg ends the call.
    if (!_incoming && !_answered() && leg->deviceId != _chosenDevice) {
        const LegPtr kept = _legOf(leg->deviceId);
        leg->close();
        // Erases the entry if it is still this leg, not a newer one under the same device id.
        if (kept.get() == leg)
            _legs.erase(leg->deviceId);
        return;
    }
    _sendOwnEnd(QStringLiteral("failed"));
    _finish(CallEndReason::failed, std::nullopt, true);
}

// Must run as a leg step. If no peer can be made nothing is sent and offerAt stays unset, so the
// device's next ringing frame leads to another try.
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
    _send(_frame(QStringLiteral("call_sdp"), sdpFields(leg->deviceId, "offer", offer)));
}

void CallController::_ringingFrom(const QString &deviceId)
{
    LegPtr leg = _legOf(deviceId);
    if (!leg) {
        leg = _newLeg(deviceId);
        detach(Leg::run(leg, [this, leg] { return _offer(leg); }), "call offer");
        return;
    }
    // A ringing repeat: a fresh offer while the device has not answered, at most one each 2 s.
    detach(Leg::run(leg,
                    [this, leg]() -> QCoro::Task<> {
                        // Tested inside the step, because an answer may be processed while this
                        // step waits its turn.
                        if (leg->remoteSdp || _answered())
                            co_return;
                        // After an offer at 10.0 s a repeat at 11.5 s is skipped and one at 13.0 s
                        // gets a new offer. The callee's repeats come 3 s apart, so they pass.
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
    // Noted before _peerFor fills it in: a pending answer is completed with the first offer, not
    // with later restart offers.
    const bool firstPeer = !leg->peer;
    auto making = _peerFor(leg);
    const std::shared_ptr<CallPeer> peer = co_await making;
    if (!peer || !self || !_same(generation))
        co_return;
    auto answering = peer->answer(offer);
    const QString answer = co_await answering;
    if (!self || !_same(generation) || leg->closed)
        co_return;
    // Both descriptions are stored after the answer exists, so the emoji are worked out from a
    // matching pair.
    leg->remoteSdp = offer;
    leg->localSdp = answer;
    _send(_frame(QStringLiteral("call_sdp"), sdpFields(_deviceId, "answer", answer)));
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
    // An own reference, since Leg::close may take the peer out of the leg during the wait.
    const std::shared_ptr<CallPeer> peer = leg->peer;
    auto accepting = peer->accept(answer);
    co_await accepting;
    if (!self || !_same(generation) || leg->closed)
        co_return;
    leg->remoteSdp = answer;
    // The answer ends the wait of the current renegotiation, so the next one in the chain may
    // start.
    if (leg->deviceId == _chosenDevice) {
        _computeEmoji();
        _dropAwaiting();
    }
}

// Waits for the audio first, outside the leg's queue, so offers and candidates go on meanwhile.
// The result says whether the call is still the same one, not whether a microphone was attached;
// the caller checks leg->peer for that.
QCoro::Task<bool> CallController::_attachMic(LegPtr leg)
{
    const int generation = _generation;
    const QPointer<CallController> self(this);
    auto ready = _audioReady();
    co_await ready;
    if (!self || !_same(generation))
        co_return false;
    auto stepping = Leg::run(leg, [this, leg]() -> QCoro::Task<> {
        const std::shared_ptr<CallPeer> peer = leg->peer;
        if (!peer || !_mic)
            co_return;
        // Set before the microphone is attached, so a muted user is not heard for a moment.
        if (_muted)
            peer->setMuted(true);
        auto attaching = peer->attachMic(_mic);
        co_await attaching;
        _micAttached = true;
    });
    co_await stepping;
    co_return self &&_same(generation);
}

// Reached from call_answer and from a resume. The first device to answer wins, and a duplicate
// finds the phase changed and returns. The choice is made before any wait, so no second answer can
// slip in between.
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
    // The answer came from a device whose ringing was not seen. Its offer is queued now, and the
    // microphone step lines up behind it.
    if (!leg) {
        leg = _newLeg(deviceId);
        detach(Leg::run(leg, [this, leg] { return _offer(leg); }), "call offer");
    }
    _becameActive(std::move(at));
    auto attaching = _attachMic(leg);
    if (!co_await attaching)
        co_return;
    // The offer step has run by now, so a missing peer means it could not be made, and an answered
    // call without one cannot carry sound.
    if (!leg->peer) {
        _sendOwnEnd(QStringLiteral("failed"));
        _finish(CallEndReason::failed, std::nullopt, true);
        co_return;
    }
    _computeEmoji();
    // The server allows a direct path: one restart leaves the relays.
    if (_p2p)
        _renegotiate([this](std::shared_ptr<CallPeer> peer) { return _reconfigure(std::move(peer)); }, true);
}

// The callee's half of being answered. It does not offer; with a direct path allowed it changes
// its configuration and waits for the caller's restart offer.
void CallController::_calleeAnswered(bool p2p, std::optional<QDateTime> at)
{
    if (_answered() || phase() != CallPhase::connecting)
        return;
    _chosenDevice = _deviceId;
    _p2p = p2p;
    _becameActive(std::move(at));
    _computeEmoji();
    const LegPtr leg = _legOf(_deviceId);
    if (_p2p && leg)
        detach(Leg::run(leg,
                        [this, leg]() -> QCoro::Task<> {
                            if (!leg->peer)
                                co_return;
                            auto configuring = _reconfigure(leg->peer);
                            co_await configuring;
                        }),
               "call reconfigure");
}

// A failed ticket fetch throws to the awaiting step and leaves the peer's configuration as it was.
QCoro::Task<> CallController::_reconfigure(std::shared_ptr<CallPeer> peer)
{
    const QPointer<CallController> self(this);
    auto fetching = _tickets->fresh();
    const TurnTicket ticket = co_await fetching;
    if (!self)
        co_return;
    // _p2p is read after the wait, so its latest value decides whether the peer stays on relays.
    peer->setConfig(rtcConfig(ticket, !_p2p));
}

void CallController::_renegotiate(Prepare prepare, bool iceRestart)
{
    // The turn is taken here, so renegotiations run in the order they were asked for.
    SerialChain::Turn turn = _renegotiations.take();
    detach(_renegotiation(std::move(prepare), iceRestart, _generation, std::move(turn)), "call renegotiation");
}

// One round of offer and answer. Two queues are at work: _renegotiations keeps rounds apart, and
// the leg's steps keep uses of the peer apart. The offer is a leg step, but the wait for the
// answer is not: _acceptAnswer needs the leg's queue and would be stuck behind it until the limit.
QCoro::Task<> CallController::_renegotiation(Prepare prepare, bool iceRestart, int generation, SerialChain::Turn turn)
{
    const QPointer<CallController> self(this);
    auto waiting = turn.wait();
    co_await waiting;
    if (!self)
        co_return;
    // Cleared as soon as the turn comes and before the early returns, so a path that breaks from
    // now on can queue another restart.
    if (iceRestart)
        _restartInFlight = false;
    const LegPtr leg = _chosenLeg();
    if (!_same(generation) || !_liveAnswered() || !leg)
        co_return;
    std::shared_ptr<ChainGate> sent;
    // Capturing by reference works because this coroutine awaits the step before its own variables
    // go.
    auto stepping = Leg::run(leg, [&]() -> QCoro::Task<> {
        const std::shared_ptr<CallPeer> peer = leg->peer;
        if (!peer)
            co_return;
        try {
            // If this or the offer throws, sent stays null and the round ends without waiting for
            // an answer.
            auto preparing = prepare(peer);
            co_await preparing;
            if (!self || !_same(generation) || leg->closed)
                co_return;
            auto offering = peer->offer(iceRestart);
            const QString offer = co_await offering;
            if (!self || !_same(generation) || leg->closed)
                co_return;
            leg->localSdp = offer;
            _dropAwaiting();
            sent = std::make_shared<ChainGate>();
            _awaitingAnswer = sent;
            _awaitingSince = Clock::current().nowMs();
            // Lets _onResumed tell whether the offer went out before the last reconnect.
            _awaitingEpoch = _socketEpoch;
            _awaitingRestart = iceRestart;
            _send(_frame(QStringLiteral("call_sdp"), sdpFields(leg->deviceId, "offer", offer)));
        } catch (...) {
            callLog(QStringLiteral("renegotiation failed: %1").arg(callFailureName()));
        }
    });
    co_await stepping;
    if (!self || !sent)
        co_return;
    // The chain goes on once the answer came, or 10 s later without it.
    Timer limit;
    limit.start(kRenegotiationAnswerMs, [sent] { sent->open(); });
    ChainGate::Awaiter answered{sent};
    co_await answered;
    // A later offer may have put its own gate here, which must stay closed.
    if (self && _awaitingAnswer == sent)
        _dropAwaiting();
}

// Ends the wait for an answer, whatever the cause: answered, timed out or given up. Returns
// whether there was one.
bool CallController::_dropAwaiting()
{
    // The member is cleared before the gate opens, because the waiting renegotiation compares it
    // with its own gate when it wakes.
    const std::shared_ptr<ChainGate> gate = std::exchange(_awaitingAnswer, nullptr);
    _awaitingSince.reset();
    _restartWindow.cancel();
    if (gate && !gate->isOpen())
        gate->open();
    return bool(gate);
}

void CallController::_iceChanged(Leg *leg, const QString &state)
{
    // Stored for each leg, but just the chosen leg of an answered call drives the steps below.
    leg->iceState = state;
    if (leg != _chosenLeg().get() || !_liveAnswered())
        return;
    _iceState = state;
    if (state == QLatin1String("connected") || state == QLatin1String("completed")) {
        _iceWait.cancel();
        _leaveReconnecting();
    } else if (state == QLatin1String("disconnected")) {
        // A repeated report must not push the one-second wait further out.
        if (_iceWait.isActive())
            return;
        if (_host)
            _host->wakeSocket();
        const int generation = _generation;
        // A short drop often heals by itself.
        _iceWait.start(kIceWaitMs, [this, generation] {
            if (_same(generation) && _iceState == QLatin1String("disconnected"))
                _iceRestart();
        });
    } else if (state == QLatin1String("failed")) {
        _iceWait.cancel();
        if (_host)
            _host->wakeSocket();
        _iceRestart();
    }
}

void CallController::_iceRestart()
{
    // Before the answer there is no media path to restart.
    if (!_liveAnswered())
        return;
    _enterReconnecting();
    if (_incoming) {
        // The caller restarts; the callee asks it to, on its new configuration.
        const LegPtr leg = _legOf(_deviceId);
        if (!leg)
            return;
        const int generation = _generation;
        detach(Leg::run(leg,
                        [this, leg, generation]() -> QCoro::Task<> {
                            const QPointer<CallController> self(this);
                            if (leg->peer) {
                                auto configuring = _reconfigure(leg->peer);
                                co_await configuring;
                            }
                            // Sent after the new configuration is in place, so the caller's
                            // restart offer meets it.
                            if (self && _same(generation))
                                _send(_frame(QStringLiteral("call_update"), {{"restart", true}}));
                        }),
               "call restart");
        return;
    }
    // A restart still waiting its turn will also cure this break, so a second one is not queued.
    if (_restartInFlight)
        return;
    _restartInFlight = true;
    _renegotiate([this](std::shared_ptr<CallPeer> peer) { return _reconfigure(std::move(peer)); }, true);
}

// The callee asks for a restart. The restart is queued at once, but it starts when the offer still
// waiting is answered or its window ends. An offer sent 0.5 s ago gets 1.5 s more; one sent 3 s
// ago is given up now.
void CallController::_restartAsked()
{
    if (_awaitingAnswer && _awaitingSince) {
        const qint64 age = Clock::current().nowMs() - *_awaitingSince;
        if (age < kRestartWindowMs) {
            // An offer just sent may still be answered: it gets the rest of its 2 s.
            const std::shared_ptr<ChainGate> gate = _awaitingAnswer;
            _restartWindow.start(kRestartWindowMs - age, [this, gate] {
                // Compares gates so that a newer offer sent meanwhile is left alone.
                if (_awaitingAnswer == gate)
                    _dropAwaiting();
            });
        } else {
            _dropAwaiting();
        }
    }
    _iceRestart();
}

void CallController::_enterReconnecting()
{
    if (phase() == CallPhase::active) {
        _phase = CallPhase::reconnecting;
        // The counts at the break: _watchInbound takes growth beyond them as proof that the path
        // works again.
        _bytesAtReconnect = _bytesIn;
        _packetsAtReconnect = _packetsIn;
        _notify();
    }
    // Further breaks while reconnecting do not prolong the limit, so the 20 s run from the first.
    if (_resumeWait || _reconnectLimit.isActive())
        return;
    const int generation = _generation;
    _reconnectLimit.start(kReconnectLimitMs, [this, generation] {
        if (!_same(generation) || phase() != CallPhase::reconnecting)
            return;
        // With the socket up the other side is told at once that the call has failed.
        if (_socketUp) {
            _sendOwnEnd(QStringLiteral("failed"));
            _finish(CallEndReason::failed, std::nullopt, true);
            return;
        }
        // Without the socket the other side cannot hear of it: wait a while for the socket.
        _resumeWait = true;
        _resumeCap.start(kCallResumeCapMs, [this, generation] {
            if (_same(generation) && _resumeWait && !_socketUp)
                _finish(CallEndReason::failed, std::nullopt, true);
        });
    });
}

// The limits are stopped even when the phase has already changed, so no old timer can end a
// working call.
void CallController::_leaveReconnecting()
{
    _reconnectLimit.cancel();
    _resumeCap.cancel();
    _resumeWait = false;
    if (phase() == CallPhase::reconnecting) {
        _phase = CallPhase::active;
        _notify();
    }
}

// Judges the path by what arrives, apart from the reported ICE state. Growing counts end
// reconnecting, and a count that stands still for 1.5 s starts a restart.
void CallController::_watchInbound(std::optional<double> packets, std::optional<double> bytes)
{
    // Without a packet count, bytes can show that the path is back, but silence is not judged.
    if (!packets) {
        if (bytes && phase() == CallPhase::reconnecting && *bytes > _bytesAtReconnect.value_or(0))
            _leaveReconnecting();
        return;
    }
    const std::optional<double> previous = std::exchange(_packetsIn, packets);
    // The first count has nothing to compare with, and a smaller one means the counter began anew,
    // as from 900 to 12. Either just becomes the base for the next call.
    if (!previous || *packets < *previous)
        return;
    const qint64 now = Clock::current().nowMs();
    if (*packets > *previous) {
        _lastInboundAt = now;
        if (phase() == CallPhase::reconnecting && (!_packetsAtReconnect || *packets > *_packetsAtReconnect))
            _leaveReconnecting();
        return;
    }
    // A muted side sends nothing: silence then says nothing of the path.
    if (_remoteMuted) {
        _lastInboundAt.reset();
        return;
    }
    if (phase() == CallPhase::active && _lastInboundAt && now - *_lastInboundAt >= kInboundFlatMs) {
        // One silence causes one restart; packets must arrive again before the next silence can
        // count.
        _lastInboundAt.reset();
        if (_host)
            _host->wakeSocket();
        _iceRestart();
    }
}

// Does not wait for ICE to notice the change. A call not yet answered has just its socket woken.
void CallController::networkChanged()
{
    if (_disposed || !busy())
        return;
    if (_host)
        _host->wakeSocket();
    if (_liveAnswered())
        _iceRestart();
}

// Called whenever one of its inputs may have arrived, since certificate, descriptions and answer
// come in varying order; the last one completes it. Once set, the emoji stay through later
// renegotiations.
void CallController::_computeEmoji()
{
    if (_emoji)
        return;
    const LegPtr leg = _chosenLeg();
    // Only once the peer has seen the certificate its description names.
    if (!leg || !leg->trusted || !leg->localSdp || !leg->remoteSdp)
        return;
    const std::optional<QString> own = fingerprintOf(*leg->localSdp);
    const std::optional<QString> other = fingerprintOf(*leg->remoteSdp);
    // A description without a readable fingerprint leaves the emoji unset, and a later call may
    // still find both.
    if (!own || !other)
        return;
    _emoji = verifyEmoji(*own, *other);
    _notify();
}

} // namespace doz
