// The call's frames on the home live socket, both ways. An end decided here must reach the other side
// across a dropped socket: it is owed while the socket is down and sent when it comes up, and an end
// sent just before a drop is sent once more after the next reconnect. The last ended ids keep a late
// invite of a finished call from ringing again.

#include "base/detach.h"
#include "base/serial_chain.h"
#include "calls/call_controller.h"
#include "calls/call_legs.h"
#include "calls/webrtc_peer.h"

#include <cmath>
#include <utility>

namespace doz {

namespace {

// A seventeenth id pushes out the oldest one. An id that has fallen out no longer counts as ended
// in _endedHere.
constexpr int kEndedIdsKept = 16;
// Used twice: _sendEnd prunes older records with it, and socketState checks it again before
// repeating an end.
constexpr qint64 kRecentEndMs = 60'000;
constexpr qint64 kRingingRepeatMs = 3'000;
constexpr int kRingingRepeats = 2;
constexpr qint64 kResumeRetryMs = 2'000;
constexpr int kResumeTries = 3;

// A missing key and a value that is not a string both give an empty string, so callers need just
// one isEmpty check for absent or malformed fields.
QString textOf(const QJsonObject &frame, const char *key)
{
    const QJsonValue value = frame.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Nothing but a literal JSON true counts; a missing field, 1 or "true" leaves the call on relays.
bool p2pOf(const QJsonObject &frame)
{
    return frame.value(QLatin1String("p2p")) == QJsonValue(true);
}

} // namespace

// The given fields are inserted last, so one named type or call_id would replace the standard
// value.
QJsonObject CallController::_frame(const QString &type, const QJsonObject &fields) const
{
    QJsonObject frame{{"type", type}, {"call_id", _callId}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
        frame.insert(it.key(), it.value());
    return frame;
}

// Does not look at _socketUp: whoever must not lose a frame checks that first and records it as
// owed. Without a host the frame is dropped.
void CallController::_send(const QJsonObject &frame)
{
    if (_host)
        _host->sendFrame(frame);
}

void CallController::_remember(const QString &callId)
{
    // An id already listed keeps its old place, so ending the same call twice does not extend how
    // long it is remembered.
    if (callId.isEmpty() || _endedIds.contains(callId))
        return;
    _endedIds.append(callId);
    while (_endedIds.size() > kEndedIdsKept)
        _endedIds.removeFirst();
}

// With the socket up the end goes out and is filed as recent; with it down it is kept if owe is
// set, and otherwise dropped. The id is remembered in all three cases. The resume flag adds a
// call_resume in front of the end for later sending, because a new connection has to take the call
// up again before ending it.
void CallController::_sendEnd(const QString &callId, const QString &reason, bool owe, bool resume)
{
    _remember(callId);
    const QJsonObject end{{"type", "call_end"}, {"call_id", callId}, {"reason", reason}};
    QList<QJsonObject> frames;
    if (resume)
        frames.append(QJsonObject{{"type", "call_resume"}, {"call_id", callId}, {"device_id", _deviceId}});
    frames.append(end);
    if (_socketUp) {
        // The end goes alone here, on the connection that already carries the call; the stored
        // frames, with the resume, are for the next connection.
        _send(end);
        const qint64 now = Clock::current().nowMs();
        _recentEnds.removeIf([now](decltype(_recentEnds)::iterator it) { return now - it.value().at > kRecentEndMs; });
        _recentEnds.insert(callId, RecentEnd{now, _socketEpoch, frames});
    } else if (owe) {
        _owedEnds.insert(callId, frames);
    }
}

// A "failed" end is not owed: with the socket down it is dropped. A device that is still just
// ringing leaves out the resume. Both choices read the current phase and call id, so call this
// before _finish.
void CallController::_sendOwnEnd(const QString &reason)
{
    const bool ringingHere = _incoming && !_answered() && phase() == CallPhase::incoming;
    _sendEnd(_callId, reason, reason != QLatin1String("failed"), !ringingHere);
}

bool CallController::_endedHere(const QString &callId)
{
    if (!_endedIds.contains(callId))
        return false;
    // The other side is evidently still unaware of the end, so owed ends go out now. This covers a
    // socket first noticed as up through an incoming frame, where socketState has not flushed
    // them.
    if (_socketUp && _owedEnds.contains(callId))
        _sendOwed();
    return true;
}

void CallController::_sendOwed()
{
    const qint64 now = Clock::current().nowMs();
    // The list is emptied before sending, so each owed end leaves it once.
    const QHash<QString, QList<QJsonObject>> owed = std::exchange(_owedEnds, {});
    for (auto it = owed.begin(); it != owed.end(); ++it) {
        for (const QJsonObject &frame : it.value())
            _send(frame);
        // Sent now, they may be lost to a drop as well as any end sent with the socket up.
        _recentEnds.insert(it.key(), RecentEnd{now, _socketEpoch, it.value()});
    }
}

// The other side knows of the end, so neither list needs to repeat it. If the program's exit is
// waiting for this very call, its gate opens.
void CallController::_confirmEnded(const QString &callId)
{
    _owedEnds.remove(callId);
    _recentEnds.remove(callId);
    if (_exitGate && !_exitCall.isEmpty() && callId == _exitCall)
        _exitGate->open();
}

void CallController::socketState(bool up)
{
    if (_disposed)
        return;
    // Raised before anything is sent, so that ends and offers from the previous connection carry a
    // smaller epoch than the current one. Going down does not change it.
    if (up)
        ++_socketEpoch;
    _socketUp = up;
    if (up) {
        _resumeCap.cancel();
    } else {
        _resumeRetry.cancel();
        // The call is already waiting for the socket to settle its fate, so a new drop starts the
        // full cap again.
        if (_resumeWait) {
            const int generation = _generation;
            _resumeCap.start(kCallResumeCapMs, [this, generation] {
                if (_same(generation) && _resumeWait && !_socketUp)
                    _finish(CallEndReason::failed);
            });
        }
    }
    if (up) {
        // Taken out before _sendOwed, which files what it sends as recent. Swapping the two would
        // discard those new records, and an owed end lost in the next drop would not be repeated.
        const QHash<QString, RecentEnd> recent = std::exchange(_recentEnds, {});
        _sendOwed();
        const qint64 now = Clock::current().nowMs();
        for (const RecentEnd &end : recent) {
            // An end sent in epoch 3 is repeated when epoch 4 begins, if it is at most 60 s old.
            // It is not filed again, so this is its last repeat.
            if (end.epoch < _socketEpoch && now - end.at <= kRecentEndMs) {
                for (const QJsonObject &frame : end.frames)
                    _send(frame);
            }
        }
    }
    if (!up || !busy())
        return;
    // An invite that has not gone out yet takes the place of the resume.
    if (_inviteOwed) {
        _sendInvite();
        return;
    }
    if (_ringingOwed) {
        // Cleared first, because _sendRinging sets it again if it finds the socket down.
        _ringingOwed = false;
        _sendRinging();
        return;
    }
    _sendResume();
    if (_incoming && !_answered()) {
        const LegPtr own = _legOf(_deviceId);
        // No offer has been processed yet, and ringing is what makes the caller send one. With an
        // offer in hand another ring is needless.
        if (!own || !own->remoteSdp)
            _sendRinging();
    }
}

// One frame now and up to two repeats, at about 3 s and 6 s, in case the frame or the caller's
// offer gets lost. With the socket down the ringing is owed and socketState sends it.
void CallController::_sendRinging()
{
    if (!_socketUp) {
        _ringingOwed = true;
        return;
    }
    _send(_frame(QStringLiteral("call_ringing"), {{"device_id", _deviceId}}));
    _ringsLeft = kRingingRepeats;
    const int generation = _generation;
    _ringingRepeat.start(kRingingRepeatMs, [this, generation] { _ringAgain(generation); });
}

void CallController::_ringAgain(int generation)
{
    if (!_same(generation) || !_incoming)
        return;
    // A user who has accepted before the offer came still needs that offer, so connecting with a
    // pending answer counts as ringing.
    const bool ringing = phase() == CallPhase::incoming || (phase() == CallPhase::connecting && _answerPending);
    // A leg for this device means the offer has arrived. A socket found down ends the repeats;
    // socketState rings again after the reconnect.
    if (!ringing || _legOf(_deviceId) || !_socketUp || _ringsLeft <= 0)
        return;
    --_ringsLeft;
    _send(_frame(QStringLiteral("call_ringing"), {{"device_id", _deviceId}}));
    if (_ringsLeft > 0)
        _ringingRepeat.start(kRingingRepeatMs, [this, generation] { _ringAgain(generation); });
}

void CallController::_sendResume()
{
    // Stops a round still running from an earlier reconnect, so that two rounds do not overlap.
    _resumeRetry.cancel();
    _resumeTry(_generation, kResumeTries);
}

// Sends at 0, 2 and 4 s and gives up at 6 s unless _onResumed cancels the timer. If the socket
// drops in between, the round stops quietly and the next socketState(true) starts a new one.
void CallController::_resumeTry(int generation, int triesLeft)
{
    QJsonObject fields{{"device_id", _deviceId}};
    if (_incoming && phase() == CallPhase::incoming)
        fields.insert("ringing", true);
    _send(_frame(QStringLiteral("call_resume"), fields));
    _resumeRetry.start(kResumeRetryMs, [this, generation, triesLeft] {
        if (!_same(generation) || !busy() || !_socketUp)
            return;
        if (triesLeft > 1) {
            _resumeTry(generation, triesLeft - 1);
            return;
        }
        // Unanswered tries end a call that is ringing here or waiting on the socket for its fate.
        // Any other call goes on, since its media may still be flowing.
        if (_incoming && phase() == CallPhase::incoming) {
            _finish(CallEndReason::failed);
        } else if (_resumeWait) {
            _sendOwnEnd(QStringLiteral("failed"));
            _finish(CallEndReason::failed);
        }
    });
}

void CallController::_onResumed(const QJsonObject &frame)
{
    _resumeRetry.cancel();
    std::optional<QDateTime> at;
    const QJsonValue answeredAt = frame.value(QLatin1String("answered_at"));
    // The time comes in seconds, possibly with a fraction, and is rounded to milliseconds: 1.5
    // becomes 1500.
    if (answeredAt.isDouble())
        at = QDateTime::fromMSecsSinceEpoch(std::llround(answeredAt.toDouble() * 1000));
    if (!_answered()) {
        // The call was answered while this side was off the socket, so the missed answer is
        // replayed with its original time.
        if (at) {
            const QString device = textOf(frame, "peer_device_id");
            if (!_incoming && !device.isEmpty())
                detach(_callerAnswered(device, p2pOf(frame), at), "call resumed");
            else if (_incoming && phase() == CallPhase::connecting)
                _calleeAnswered(p2pOf(frame), at);
        } else if (_incoming && phase() == CallPhase::connecting && _micAttached) {
            // The microphone is attached but no answer is on record, so the earlier call_answer
            // may have been lost; it is sent again.
            _send(_frame(QStringLiteral("call_answer"), {{"device_id", _deviceId}, {"device_label", _deviceLabel}}));
        }
        return;
    }
    _resumeWait = false;
    _resumeCap.cancel();
    // Back on the socket: a path that broke meanwhile restarts, and an offer the drop may have
    // swallowed goes out again.
    const LegPtr chosen = _chosenLeg();
    const QString ice = chosen ? chosen->iceState : QString();
    if (phase() == CallPhase::reconnecting || ice == QLatin1String("disconnected") || ice == QLatin1String("failed")) {
        // Frees the renegotiation chain from an answer that may not come, or the restart would
        // queue behind it for up to 10 s.
        if (!_incoming)
            _dropAwaiting();
        _iceRestart();
        return;
    }
    // An offer sent on the current connection is still on its way. One from epoch 4 while the
    // socket is in epoch 5 may be lost.
    if (_incoming || !_awaitingAnswer || _awaitingEpoch >= _socketEpoch)
        return;
    // Read before the gate opens, since the next queued renegotiation may overwrite it.
    const bool restart = _awaitingRestart;
    _dropAwaiting();
    if (restart)
        _renegotiate([this](std::shared_ptr<CallPeer> peer) { return _reconfigure(std::move(peer)); }, true);
    else
        _renegotiate([](std::shared_ptr<CallPeer>) -> QCoro::Task<> { co_return; });
}

void CallController::onFrame(const QJsonObject &frame)
{
    if (_disposed)
        return;
    // A frame that arrives proves the socket is up, even before socketState says so. The epoch
    // stays as it is.
    _socketUp = true;
    const QString type = textOf(frame, "type");
    if (type == QLatin1String("calls")) {
        const QString id = textOf(frame.value(QLatin1String("call")).toObject(), "id");
        if (!id.isEmpty())
            _confirmEnded(id);
        return;
    }
    if (type == QLatin1String("call_resumed")) {
        const int epoch = _socketEpoch;
        // A reply on this connection shows that it carried frames, so ends sent in this epoch need
        // no repeat.
        _recentEnds.removeIf([epoch](decltype(_recentEnds)::iterator it) { return it.value().epoch == epoch; });
    }
    const QString id = textOf(frame, "call_id");
    // Comes before the check of the current call, because the confirmation may belong to a call
    // that is already over.
    if (type == QLatin1String("call_end") && !id.isEmpty())
        _confirmEnded(id);
    // An invite brings the id of a new call, so it must pass before the comparison with _callId.
    if (type == QLatin1String("call_invite")) {
        _onInvite(frame);
        return;
    }
    if (!busy() || id.isEmpty() || id != _callId)
        return;
    _onCallFrame(type, frame);
}

void CallController::_onCallFrame(const QString &type, const QJsonObject &frame)
{
    const QString device = textOf(frame, "device_id");
    if (type == QLatin1String("call_sent")) {
        const QJsonValue peer = frame.value(QLatin1String("peer"));
        if (peer.isObject()) {
            _peer = BotInfo::fromPerson(peer.toObject());
            _notify();
        }
    } else if (type == QLatin1String("call_ringing")) {
        if (_incoming || _answered())
            return;
        if (phase() == CallPhase::outgoing) {
            _phase = CallPhase::ringingOut;
            _notify();
        }
        // Runs even when the phase is already ringingOut: each further ringing device needs its
        // own leg and offer.
        if (!device.isEmpty())
            _ringingFrom(device);
    } else if (type == QLatin1String("call_alerting")) {
        if (!_incoming && phase() == CallPhase::outgoing) {
            _phase = CallPhase::ringingOut;
            _notify();
        }
    } else if (type == QLatin1String("call_sdp")) {
        const QJsonObject sdp = frame.value(QLatin1String("sdp")).toObject();
        const QString kind = textOf(sdp, "type");
        const QString text = textOf(sdp, "sdp");
        if (text.isEmpty())
            return;
        // Offers go from caller to callee and answers come back, so the two sides cannot offer at
        // once. A description in the wrong direction is ignored.
        if (_incoming && kind == QLatin1String("offer")) {
            LegPtr leg = _legOf(_deviceId);
            if (!leg)
                leg = _newLeg(_deviceId);
            detach(Leg::run(leg, [this, leg, text] { return _answerOffer(leg, text); }), "call answer offer");
        } else if (!_incoming && kind == QLatin1String("answer")) {
            if (const LegPtr leg = _legOf(device))
                detach(Leg::run(leg, [this, leg, text] { return _acceptAnswer(leg, text); }), "call accept");
        }
    } else if (type == QLatin1String("call_ice")) {
        const QJsonValue candidate = frame.value(QLatin1String("candidate"));
        // The callee has one leg, under its own id; the caller finds the leg by the device that
        // sent the candidate.
        const LegPtr leg = _legOf(_incoming ? _deviceId : device);
        if (!leg || !candidate.isObject())
            return;
        detach(Leg::run(leg,
                        [leg, candidate = candidate.toObject()]() -> QCoro::Task<> {
                            // The peer is looked up when the step runs, not when the frame
                            // arrives: an earlier step in the queue may still be creating it.
                            if (leg->peer)
                                leg->peer->addCandidate(candidate);
                            co_return;
                        }),
               "call candidate");
    } else if (type == QLatin1String("call_answer")) {
        if (!_incoming && !device.isEmpty())
            detach(_callerAnswered(device, p2pOf(frame), std::nullopt), "call answered");
    } else if (type == QLatin1String("call_answered")) {
        if (_incoming)
            _calleeAnswered(p2pOf(frame), std::nullopt);
    } else if (type == QLatin1String("call_taken")) {
        // Another device's answer matters just while this one has not been answered itself.
        if (!_incoming || _answered())
            return;
        _takenOn = textOf(frame, "device_label");
        _finish(CallEndReason::hangup, std::nullopt, false, QStringLiteral("answeredElsewhere"));
    } else if (type == QLatin1String("call_update")) {
        const QJsonValue muted = frame.value(QLatin1String("muted"));
        if (_answered() && muted.isBool() && muted.toBool() != _remoteMuted) {
            _remoteMuted = muted.toBool();
            _notify();
        }
        // The callee's asks of the caller, whose offers decide the path and the codecs.
        const QJsonValue red = frame.value(QLatin1String("red"));
        if (!_incoming && _answered() && red.isBool()) {
            _redAsked = red.toBool();
            _applyRed();
        }
        if (!_incoming && _answered() && frame.value(QLatin1String("restart")) == QJsonValue(true))
            _restartAsked();
    } else if (type == QLatin1String("call_end")) {
        const QJsonValue code = frame.value(QLatin1String("code"));
        _finish(parseCallEndReason(textOf(frame, "reason")),
                code.isString() ? std::optional<QString>(code.toString()) : std::nullopt);
    } else if (type == QLatin1String("call_resumed")) {
        _onResumed(frame);
    }
}

} // namespace doz
