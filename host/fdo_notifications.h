#pragma once

#include "host/notification_layer.h"

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QHash>
#include <QObject>
#include <QSet>

#include <functional>
#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

namespace doz::host {

// The desktop's notification daemon (org.freedesktop.Notifications on the
// session bus) as the host's notification service. Every call is asynchronous:
// a daemon that hangs never stalls the window.
//
// The daemon numbers its notifications; the host keeps the number of each id it
// posted, so that posting an id again replaces the one shown, a forget closes
// it, and answers about other applications' notifications are ignored.
class FdoNotifications final : public QObject, public NotificationLayer {
    Q_OBJECT
public:
    static inline const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");

    // How a response reaches the host: a click (empty action), a call button, or
    // a reply typed into the notification.
    using Responder = std::function<void(const QString &id, const QString &action, std::optional<QString> typedText)>;

    FdoNotifications(QDBusConnection bus, Responder respond, QObject *parent = nullptr);
    ~FdoNotifications() override;

    QCoro::Task<QString> status() override;
    QCoro::Task<QVariantMap> style() override;
    QCoro::Task<bool> request() override;
    QCoro::Task<bool> post(QString id, QString title, QString body, bool silent, std::optional<QString> image) override;
    void forget(const QString &id) override;
    void forgetAll() override;
    QStringList delivered() const override;
    void registerActions(const QString &language) override;

    // Call notifications never expire on their own: the host closes the ones
    // still shown when it terminates (and waits for those calls briefly there).
    QList<QDBusPendingCall> closeCalls();

signals:
    // One post finished; the next one in line may go.
    void postSettled();

private slots:
    void onActionInvoked(uint number, const QString &action);
    void onNotificationClosed(uint number, uint reason);
    void onNotificationReplied(uint number, const QString &text);
    void onActivationToken(uint number, const QString &token);
    void onOwnerChanged();

private:
    // Subscribes to the daemon's signals, once.
    void listen();
    QDBusMessage method(const QString &name) const;
    QCoro::Task<QStringList> capabilities();
    std::optional<QString> idOf(uint number) const;
    void close(uint number);

    QDBusConnection _bus;
    Responder _respond;
    QDBusServiceWatcher *_watcher = nullptr;
    QString _language = QStringLiteral("vi");
    QHash<QString, uint> _shown;              // id -> the daemon's number
    QSet<QString> _forgetOnArrival;           // forgotten while their post was under way
    std::optional<QString> _posting;          // the id whose post is under way
    std::optional<QStringList> _capabilities; // of the daemon that owns the name now
    bool _granted = false;                    // the daemon that owns the name now answered in time
    bool _listening = false;                  // subscribed to the daemon's signals
};

} // namespace doz::host
