/*
 * Runs a real call controller as a scripted person whose frames pass through the relay in process,
 * without a socket. Frames from the relay enter through the registered local side, and the
 * controller's own frames go back through the host object. Each change the controller signals
 * leads to _changed, which schedules answering a ringing call or dismissing an ended one. The
 * timers use a context object owned by the person, so they do not fire after it is gone.
 */
#include "support/stand_in_call_person.h"

#include "base/detach.h"
#include "calls/call_devices.h"
#include "calls/native_calls.h"
#include "calls/turn_tickets.h"
#include "calls/webrtc_peer.h"

#include <QTimer>

namespace doz::test {

namespace {

// The relay's own ticket, as the server would hand the person it.
class RelayTickets final : public TurnTickets {
public:
    RelayTickets(StandInCalls &relay, qint64 account) : _relay(relay), _account(account) {}
    // The ticket is made anew on each call, so its expiry counts from the moment of asking.
    QCoro::Task<TurnTicket> fresh() override { co_return TurnTicket::fromJson(_relay.ticketFor(_account)); }
    void start() override {}
    void stop() override {}

private:
    StandInCalls &_relay;
    qint64 _account;
};

// Passes the controller's outgoing frames to the relay under one side number and answers the rest
// of the host interface with nothing, so calls made here file no report.
class RelayHost final : public CallSessionHost {
public:
    RelayHost(StandInCalls &relay, int side) : _relay(relay), _side(side) {}
    void sendFrame(const QJsonObject &frame) override { _relay.sendFrom(_side, frame); }
    void wakeSocket() override {}
    void endVoiceChat() override {}
    bool roomCallBusy() const override { return false; }
    QCoro::Task<> reportCall(QString, std::optional<int>, std::optional<QJsonObject>) override { co_return; }
    void showRoomScreen() override {}

private:
    StandInCalls &_relay;
    int _side;
};

} // namespace

StandInCallPerson::StandInCallPerson(StandInCalls &relay, Options options) : _relay(relay), _options(options)
{
    // An engine given in the options is borrowed and has to outlive this person; otherwise one is
    // built and owned here.
    CallEngine *engine = _options.engine;
    if (!engine) {
        _devices = std::make_unique<CallDevices>(
            nullptr, makeWebrtcMedia({QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.1 freq=440"),
                                      QStringLiteral("fakesink sync=true")}));
        // The relay listens on the loopback, which the ICE agent skips unless told.
        _engine = std::make_unique<WebrtcCallEngine>(*_devices, WebrtcEngineOptions{{QStringLiteral("127.0.0.1")}, {}});
        engine = _engine.get();
    }
    _tickets = std::make_unique<RelayTickets>(relay, _options.account);
    // The side is registered before the controller exists, because the host needs its number;
    // hence the null check in the callback.
    _side = relay.addLocalSide(_options.account, [this](const QJsonObject &frame) {
        if (_calls)
            _calls->onFrame(frame);
    });
    CallControllerArgs args;
    args.host = std::make_unique<RelayHost>(relay, _side);
    args.deviceId = QStringLiteral("stand-in-%1").arg(_options.account);
    args.deviceLabel = QStringLiteral("Linux");
    args.accountId = _options.account;
    args.engine = engine;
    args.native = std::make_unique<NoNativeCalls>();
    // A bare pointer: _tickets is declared before _calls, so it is destroyed after the controller
    // that uses it.
    args.turnTickets = _tickets.get();
    _calls = makeCallController(std::move(args));
    QObject::connect(_calls.get(), &CallController::changed, &_context, [this] { _changed(); });
    _calls->socketState(true);
}

StandInCallPerson::~StandInCallPerson()
{
    // The side goes first, so the relay delivers nothing more to the controller and drops frames
    // it sends while being disposed.
    _relay.removeLocalSide(_side);
    _calls->dispose();
}

void StandInCallPerson::callBackLater(const BotInfo &whom)
{
    QTimer::singleShot(_options.callBackAfterMs, &_context, [this, whom] {
        // Checked when the timer fires, since another call may have begun during the wait.
        if (_calls->phase() == CallPhase::idle)
            detach(_calls->start(whom), "stand-in call");
    });
}

void StandInCallPerson::_changed()
{
    const CallPhase phase = _calls->phase();
    const QString id = _calls->callId();
    const bool answering = phase == CallPhase::incoming;
    // Names one step of one call, such as "abc answer". The controller may signal changes
    // repeatedly within a phase, and comparing with _handled keeps a second timer from being
    // started for the same step.
    const QString step = id + (answering ? QStringLiteral(" answer") : QStringLiteral(" put away"));
    if ((!answering && phase != CallPhase::ended) || id.isEmpty() || _handled == step)
        return;
    _handled = step;
    QTimer::singleShot(answering ? _options.answerAfterMs : _options.putAwayAfterMs, &_context,
                       [this, id, phase, answering] {
                           // The call may have moved on during the delay, for instance been hung
                           // up while ringing; then the timer must not touch it.
                           if (_calls->phase() != phase || _calls->callId() != id)
                               return;
                           if (answering)
                               detach(_calls->answer(), "stand-in answer");
                           else
                               _calls->dismiss();
                       });
}

} // namespace doz::test
