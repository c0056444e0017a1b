#pragma once

// A call engine whose peers answer at once with small descriptions (a fingerprint each, so that
// both sides find the same verification emoji), a microphone that can be refused the way the device
// layer refuses it (the open fails), and TURN tickets that can be refused the way a failed fetch is.
// A peer trusts the other side once it has both descriptions, as the real one does once the
// certificate it met matches; asked for redundant audio it fails as the real one does.

#include "base/serial_chain.h"
#include "calls/call_devices.h"
#include "calls/turn_tickets.h"
#include "calls/webrtc_peer.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

namespace doz::test {

class ScriptedPeer : public CallPeer {
public:
    ScriptedPeer(QString print, QJsonObject config) : print(std::move(print)), config(std::move(config)) {}
    QCoro::Task<QString> offer(bool iceRestart) override;
    QCoro::Task<QString> answer(QString offer) override;
    QCoro::Task<> accept(QString answer) override;
    void addCandidate(const QJsonObject &candidate) override { candidates << candidate; }
    void setConfig(const QJsonObject &next) override { config = next; }
    QCoro::Task<> attachMic(std::shared_ptr<MicStream>) override;
    void setMuted(bool on) override { muted = on; }
    void setRemoteMuted(bool on) override { remoteMuted = on; }
    QCoro::Task<> setRed(bool on) override;
    QCoro::Task<QJsonObject> stats(bool full) override;
    void close() override { closed = true; }

    QString policy() const { return config.value(QLatin1String("iceTransportPolicy")).toString(); }

    QString print;
    QJsonObject config;
    QList<bool> offers; // iceRestart of each offer made
    QStringList accepted;
    QStringList answered; // the offers it answered
    QList<QJsonObject> candidates;
    int micsAttached = 0;
    bool muted = false;
    bool remoteMuted = false;
    bool closed = false;
    // The certificate the other side shows is not the described one.
    bool untrustedCert = false;
    bool redFails = redFailed;
    QList<bool> redAsked;
    // What stats answers; while the gate is shut the answer waits.
    QJsonObject sample;
    std::shared_ptr<ChainGate> statsGate;
    int statsAsked = 0;

private:
    QString _sdp(const QString &kind);
    void _met();
};

class ScriptedCallEngine : public CallEngine {
public:
    // The name picks the fingerprint of its descriptions.
    explicit ScriptedCallEngine(QString name) : name(std::move(name)) {}
    QCoro::Task<std::unique_ptr<CallPeer>> newPeer(QJsonObject config) override;
    QCoro::Task<std::shared_ptr<MicStream>> openMic() override;
    void closeMic(std::shared_ptr<MicStream> mic) override;

    QString name;
    bool micFails = false;
    bool untrustedCert = false; // for every peer made from now on
    int micsOpen = 0;
    QList<QJsonObject> configs; // of every peer made
    QList<QPointer<ScriptedPeer>> peers;
};

class ScriptedTurnTickets : public TurnTickets {
public:
    QCoro::Task<TurnTicket> fresh() override;
    void start() override {}
    void stop() override {}
    bool fails = false;
};

} // namespace doz::test
