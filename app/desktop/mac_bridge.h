#pragma once

#include "engine/method_channel.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

// How the desktop presents this application's notifications.
struct NotifyStyle {
    bool alerts = true;
    bool badge = true;
};

// What the host waits for before it quits (a call hanging up).
class QuitHold {
public:
    virtual ~QuitHold() = default;
    // A task to wait for, or none when there is nothing to wait for.
    virtual std::optional<QCoro::Task<>> beforeQuit() = 0;
};

// The App's side of the host channel "zazazid/macos". Every call has a fixed
// fallback, so the client runs unchanged when no host serves the channel. It
// keeps the callbacks of the notifications this process posted and holds a
// click and the replies that arrive before start-up is ready for them.
class MacBridge : public QObject {
    Q_OBJECT
public:
    static inline const QString channelName = QStringLiteral("zazazid/macos");

    using ClickCallback = std::function<void()>;
    using ActionCallback = std::function<void(const QString &action)>;

    // The one bridge of the process.
    static MacBridge &shared();

    explicit MacBridge(engine::Messenger *messenger = nullptr);
    ~MacBridge() override;
    MacBridge(const MacBridge &) = delete;
    MacBridge &operator=(const MacBridge &) = delete;

    // Binds the bridge to the engine's messenger (the program's entry does this
    // once).
    void attach(engine::Messenger *messenger);

    QCoro::Task<> setLanguage(QString language);
    QCoro::Task<> setBadge(int count);
    QCoro::Task<QString> notificationStatus();
    QCoro::Task<NotifyStyle> notificationStyle();
    QCoro::Task<bool> requestNotifications();
    QCoro::Task<bool> notify(QString title, QString body, std::optional<QString> picture = std::nullopt,
                             std::optional<QString> id = std::nullopt, ClickCallback onClick = {}, bool silent = false);
    QCoro::Task<bool> notifyCall(QString callId, QString title, QString body, std::optional<QString> picture,
                                 ActionCallback onAction);
    QCoro::Task<> forget(QString id);
    QCoro::Task<> forgetAll();
    QCoro::Task<QString> loginItem();
    QCoro::Task<QString> setLoginItem(bool on);
    QCoro::Task<bool> videoAcceleration();
    // Installs the handler of host events, then takes the held launch click and
    // replies.
    QCoro::Task<> listen();

    static bool loginItemOn(const QString &status);
    static QString badgeLabel(int count);

    // What "beforeQuit" waits for; none: the host is answered at once. It outlives the bridge's
    // use of it.
    void setQuitHold(QuitHold *hold) { _quitHold = hold; }
    // From now on chat clicks and replies go out as signals; the ones held until now go first
    // (start-up calls it once it has connected them). A second call does nothing.
    void deliverHeld();

    // What the bridge holds (tests and diagnostics).
    bool holdsClick(const QString &id) const { return _clickHandlers.contains(id); }
    bool holdsAction(const QString &id) const { return _actionHandlers.contains(id); }

signals:
    void settingsRequested();
    void reopenRequested();
    // A click on a notification of a chat that no callback of its own took.
    void chatRequested(qint64 chatId);
    // A reply typed into a chat's notification.
    void replied(qint64 chatId, const QString &text);

private:
    QCoro::Task<bool> _postNotify(QVariantMap arguments, std::function<void()> forget);
    QCoro::Task<std::optional<QVariant>> _call(QString method, QVariant arguments = {});
    QCoro::Task<QVariant> _handle(QString method, QVariant arguments);
    void _clicked(const QString &id);
    void _replied(const QVariantMap &arguments);

    std::unique_ptr<engine::MethodChannel> _channel;
    std::optional<QString> _lastBadge;
    std::optional<QString> _lastLanguage;
    QHash<QString, ClickCallback> _clickHandlers;
    QHash<QString, ActionCallback> _actionHandlers;
    QuitHold *_quitHold = nullptr;
    bool _delivering = false;
    std::optional<qint64> _pendingChat;
    QList<std::pair<qint64, QString>> _pendingReplies;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace doz
