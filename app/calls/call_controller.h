#pragma once

// The state machine of the signed-in account's one-to-one calls: it places and answers calls, signals
// them with JSON frames on the home live socket, runs one WebRTC leg per ringing callee device
// (call_legs.cpp), samples and reports the call's quality (call_quality.cpp) and makes ends survive a
// dropped socket. Observers read its state after each `changed`; the operations are virtual so that
// the state object's tests can stand in a recording one.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "base/serial_chain.h"
#include "calls/native_calls.h"
#include "engine/clock.h"
#include "models/chat_summary.h"
#include "voice/mic_help.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class CallDevices;
class CallEngine;
class CallPeer;
class ChainGate;
class MicStream;
class NativeCalls;
class TurnTickets;

enum class CallPhase { idle, outgoing, ringingOut, incoming, connecting, active, reconnecting, ended };

enum class CallEndReason { hangup, decline, busy, timeout, failed, cancel, unreachable };

// The first reason of that name; an unknown text or none is `failed`.
CallEndReason parseCallEndReason(const QString &text);
QString callEndReasonName(CallEndReason reason);

// What a controller asks of the session it runs in.
class CallSessionHost {
public:
    virtual ~CallSessionHost();
    virtual void sendFrame(const QJsonObject &frame) = 0; // on the home live socket
    virtual void wakeSocket() = 0;                        // the home live socket, allowed 2 s
    virtual void endVoiceChat() = 0;
    virtual bool roomCallBusy() const = 0;
    virtual QCoro::Task<> reportCall(QString callId, std::optional<int> rating, std::optional<QJsonObject> quality) = 0;
    virtual void showRoomScreen() = 0;
    // A platform's VoIP push token; this build's bridge never has one.
    virtual void sendVoipToken(const QString &token, const QString &env);
    virtual void dropVoipToken(const QString &token);
};

// The last full statistics sample of a call.
struct CallLastStats {
    double jitter = 0; // ms
    double loss = 0;   // %
    bool relay = false;
    double rtt = 0; // ms
    bool operator==(const CallLastStats &) const = default;
};

// What a controller is made with.
struct CallControllerArgs {
    CallControllerArgs();
    ~CallControllerArgs();
    CallControllerArgs(CallControllerArgs &&) noexcept;
    CallControllerArgs &operator=(CallControllerArgs &&) noexcept;

    std::unique_ptr<CallSessionHost> host;
    QString deviceId;
    QString deviceLabel;
    qint64 accountId = 0; // the signed-in account: it settles crossed calls of equal ids
    CallDevices *devices = nullptr;
    CallEngine *engine = nullptr;
    std::unique_ptr<NativeCalls> native;
    TurnTickets *turnTickets = nullptr;
    // A secure random integer from 0 below the bound (the system's when none).
    std::function<int(int bound)> random;
};

class CallController : public QObject {
    Q_OBJECT
public:
    explicit CallController(CallControllerArgs args = {});
    ~CallController() override;

    virtual CallPhase phase() const { return _phase; }
    // Neither idle nor ended.
    bool busy() const;
    // The platform's call bridge it reports to (the rooms share it); none in tests.
    NativeCalls *native() const { return _native.get(); }
    const std::optional<BotInfo> &peer() const { return _peer; }
    const QString &callId() const { return _callId; } // empty: none
    bool incoming() const { return _incoming; }
    bool muted() const { return _muted; }
    bool speaker() const { return _speaker; }
    bool remoteMuted() const { return _remoteMuted; }
    const std::optional<QDateTime> &answeredAt() const { return _answeredAt; }
    const std::optional<QStringList> &emoji() const { return _emoji; }
    // 0 unknown, 1 poor, 2 fair, 3 good.
    int quality() const { return _quality; }
    const std::optional<CallLastStats> &lastStats() const { return _lastStats; }
    const std::optional<QDateTime> &endedAt() const { return _endedAt; }
    const std::optional<CallEndReason> &endReason() const { return _endReason; }
    const std::optional<QString> &endCode() const { return _endCode; }
    const std::optional<QString> &takenOn() const { return _takenOn; }
    const std::optional<MicHelp> &micHelp() const { return _micHelp; }
    bool ratingPending() const { return _ratingPending; }
    int showCount() const { return _showCount; }
    bool answering() const { return _answering; }

