/*
 * Plays the surroundings of a call controller: peers, engine, microphone, tickets, native call
 * screen and host. Each piece notes what the controller asked and answers from fields the test
 * sets, without waiting, except for stats behind a gate and a report passed on to an api. CallSide
 * wires the pieces into one controller, then feeds it frames and reads back what it sent.
 */
#include "support/scripted_calls.h"

#include "api/api.h"
#include "base/copied.h"
#include "support/test_helpers.h"

#include <QDateTime>

#include <stdexcept>
#include <utility>

namespace doz::test {

namespace {

class ScriptedMic : public MicStream {
public:
    void stop() override {}
};

} // namespace

// The number comes from the offers and answers recorded so far, so callers must append to their
// list first: a first offer gets u1, and an answer after it u2. Accepting an answer doesn't
// advance it.
QString ScriptedPeer::_sdp(const QString &kind)
{
    // Every description its own ICE credentials, the peer's one certificate.
    return QStringLiteral("v=0\r\ns=%1\r\na=ice-ufrag:u%2\r\na=fingerprint:sha-256 %3\r\n")
        .arg(kind)
        .arg(offers.size() + answered.size())
        .arg(print);
}

// Reports the outcome of the certificate check, which the test picks through untrustedCert;
// nothing in the descriptions is compared.
void ScriptedPeer::_met()
{
    if (untrustedCert)
        emit untrusted();
    else
        emit trusted();
}

QCoro::Task<QString> ScriptedPeer::offer(bool iceRestart)
{
    offers << iceRestart;
    co_return _sdp(QStringLiteral("offer"));
}

QCoro::Task<QString> ScriptedPeer::answer(QString offer)
{
    answered << offer;
    QString text = _sdp(QStringLiteral("answer"));
    // The signal goes out before the caller has the answer text, so its handlers run first. The
    // text is already built and can't change with what they do.
    _met();
    co_return text;
}

QCoro::Task<> ScriptedPeer::accept(QString answer)
{
    accepted << answer;
    _met();
    co_return;
}

QCoro::Task<> ScriptedPeer::attachMic(std::shared_ptr<MicStream>)
{
    ++micsAttached;
    co_return;
}

QCoro::Task<> ScriptedPeer::setRed(bool on)
{
    // The request is noted even when it then fails, and only switching on can fail.
    redAsked << on;
    if (redFails && on)
        throw std::runtime_error("calls: redundant audio is not sent by this stack");
    co_return;
}

QCoro::Task<QJsonObject> ScriptedPeer::stats(bool)
{
    ++statsAsked;
    // The local copy keeps the gate alive if the test replaces statsGate during the wait. The
    // sample is read after the gate opens, so a test can still change it while the request is
    // held.
    if (std::shared_ptr<ChainGate> gate = statsGate) {
        ChainGate::Awaiter waiting{gate};
        co_await waiting;
    }
    co_return copied(sample);
}

QCoro::Task<std::unique_ptr<CallPeer>> ScriptedCallEngine::newPeer(QJsonObject config)
{
    configs << config;
    // The fingerprint is the name's UTF-8 bytes in hex, so "An" gives 41:6E, and all peers of one
    // engine share it.
    const QString print = QString::fromLatin1(name.toUtf8().toHex(':').toUpper());
    auto peer = std::make_unique<ScriptedPeer>(print, config);
    peer->untrustedCert = untrustedCert;
    // The caller takes ownership on return; this entry doesn't keep the peer alive.
    peers << peer.get();
    co_return peer;
}

QCoro::Task<std::shared_ptr<MicStream>> ScriptedCallEngine::openMic()
{
    // A failed opening throws before the count, so micsOpen goes up only for streams handed out.
    if (micFails)
        throw std::runtime_error("no microphone");
    ++micsOpen;
    co_return std::make_shared<ScriptedMic>();
}

// Lowers the count whichever stream is passed, so closing one twice would take it below the number
// really open.
void ScriptedCallEngine::closeMic(std::shared_ptr<MicStream>)
{
    --micsOpen;
}

QCoro::Task<TurnTicket> ScriptedTurnTickets::fresh()
{
    if (fails)
        throw std::runtime_error("no ticket");
    co_return TurnTicket{{QJsonObject{{"urls", "turn:127.0.0.1:3478"}}}, QDateTime()};
}

QCoro::Task<> ScriptedNativeCalls::reportIncoming(CallInfo call)
{
    told << "incoming " + call.callId;
    co_return;
}

QCoro::Task<> ScriptedNativeCalls::reportOutgoing(CallInfo call)
{
    told << "outgoing " + call.callId;
    co_return;
}

QCoro::Task<> ScriptedNativeCalls::reportAnswering(QString callId)
{
    told << "answering " + callId;
    co_return;
}

QCoro::Task<> ScriptedNativeCalls::reportConnected(QString callId)
{
    told << "connected " + callId;
    co_return;
}

QCoro::Task<> ScriptedNativeCalls::reportEnded(QString callId, QString reason, bool local)
{
    told << "ended " + callId + " " + reason + (local ? " local" : "");
    co_return;
}

QCoro::Task<> ScriptedNativeCalls::setMuted(QString callId, bool muted)
{
    told << "muted " + callId + (muted ? " on" : " off");
    co_return;
}

QCoro::Task<std::optional<PendingNativeCall>> ScriptedNativeCalls::takePendingCall()
{
    // Taking empties the field, so a second call gets nothing until the test sets another; the
    // token below stays in place.
    co_return std::exchange(pending, std::nullopt);
}

QCoro::Task<std::optional<NativeVoipToken>> ScriptedNativeCalls::takeVoipToken()
{
    co_return copied(token);
}

void RecordingCallHost::sendFrame(const QJsonObject &frame)
{
    // Recorded before the hook runs, so a hook that looks at frames finds this one already there.
    frames << frame;
    if (onSend)
        onSend(frame);
}

QCoro::Task<> RecordingCallHost::reportCall(QString callId, std::optional<int> rating,
                                            std::optional<QJsonObject> quality)
{
    // The report is kept before the api is called, so it stays on record even if sending fails.
    reports << Report{callId, rating, quality};
    if (api) {
        auto sending = api->reportCall(callId, rating, quality);
        co_await sending;
    }
}

QJsonObject callerJson(qint64 id)
{
    return QJsonObject{{"id", id}, {"name", QStringLiteral("Người %1").arg(id)}};
}

BotInfo personInfo(qint64 id)
{
    return BotInfo::fromPerson(callerJson(id));
}

QJsonObject inviteFrame(const QString &callId, const QJsonValue &from, const QJsonValue &expiresIn)
{
    QJsonObject frame{{"type", "call_invite"}, {"call_id", callId}, {"from", from}};
    // An undefined value leaves the key out altogether, whereas a JSON null is written into the
    // frame.
    if (!expiresIn.isUndefined())
        frame.insert("expires_in", expiresIn);
    return frame;
}

CallSide::CallSide(const QString &name, qint64 account, CallSideOptions options) : engine(name)
{
    CallControllerArgs args;
    auto recording = std::make_unique<RecordingCallHost>(sent);
    // The plain pointer is taken before the move hands ownership to the controller's arguments;
    // afterwards recording is empty.
    host = recording.get();
    args.host = std::move(recording);
    args.deviceId = QStringLiteral("device-") + name;
    args.deviceLabel = QStringLiteral("Linux");
    args.accountId = account;
    // Without an override the controller gets the addresses of this object's own engine and
    // tickets, so the CallSide must stay where it is while the controller uses them.
    args.engine = options.engine ? options.engine : &engine;
    args.native = options.native ? std::move(options.native) : NativeCalls::platform();
    args.turnTickets = options.tickets ? options.tickets : &tickets;
    args.random = std::move(options.random);
    calls = makeCallController(std::move(args));
}

// A frame of type "call_end" with reason "busy" reads "call_end:busy"; one without a reason key is
// its type alone.
QStringList CallSide::types() const
{
    QStringList out;
    for (const QJsonObject &frame : sent)
        out << frame.value("type").toString()
                   + (frame.contains("reason") ? ":" + frame.value("reason").toString() : "");
    return out;
}

QList<QJsonObject> CallSide::of(const QString &type) const
{
    QList<QJsonObject> out;
    for (const QJsonObject &frame : sent) {
        if (frame.value("type").toString() == type)
            out << frame;
    }
    return out;
}

void CallSide::frame(QJsonObject frame)
{
    // A frame that names no call is addressed to the controller's current one. A call_id already
    // present is kept, so a test can send a frame for some other call.
    if (!frame.contains("call_id"))
        frame.insert("call_id", calls->callId());
    calls->onFrame(frame);
    spinOnce();
}

} // namespace doz::test
