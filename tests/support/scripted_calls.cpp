#include "support/scripted_calls.h"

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

QString ScriptedPeer::_sdp(const QString &kind)
{
    // Every description its own ICE credentials, the peer's one certificate.
    return QStringLiteral("v=0\r\ns=%1\r\na=ice-ufrag:u%2\r\na=fingerprint:sha-256 %3\r\n")
        .arg(kind)
        .arg(offers.size() + answered.size())
        .arg(print);
}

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
    redAsked << on;
    if (redFails && on)
        throw std::runtime_error("calls: redundant audio is not sent by this stack");
    co_return;
}

QCoro::Task<QJsonObject> ScriptedPeer::stats(bool)
{
    ++statsAsked;
    if (std::shared_ptr<ChainGate> gate = statsGate) {
        ChainGate::Awaiter waiting{gate};
        co_await waiting;
    }
    co_return sample;
}

QCoro::Task<std::unique_ptr<CallPeer>> ScriptedCallEngine::newPeer(QJsonObject config)
{
    configs << config;
    const QString print = QString::fromLatin1(name.toUtf8().toHex(':').toUpper());
    auto peer = std::make_unique<ScriptedPeer>(print, config);
    peer->untrustedCert = untrustedCert;
    peers << peer.get();
    co_return peer;
}

QCoro::Task<std::shared_ptr<MicStream>> ScriptedCallEngine::openMic()
{
    if (micFails)
        throw std::runtime_error("no microphone");
    ++micsOpen;
    co_return std::make_shared<ScriptedMic>();
}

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

} // namespace doz::test
