#pragma once

// Inside the call controller only: one callee device's leg of a call, and the controller's shared
// debug print.

#include "base/serial_chain.h"
#include "calls/call_controller.h"

#include <QObject>
#include <QString>

#include <functional>

#include <memory>
#include <optional>

namespace doz {

// The leg of one callee device (on the callee side: its own): its peer, the two descriptions, its
// ICE state and its serial queue of steps.
struct CallController::Leg {
    QString deviceId;
    std::shared_ptr<CallPeer> peer;
    std::optional<QString> localSdp;
    std::optional<QString> remoteSdp;
    std::optional<qint64> offerAt;
    QString iceState = QStringLiteral("new");
    // The peer matched the other side's certificate with the description's fingerprint.
    bool trusted = false;
    QObject subscriptions; // the context of the peer's connections
    SerialChain steps;
    bool closed = false;

    // Queues a step behind the leg's earlier ones; a closed leg skips it, a failing one is logged.
    static QCoro::Task<> run(std::shared_ptr<Leg> leg, std::function<QCoro::Task<>()> step);
    void close();
};

// How long a call without the socket waits for it before it gives up.
inline constexpr qint64 kCallResumeCapMs = 20'000;

// "calls: " lines.
void callLog(const QString &text);
// The type of the failure being handled.
QString callFailureName();

} // namespace doz
