#include "support/scripted_calls.h"

#include <QDateTime>

#include <stdexcept>
#include <utility>

namespace doz::test {

namespace {

class ScriptedPeer : public CallPeer {
public:
    explicit ScriptedPeer(QString print) : _print(std::move(print)) {}
    QCoro::Task<QString> offer(bool) override { co_return _sdp(QStringLiteral("offer")); }
    QCoro::Task<QString> answer(QString) override { co_return _sdp(QStringLiteral("answer")); }
    QCoro::Task<> accept(QString) override { co_return; }
    void addCandidate(const QJsonObject &) override {}
    void setConfig(const QJsonObject &) override {}
    QCoro::Task<> attachMic(std::shared_ptr<MicStream>) override { co_return; }
    void setMuted(bool) override {}
    void setRemoteMuted(bool) override {}
    QCoro::Task<> setRed(bool) override { co_return; }
    QCoro::Task<QJsonObject> stats(bool) override { co_return QJsonObject(); }
    void close() override {}

private:
    QString _sdp(const QString &kind) const
    {
        return QStringLiteral("v=0\r\ns=%1\r\na=fingerprint:sha-256 %2\r\n").arg(kind, _print);
    }
    QString _print;
};

class ScriptedMic : public MicStream {
public:
    void stop() override {}
};

} // namespace

QCoro::Task<std::unique_ptr<CallPeer>> ScriptedCallEngine::newPeer(QJsonObject config)
{
    configs << config;
    const QString print = QString::fromLatin1(name.toUtf8().toHex(':').toUpper());
    co_return std::make_unique<ScriptedPeer>(print);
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
