#pragma once

// The seam between the call controller and a platform's own call interface (a system call screen
// that rings on a locked device, holds calls, delivers VoIP pushes). The controller reports every
// call to it and obeys its actions. This build has none: the app rings, shows and tones calls
// itself, so its bridge does nothing.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QDateTime>
#include <QObject>
#include <QString>

#include "models/chat_summary.h"

#include <memory>
#include <optional>
#include <variant>

#include <qcoro/qcorotask.h>

namespace doz {

// What the bridge and the ringer hear of a call.
struct CallInfo {
    QString callId;
    std::optional<QDateTime> expiresAt; // incoming calls only
    BotInfo peer;
};

// A call the platform took before the controller existed.
struct PendingNativeCall {
    QString callId;
    qint64 from = 0;
    QString name;
    bool answered = false;
    bool ended = false;
    bool muted = false;
    bool held = false;
    std::optional<qint64> expiresInMs;
    bool nativeRing = false; // it rings in the platform's own interface
};

struct NativeVoipToken {
    QString token;
    QString env;
};

struct NativeIncomingCall {
    QString callId;
    qint64 from = 0;
    QString name;
    std::optional<qint64> expiresInMs;
    bool nativeRing = false;
};
struct NativeAnswer {
    QString callId;
};
struct NativeAudioSession {
    bool active = false;
};
struct NativeHold {
    QString callId;
    bool held = false;
};
struct NativeEnded {
    QString callId;
    QString reason;
};
struct NativeTokenInvalid {
    QString token;
};
struct NativeStartCall {
    qint64 personId = 0;
    QString name;
};
struct NativeEndRequest {
    QString callId;
    QString reason;
};
struct NativeMute {
    QString callId;
    bool muted = false;
};
struct NativeRoomIncomingFromPush {
    QString callId;
    QString roomId;
    QString session;
    qint64 from = 0;
    QString name;
    QString title;
    std::optional<qint64> expiresInMs;
};

// What the platform asks the controller to do.
using NativeCallAction =
    std::variant<NativeIncomingCall, NativeAnswer, NativeAudioSession, NativeHold, NativeEnded, NativeVoipToken,
                 NativeTokenInvalid, NativeStartCall, NativeEndRequest, NativeMute, NativeRoomIncomingFromPush>;

class NativeCalls : public QObject {
    Q_OBJECT
public:
    ~NativeCalls() override;

    // This build's bridge.
    static std::unique_ptr<NativeCalls> platform();

    virtual QCoro::Task<> reportIncoming(CallInfo call) = 0;
    virtual QCoro::Task<> reportOutgoing(CallInfo call) = 0;
    virtual QCoro::Task<> reportAnswering(QString callId) = 0;
    virtual QCoro::Task<> reportConnected(QString callId) = 0;
    // local: this side ended it.
    virtual QCoro::Task<> reportEnded(QString callId, QString reason, bool local) = 0;
    virtual QCoro::Task<> setMuted(QString callId, bool muted) = 0;
    // Taken once.
    virtual QCoro::Task<std::optional<PendingNativeCall>> takePendingCall() = 0;
    virtual QCoro::Task<std::optional<NativeVoipToken>> takeVoipToken() = 0;
    // The missed-call counts reached zero.
    virtual QCoro::Task<> clearMissed() = 0;
    // The platform owns the call's audio session and its tones.
    virtual bool managesAudio() const = 0;
    // The platform rings incoming calls itself.
    virtual bool ringsNatively() const = 0;
    // While the platform has not decided whether it rings the current incoming call itself: the
    // wait for its decision.
    virtual std::optional<QCoro::Task<>> ringsNativelyPending() = 0;
    virtual void dispose() = 0;

signals:
    void actions(const doz::NativeCallAction &action);
};

// An end reason as a platform's call interface names it: "answeredElsewhere", "declinedElsewhere",
// "unanswered", "failed" or "remote".
QString nativeEndReason(const QString &reason);

// The bridge of a platform without a call interface of its own.
class NoNativeCalls final : public NativeCalls {
    Q_OBJECT
public:
    QCoro::Task<> reportIncoming(CallInfo call) override;
    QCoro::Task<> reportOutgoing(CallInfo call) override;
    QCoro::Task<> reportAnswering(QString callId) override;
    QCoro::Task<> reportConnected(QString callId) override;
    QCoro::Task<> reportEnded(QString callId, QString reason, bool local) override;
    QCoro::Task<> setMuted(QString callId, bool muted) override;
    QCoro::Task<std::optional<PendingNativeCall>> takePendingCall() override;
    QCoro::Task<std::optional<NativeVoipToken>> takeVoipToken() override;
    QCoro::Task<> clearMissed() override;
    bool managesAudio() const override { return false; }
    bool ringsNatively() const override { return false; }
    std::optional<QCoro::Task<>> ringsNativelyPending() override { return std::nullopt; }
    void dispose() override {}
};

} // namespace doz
