#pragma once

// The one-to-one call controller as the state object sees it: made while the account has calls,
// fed the live socket's call frames and the socket's and network's changes, disposed when calls
// go. The calls subsystem provides the real one; until it lands the program makes an inert one.

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class CallDevices;
class CallEngine;
class TurnTickets;

enum class CallPhase { idle, outgoing, incoming, connecting, active, reconnecting, ended };

// What a controller asks of the session it runs in.
class CallHost {
public:
    virtual ~CallHost();
    virtual void sendFrame(const QJsonObject &frame) = 0; // on the home live socket
    virtual void wakeSocket() = 0;                        // the home live socket, allowed 2 s
    virtual void endVoiceChat() = 0;
    virtual bool roomCallBusy() const = 0;
    virtual QCoro::Task<> reportCall(QString callId, std::optional<int> rating, std::optional<QString> quality) = 0;
    virtual void showRoomScreen() = 0;
    // Every change of the controller.
    virtual void callChanged() = 0;
};

// What a controller is made with.
struct CallControllerArgs {
    std::unique_ptr<CallHost> host;
    QString deviceId;
    QString deviceLabel;
    CallDevices *devices = nullptr;
    CallEngine *engine = nullptr;
    TurnTickets *turnTickets = nullptr;
};

class CallController {
public:
    virtual ~CallController();

    virtual CallPhase phase() const = 0;

    virtual void cancelExit() = 0;
    // Ends a running call; the controller does nothing afterwards.
    virtual void dispose() = 0;
    virtual void hangup() = 0;
    // Hangs up a running call before the program exits; at most 1 s.
    virtual QCoro::Task<> hangupBeforeExit() = 0;
    virtual void networkChanged() = 0;
    // Every "calls" and "call_" frame of the home socket.
    virtual void onFrame(const QJsonObject &frame) = 0;
    virtual void restorePending() = 0;
    virtual void socketState(bool up) = 0;
};

// The program's controller until calls land: always idle, frames dropped.
std::unique_ptr<CallController> makeInertCallController(CallControllerArgs args);

} // namespace doz
