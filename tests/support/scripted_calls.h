#pragma once

// A call engine whose peers answer at once with small descriptions (a fingerprint each, so that
// both sides find the same verification emoji), a microphone that can be refused the way the device
// layer refuses it (the open fails), and TURN tickets that can be refused the way a failed fetch is.

#include "calls/call_devices.h"
#include "calls/turn_tickets.h"
#include "calls/webrtc_peer.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

namespace doz::test {

class ScriptedCallEngine : public CallEngine {
public:
    // The name picks the fingerprint of its descriptions.
    explicit ScriptedCallEngine(QString name) : name(std::move(name)) {}
    QCoro::Task<std::unique_ptr<CallPeer>> newPeer(QJsonObject config) override;
    QCoro::Task<std::shared_ptr<MicStream>> openMic() override;
    void closeMic(std::shared_ptr<MicStream> mic) override;

    QString name;
    bool micFails = false;
    int micsOpen = 0;
    QList<QJsonObject> configs; // of every peer made
};

class ScriptedTurnTickets : public TurnTickets {
public:
    QCoro::Task<TurnTicket> fresh() override;
    void start() override {}
    void stop() override {}
    bool fails = false;
};

} // namespace doz::test
