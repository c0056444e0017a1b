#pragma once

// A hands-free voice chat goes on while the app is not in front: the system's audio session is held,
// a keep-alive notice with microphone and end actions stands while the microphone is open,
// interruptions and route changes reach the chat, and the user may pick an audio route. The keeper
// binds a voice chat to the audio port and the keep-alive notice. On the desktop neither does
// anything (the port always activates, offers no routes and says the loudspeaker; the notice shows
// nothing), but the keeper still runs its whole protocol, so the chat sees the same calls everywhere.

// Qt first: moc reads this header.
#include <QObject>

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include "base/pending.h"

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

enum class VoiceRoute { speaker, headset, earpiece };

struct VoiceRoutes {
    VoiceRoute current = VoiceRoute::speaker;
    QList<VoiceRoute> offered;
    bool operator==(const VoiceRoutes &) const = default;
};

// The actions of the keep-alive notice: the first toggles the microphone, any other ends the chat.
enum class VoiceKeepAliveAction { toggleMic, end };

// What the keep-alive notice says.
struct VoiceKeepAliveTexts {
    QString title;
    QString status;
    QString micAction;
    QString endAction;
    QString channel;
    bool operator==(const VoiceKeepAliveTexts &) const = default;
};

// The system's audio session and routes.
class SystemAudioPort : public QObject {
    Q_OBJECT
public:
    explicit SystemAudioPort(QObject *parent = nullptr) : QObject(parent) {}
    ~SystemAudioPort() override;

    // Activates the audio session; false when the system refuses it.
    virtual QCoro::Task<bool> begin() = 0;
    virtual QCoro::Task<VoiceRoutes> routes() = 0;
    // Takes the session back after it was lost.
    virtual QCoro::Task<> reactivate() = 0;
    virtual QCoro::Task<> setRoute(VoiceRoute route) = 0;
    virtual QCoro::Task<> end() = 0;

signals:
    // The system's audio was taken (began) or given back.
    void interrupted(bool began);
    void pauseRequested();
    void routeChanged();
    void noticeAction(VoiceKeepAliveAction action);
};

// The desktop's port: the session always begins, the loudspeaker is the one route, nothing is told.
class DesktopAudioPort final : public SystemAudioPort {
    Q_OBJECT
public:
    using SystemAudioPort::SystemAudioPort;
    QCoro::Task<bool> begin() override;
    QCoro::Task<VoiceRoutes> routes() override;
    QCoro::Task<> reactivate() override;
    QCoro::Task<> setRoute(VoiceRoute route) override;
    QCoro::Task<> end() override;
};

// The notice that keeps a running chat alive while the app is not in front.
class VoiceKeepAlive {
public:
    virtual ~VoiceKeepAlive();
    virtual QCoro::Task<> show(VoiceKeepAliveTexts texts) = 0;
    virtual QCoro::Task<> update(VoiceKeepAliveTexts texts) = 0;
    virtual QCoro::Task<> hide() = 0;
};

// The desktop shows no such notice.
class NoKeepAlive final : public VoiceKeepAlive {
public:
    QCoro::Task<> show(VoiceKeepAliveTexts texts) override;
    QCoro::Task<> update(VoiceKeepAliveTexts texts) override;
    QCoro::Task<> hide() override;
};

// What the keeper sees of a voice chat and calls on it.
class KeptVoiceChat : public QObject {
    Q_OBJECT
public:
    using ReclaimHook = std::function<QCoro::Task<>()>;
    using MicOpenedHook = std::function<void()>;

    explicit KeptVoiceChat(QObject *parent = nullptr) : QObject(parent) {}
    ~KeptVoiceChat() override;

    virtual bool muted() const = 0;
    virtual bool ringing() const = 0;
    virtual bool finished() const = 0;
    virtual QString botName() const = 0;
    // The chat's close once it has finished (none before).
    virtual Pending close() const = 0;
    // reclaim takes the sound back after a hold; micOpened runs when the microphone first opens.
    virtual void setBackgroundHooks(ReclaimHook reclaim, MicOpenedHook micOpened) = 0;
    virtual void soundRefused() = 0;
    virtual void routesChanged(VoiceRoutes routes) = 0;
    virtual void toggleMute() = 0;
    virtual void end() = 0;
    // Holds the chat until the user taps.
    virtual void holdForTap() = 0;

signals:
    void changed();
};

class VoiceChatBackground final : public QObject {
public:
    using ReleaseHook = std::function<QCoro::Task<>()>;

    VoiceChatBackground(std::shared_ptr<SystemAudioPort> port, std::shared_ptr<VoiceKeepAlive> keepAlive,
                        QObject *parent = nullptr);
    ~VoiceChatBackground() override;

    // A keeper with this platform's port and notice.
    static std::unique_ptr<VoiceChatBackground> platform();

    // Run when detaching; set before attach.
    void setReleaseHook(ReleaseHook hook) { _releaseHook = std::move(hook); }
    // Binds the chat; later calls do nothing.
    void attach(KeptVoiceChat *driver);
    // Unbinds once; every call answers the first call's future.
    Pending detach();
    QCoro::Task<> setRoute(VoiceRoute route);

    bool noticeShown() const { return _noticeShown; }
    int interruptions() const { return _interruptions; }

private:
    // Runs one platform step; a failure, or overrunning the limit when one is given, is logged and
    // goes no further.
    static QCoro::Task<> _safely(QString step, QCoro::Task<> action, std::optional<qint64> limitMs = std::nullopt);
    QCoro::Task<> _begin();
    QCoro::Task<> _routes();
    void _micOpened();
    void _changed();
    void _interruption(bool began);
    VoiceKeepAliveTexts _text() const;
    static QCoro::Task<> _detach(QPointer<VoiceChatBackground> self, QPointer<KeptVoiceChat> driver,
                                 std::shared_ptr<SystemAudioPort> port, std::shared_ptr<VoiceKeepAlive> keepAlive,
                                 ReleaseHook releaseHook, bool noticeShown);

    std::shared_ptr<SystemAudioPort> _port;
    std::shared_ptr<VoiceKeepAlive> _keepAlive;
    QPointer<KeptVoiceChat> _driver;
    bool _bound = false;
    ReleaseHook _releaseHook;
    QList<QMetaObject::Connection> _subscriptions;
    QMetaObject::Connection _driverChanges;
    bool _noticeShown = false;
    bool _lastMuted = false;
    bool _lastRinging = false;
    bool _detached = false;
    int _interruptions = 0;
    Pending _detachFuture;
};

} // namespace doz