    virtual QCoro::Task<> start(BotInfo peer);
    virtual QCoro::Task<> answer(bool fromNative = false);
    virtual QCoro::Task<> decline();
    virtual QCoro::Task<> hangup();
    virtual QCoro::Task<> setMuted(bool muted, bool fromNative = false);
    virtual void setSpeaker(bool on);
    // Back to idle from an ended call.
    virtual void dismiss();
    virtual void showScreen();
    // Drops the microphone-help notice without telling anyone (a room that runs clears it).
    void clearMicHelp();
    // Hangs up a running call before the program exits; waits for the server at most 1 s.
    virtual QCoro::Task<> hangupBeforeExit();
    virtual void cancelExit();
    // Ends a running call; the controller does nothing afterwards.
    virtual void dispose();
    // Every "calls" and "call_" frame of the home socket.
    virtual void onFrame(const QJsonObject &frame);
    virtual void socketState(bool up);
    virtual void networkChanged();
    virtual void restorePending();
    // Answers the rating prompt: 1 worst to 5 best, none when skipped.
    virtual QCoro::Task<> rate(std::optional<int> rating);

signals:
    void changed();

private:
    struct Leg;
    using LegPtr = std::shared_ptr<Leg>;
    struct RecentEnd {
        qint64 at = 0;
        int epoch = 0;
        QList<QJsonObject> frames;
    };

    void _notify();
    bool _answered() const { return _answeredAt.has_value(); }
    bool _same(int generation) const { return !_disposed && _generation == generation; }
    void _reset();
    void _cancelTimers();
    void _finish(CallEndReason reason, std::optional<QString> code = std::nullopt, bool local = false,
                 std::optional<QString> nativeReason = std::nullopt);
    void _becameActive(std::optional<QDateTime> at);
    void _onInvite(const QJsonObject &frame);
    void _dropForGlare();
    void _limitIncoming(qint64 ms);
    void _sendInvite();
    QCoro::Task<> _answerStep();
    QCoro::Task<> _completeAnswer(LegPtr leg);
    void _closeLegs(std::map<QString, LegPtr> legs, std::shared_ptr<MicStream> mic);

    // The leg of one callee device and its serial steps (call_legs.cpp).
    LegPtr _legOf(const QString &deviceId) const;
    LegPtr _newLeg(const QString &deviceId);
    LegPtr _chosenLeg() const { return _legOf(_chosenDevice); }
    QCoro::Task<std::shared_ptr<CallPeer>> _peerFor(LegPtr leg);
    QCoro::Task<> _offer(LegPtr leg);
    QCoro::Task<> _answerOffer(LegPtr leg, QString offer);
    QCoro::Task<> _acceptAnswer(LegPtr leg, QString answer);
    // After the platform's audio session, on the leg's queue; false when the call moved on meanwhile.
    QCoro::Task<bool> _attachMic(LegPtr leg);
    QCoro::Task<> _callerAnswered(QString deviceId, bool p2p, std::optional<QDateTime> at);
    void _calleeAnswered(bool p2p, std::optional<QDateTime> at);
    void _ringingFrom(const QString &deviceId);
    void _computeEmoji();
    QCoro::Task<> _reconfigure(std::shared_ptr<CallPeer> peer);
    using Prepare = std::function<QCoro::Task<>(std::shared_ptr<CallPeer>)>;
    void _renegotiate(Prepare prepare, bool iceRestart = false);
    QCoro::Task<> _renegotiation(Prepare prepare, bool iceRestart, int generation, SerialChain::Turn turn);
    bool _dropAwaiting();
    void _iceChanged(Leg *leg, const QString &state);
    void _iceRestart();
    void _restartAsked();
    void _enterReconnecting();
    void _leaveReconnecting();
    void _watchInbound(std::optional<double> packets, std::optional<double> bytes);
    void _untrusted(Leg *leg);
    bool _liveAnswered() const;

    // Quality, redundant audio and the report (call_quality.cpp).
    void _resetQuality();
    void _startSampling();
    QCoro::Task<> _sample(bool full);
    void _lossRuns(double loss);
    void _redChanged();
    void _applyRed();
    void _afterCall(QString callId, std::optional<QDateTime> answeredAt);
    std::optional<QJsonObject> _qualityReport() const;
    QCoro::Task<> _sendReport(QString callId, std::optional<QJsonObject> report, std::optional<int> rating,
                              bool again = true);

    // The platform call bridge's actions and the procedures that use it.
    void _onNative(const NativeCallAction &action);
    QCoro::Task<> _audioReady();
    void _registerToken(const QString &token, const QString &env);
    void _fromPushIncoming(const QString &callId, qint64 from, const QString &name, std::optional<qint64> expiresInMs,
                           bool nativeRing);
    void _hold(bool held);
    QCoro::Task<> _takeVoipToken();
    QCoro::Task<> _restorePendingStep();

