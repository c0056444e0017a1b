/*
 * Rings for an incoming call and takes the ring down again. CallRingBinder watches the controller,
 * starts one ring at a time on the ringer, and sends an answer or decline pressed there back to
 * the controller. DesktopRinger shows the ring as a notification and keeps the set of ringing call
 * ids. Its ring waits twice, so stop can run in between; removing the id from the set is how a
 * ring under way learns that it is over.
 */
#include "calls/ringing.h"

#include "base/detach.h"
#include "calls/call_controller.h"
#include "desktop/mac_bridge.h"
#include "desktop/notify_io.h"
#include "l10n/l10n.h"

#include <exception>
#include <utility>

namespace doz {

CallRinger::~CallRinger() = default;

QString ringNotificationId(const QString &callId)
{
    return QStringLiteral("call:") + callId;
}

// ------------------------------------------------------------------------------ desktop ringer

DesktopRinger::DesktopRinger(QObject *parent) : CallRinger(parent), bridge(&MacBridge::shared())
{
    picture = [](BotInfo peer) { return callPicture(peer.avatar, peer.id); };
    silent = [](QString title, QString body, QString id, BotInfo peer) {
        return notifyMessage(std::move(title), std::move(body), std::move(id),
                             {.avatarId = peer.id, .avatarKey = peer.avatar, .silent = true});
    };
    forget = [](QString id) { return forgetNotification(std::move(id)); };
}

DesktopRinger::~DesktopRinger() = default;

QCoro::Task<> DesktopRinger::ring(CallInfo call, std::optional<QString> body)
{
    const QString callId = call.callId;
    // Entered before the first wait, so that a stop during the picture lookup finds the id.
    _ringing.insert(callId);
    const QString title = call.peer.name();
    const QString text = body ? *body : doz::tr("Gọi thoại DOZ Chat");
    // The ringer may be destroyed during a wait; self turns null then, and is checked before
    // members are touched.
    QPointer<DesktopRinger> self(this);

    std::optional<QString> file;
    try {
        auto looking = picture(call.peer);
        file = co_await looking;
    } catch (const std::exception &) {
        file.reset(); // no picture
    }
    if (!self || !_ringing.contains(callId))
        co_return;

    // The host serves the call notification with its answer and decline; it answers false when
    // it could not show it.
    auto posting = bridge->notifyCall(callId, title, text, file, [self, callId](const QString &pressed) {
        // Other presses are ignored, so that none of them counts as a decline.
        if (!self || (pressed != QLatin1String("answer") && pressed != QLatin1String("decline")))
            return;
        emit self->action(pressed == QLatin1String("answer"), callId);
    });
    const bool shown = co_await posting;
    if (!self)
        co_return;
    // stop ran while the notification was being posted, so its own forget may have come too early;
    // a second one removes what appeared since.
    if (!_ringing.contains(callId)) {
        detach(forget(ringNotificationId(callId)), "call ring forget");
        co_return;
    }
    if (!shown)
        detach(silent(title, text, ringNotificationId(callId), call.peer), "call ring notice");
}

QCoro::Task<> DesktopRinger::stop(QString callId)
{
    // Stopping a call that does not ring, or stopping twice, does nothing.
    if (!_ringing.remove(callId))
        co_return;
    auto forgetting = forget(ringNotificationId(callId));
    co_await forgetting;
}

std::unique_ptr<DesktopRinger> platformRinger()
{
    return std::make_unique<DesktopRinger>();
}

// ------------------------------------------------------------------------------------- binder

CallRingBinder::CallRingBinder(CallController *controller, CallRinger *ringer, CallRingLinks links, QObject *parent)
    : QObject(parent), _controller(controller), _ringer(ringer), _links(std::move(links))
{
    if (controller)
        connect(controller, &CallController::changed, this, &CallRingBinder::_changed);
    if (ringer)
        connect(ringer, &CallRinger::action, this, &CallRingBinder::_pressed);
    // A call that is already incoming when the binder is made rings without waiting for a change.
    _changed();
}

CallRingBinder::~CallRingBinder()
{
    dispose();
}

void CallRingBinder::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    if (_ringer)
        disconnect(_ringer, nullptr, this, nullptr);
    // Ends a running ring without a missed notice.
    if (!_ringingId.isEmpty())
        _endRing(false);
}

void CallRingBinder::_changed()
{
    if (_disposed)
        return;
    const CallPhase phase = _controller ? _controller->phase() : CallPhase::idle;
    const QString callId = _controller ? _controller->callId() : QString();
    const bool rings = phase == CallPhase::incoming && !callId.isEmpty();
    // The old ring ends before a new one starts: if the id goes from A to B while incoming, A
    // stops here and B rings below. Only an end of the same call can count as missed.
    if (!_ringingId.isEmpty() && (!rings || callId != _ringingId))
        _endRing(phase == CallPhase::ended && callId == _ringingId);
    if (rings && _ringingId.isEmpty()) {
        _ringingId = callId;
        _peer = _controller->peer();
        _name = _peer ? _peer->name() : QString();
        if (_ringer)
            detach(_ringer->ring(CallInfo{.callId = callId, .peer = _peer.value_or(BotInfo{})}), "call ring");
    }
}

void CallRingBinder::_endRing(bool missed)
{
    // The fields are emptied first, so the binder is ready for another ring whatever follows.
    const QString callId = std::exchange(_ringingId, QString());
    const QString name = std::exchange(_name, QString());
    const std::optional<BotInfo> peer = std::exchange(_peer, std::nullopt);
    if (_ringer)
        detach(_ringer->stop(callId), "call ring stop");
    if (!missed || !_controller || !_links.notifyMissed)
        return;
    CallController &call = *_controller;
    // Missed means that the caller cancelled or the time ran out, with no answer here or on
    // another device; no notice is shown while the app is in front.
    const bool gaveUp = call.endReason() == CallEndReason::cancel || call.endReason() == CallEndReason::timeout;
    if (call.answeredAt() || call.takenOn() || !gaveUp || (_links.inFront && _links.inFront()))
        return;
    // The links are copied into the closure, so a click works even after the binder is gone.
    auto open = [bring = _links.bringToFront, calls = _links.openCalls] {
        if (bring)
            bring();
        if (calls)
            calls();
    };
    detach(_links.notifyMissed(doz::trf("Cuộc gọi nhỡ từ {name}", {{"name", name}}), doz::tr("Mở mục Cuộc gọi"),
                               QStringLiteral("call-missed:") + callId, peer.value_or(BotInfo{}), std::move(open)),
           "missed call notice");
}

void CallRingBinder::_pressed(bool answer, const QString &callId)
{
    // A press can arrive late, so it counts only for the call that still rings and is still
    // incoming.
    if (_disposed || !_controller || callId != _ringingId || _controller->callId() != callId
        || _controller->phase() != CallPhase::incoming)
        return;
    if (answer) {
        if (_links.bringToFront)
            _links.bringToFront();
        detach(_controller->answer(), "call answer");
    } else {
        detach(_controller->decline(), "call decline");
    }
}

} // namespace doz
