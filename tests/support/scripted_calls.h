#pragma once

// A call engine whose peers answer at once with small descriptions (a fingerprint each, so that
// both sides find the same verification emoji), a microphone that can be refused the way the device
// layer refuses it (the open fails), and TURN tickets that can be refused the way a failed fetch is.
// A peer trusts the other side once it has both descriptions, as the real one does once the
// certificate it met matches; asked for redundant audio it fails as the real one does.

#include "base/serial_chain.h"
#include "calls/call_controller.h"
#include "calls/call_devices.h"
#include "calls/native_calls.h"
#include "calls/turn_tickets.h"
#include "calls/webrtc_peer.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

namespace doz {
class Api;
}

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

// A bridge the test plays the platform of: what it was told, and actions sent on demand.
class ScriptedNativeCalls : public NativeCalls {
public:
    QCoro::Task<> reportIncoming(CallInfo call) override;
    QCoro::Task<> reportOutgoing(CallInfo call) override;
    QCoro::Task<> reportAnswering(QString callId) override;
    QCoro::Task<> reportConnected(QString callId) override;
    QCoro::Task<> reportEnded(QString callId, QString reason, bool local) override;
    QCoro::Task<> setMuted(QString callId, bool muted) override;
    QCoro::Task<std::optional<PendingNativeCall>> takePendingCall() override;
    QCoro::Task<std::optional<NativeVoipToken>> takeVoipToken() override;
    QCoro::Task<> clearMissed() override { co_return; }
    bool managesAudio() const override { return audio; }
    bool ringsNatively() const override { return false; }
    std::optional<QCoro::Task<>> ringsNativelyPending() override { return std::nullopt; }
    void dispose() override {}
    void act(const NativeCallAction &action) { emit actions(action); }

    QStringList told; // "ended <id> <reason>[ local]", "connected <id>", …
    bool audio = false;
    std::optional<PendingNativeCall> pending;
    std::optional<NativeVoipToken> token;
};

// A call host that records the frames, reports and tokens; with an Api the reports go through it.
class RecordingCallHost : public CallSessionHost {
public:
    explicit RecordingCallHost(QList<QJsonObject> &frames) : frames(frames) {}
    void sendFrame(const QJsonObject &frame) override;
    void wakeSocket() override { ++wakes; }
    void endVoiceChat() override { ++voiceChatsEnded; }
    bool roomCallBusy() const override { return roomBusy; }
    QCoro::Task<> reportCall(QString callId, std::optional<int> rating, std::optional<QJsonObject> quality) override;
    void showRoomScreen() override { ++roomScreens; }
    void sendVoipToken(const QString &token, const QString &env) override { tokens << token + " " + env; }
    void dropVoipToken(const QString &token) override { tokens << "drop " + token; }

    QList<QJsonObject> &frames;
    // Frames also go here as they are sent (the live socket of a real-media test).
    std::function<void(const QJsonObject &)> onSend;
    Api *api = nullptr;
    struct Report {
        QString callId;
        std::optional<int> rating;
        std::optional<QJsonObject> quality;
    };
    QList<Report> reports;
    QStringList tokens;
    bool roomBusy = false;
    int roomScreens = 0;
    int voiceChatsEnded = 0;
    int wakes = 0;
};

// A caller as the server shows it ("Người <id>"), and an invite as it arrives.
QJsonObject callerJson(qint64 id);
BotInfo personInfo(qint64 id);
QJsonObject inviteFrame(const QString &callId, const QJsonValue &from, const QJsonValue &expiresIn = QJsonValue());

struct CallSideOptions {
    std::unique_ptr<NativeCalls> native; // this build's when none
    std::function<int(int)> random;
    CallEngine *engine = nullptr;   // the side's scripted one when none
    TurnTickets *tickets = nullptr; // the side's scripted ones when none
};

// One side of a call: its controller, what it sent, its engine and tickets.
struct CallSide {
    CallSide(const QString &name, qint64 account, CallSideOptions options = {});
    QStringList types() const;
    QList<QJsonObject> of(const QString &type) const;
    // Hands the controller a frame of its call (unless the frame names one) and lets it run.
    void frame(QJsonObject frame);

    QList<QJsonObject> sent;
    ScriptedCallEngine engine;
    ScriptedTurnTickets tickets;
    RecordingCallHost *host = nullptr;
    std::unique_ptr<CallController> calls;
};

} // namespace doz::test