    // Signalling (call_frames.cpp).
    QJsonObject _frame(const QString &type, const QJsonObject &fields = {}) const;
    void _send(const QJsonObject &frame);
    void _sendEnd(const QString &callId, const QString &reason, bool owe = true, bool resume = false);
    // The running call's own end.
    void _sendOwnEnd(const QString &reason);
    bool _endedHere(const QString &callId);
    void _remember(const QString &callId);
    void _confirmEnded(const QString &callId);
    void _sendOwed();
    void _sendRinging();
    void _ringAgain(int generation);
    void _sendResume();
    void _resumeTry(int generation, int triesLeft);
    void _onResumed(const QJsonObject &frame);
    void _onCallFrame(const QString &type, const QJsonObject &frame);

    std::unique_ptr<CallSessionHost> _host;
    QString _deviceId;
    QString _deviceLabel;
    qint64 _accountId = 0;
    CallEngine *_engine = nullptr;
    std::unique_ptr<NativeCalls> _native;
    TurnTickets *_tickets = nullptr;

protected:
    // What the views read. A controller of its own (the views' scripted one) sets it and emits
    // changed; this one changes it only through its operations and frames.
    CallPhase _phase = CallPhase::idle;
    std::optional<BotInfo> _peer;
    QString _callId;
    bool _incoming = false;
    bool _muted = false;
    bool _speaker = false;
    bool _remoteMuted = false;
    std::optional<QDateTime> _answeredAt;
    std::optional<QStringList> _emoji;
    int _quality = 0;
    std::optional<CallLastStats> _lastStats;
    std::optional<QDateTime> _endedAt;
    std::optional<CallEndReason> _endReason;
    std::optional<QString> _endCode;
    std::optional<QString> _takenOn;
    std::optional<MicHelp> _micHelp;
    bool _ratingPending = false;
    int _showCount = 0;
    bool _answering = false;

private:
    int _generation = 0;
    std::map<QString, LegPtr> _legs;
    QString _chosenDevice;
    std::shared_ptr<MicStream> _mic;
    bool _micAttached = false;
    bool _p2p = false;
    bool _inviteOwed = false;
    bool _inviteSent = false;
    bool _ringingOwed = false;
    int _ringsLeft = 0;
    bool _answerPending = false;
    bool _resumeWait = false;
    std::optional<qint64> _incomingDeadline;
    std::function<int(int)> _random;

    // Media path and renegotiation.
    QString _iceState = QStringLiteral("new");
    std::optional<double> _bytesIn;
    std::optional<double> _packetsIn;
    std::optional<double> _bytesAtReconnect;
    std::optional<double> _packetsAtReconnect;
    std::optional<qint64> _lastInboundAt;
    bool _restartInFlight = false;
    SerialChain _renegotiations;
    std::shared_ptr<ChainGate> _awaitingAnswer;
    std::optional<qint64> _awaitingSince;
    int _awaitingEpoch = 0;
    bool _awaitingRestart = false;

    // Quality and redundant audio.
    int _tick = 0;
    bool _sampleRunning = false;
    int _samples = 0;
    double _rttSum = 0;
    double _lossSum = 0;
    double _jitterSum = 0;
    std::optional<double> _txLevel;
    std::optional<double> _rxLevel;
    bool _relay = false;
    bool _redWanted = false;
    bool _redAsked = false;
    bool _redOn = false;
    bool _redFailed = false;
    std::optional<qint64> _lossBadSince;
    std::optional<qint64> _lossGoodSince;
    QString _ratingCallId;
    std::optional<QJsonObject> _ratingReport;

    // The platform bridge.
    bool _nativeRing = false;
    bool _audioActive = false;
    std::shared_ptr<ChainGate> _audioGate;
    QString _voipToken; // token, a space, env
    std::optional<bool> _mutedBeforeHold;
    bool _pendingTaken = false;
    bool _exiting = false;
    bool _disposed = false;

    bool _socketUp = false;
    int _socketEpoch = 0;
    QStringList _endedIds; // oldest first
    QHash<QString, QList<QJsonObject>> _owedEnds;
    QHash<QString, RecentEnd> _recentEnds;

    QString _exitCall;
    std::shared_ptr<ChainGate> _exitGate;
    Timer _exitTimer;

    Timer _ringTimer;
    Timer _answerWait;
    Timer _alive;
    Timer _inviteTimer;
    Timer _answeredWait;
    Timer _resumeRetry;
    Timer _ringingRepeat;
    Timer _resumeCap;
    Timer _iceWait;
    Timer _reconnectLimit;
    Timer _restartWindow;
    Timer _sampling;
    Timer _audioWait;
    Timer _ratingTimer;
    Timer _reportRetry;
};

// The program's controller.
std::unique_ptr<CallController> makeCallController(CallControllerArgs args);

} // namespace doz
