#pragma once

#include "engine/method_channel.h"
#include "host/launcher_badge.h"
#include "host/autostart_entry.h"
#include "host/native_network_back.h"
#include "host/notification_layer.h"

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace doz::host {

// The host's one service object: serves "zazazid/macos" for the App, owns the
// network watcher, routes notification responses and holds the click and
// replies that come before the App listens.
class MacNative : public QObject {
    Q_OBJECT
public:
    static inline const QString channelName = QStringLiteral("zazazid/macos");

    static MacNative &shared();

    explicit MacNative(QObject *parent = nullptr);
    ~MacNative() override;

    // Binds the service to the engine of the main window.
    void attach(engine::Messenger *messenger, QWidget *mainWindow);

    // The channel's handler: answers every call once; unknown names are not
    // implemented.
    QCoro::Task<QVariant> handle(QString method, QVariant arguments);

    // Brings the main window to the front and tells the App.
    void showMainWindow();
    // Unhides, restores and raises the main window.
    void bringWindowForward();
    // The Settings item: the window comes back, then the App opens its settings.
    void openSettings();
    // The Help item: the service's support page in the host's language.
    void openHelp();
    // Sends "beforeQuit" when the App listens and runs completion on any answer;
    // else at once.
    void prepareForQuit(std::function<void()> completion);

    // A response to one of our notifications: a click (no action), a typed reply
    // or a call button.
    static inline const QString replyAction = QStringLiteral("zazazid.reply");
    static inline const QString answerAction = QStringLiteral("zazazid.answer");
    static inline const QString declineAction = QStringLiteral("zazazid.decline");
    void respond(const QString &id, const QString &action = {}, std::optional<QString> typedText = std::nullopt);

    void setNotificationLayer(std::unique_ptr<NotificationLayer> layer);
    // The picture a notification shows: the file itself, read where it lies, when it
    // is a picture that can be read; else none.
    static std::optional<QString> pictureAttachment(const QString &path);
    void setAutostartEntry(AutostartEntry entry) { _autostart = std::move(entry); }

    const QString &language() const { return _language; }
    bool appListens() const { return _appListens; }
    const LauncherBadge &badge() const { return _badge; }
    NativeNetworkBack *networkBack() const { return _networkBack.get(); }
    // What the network watcher of the next binding watches with (tests give their own source).
    void setNetworkMonitors(NativeNetworkBack::MonitorFactory makeMonitor)
    {
        _networkMonitors = std::move(makeMonitor);
    }
    // Stops the network watcher at termination.
    void stopNetworkWatcher();

signals:
    // The main menu is to be built again for the current language: at binding and after a change.
    void menuRebuildRequested(const QString &language);

private:
    void registerActions();
    void send(const QString &method, const QVariant &arguments = {});
    void logDelivered(const QString &tag);

    std::unique_ptr<engine::MethodChannel> _channel;
    std::unique_ptr<NativeNetworkBack> _networkBack;
    NativeNetworkBack::MonitorFactory _networkMonitors;
    QString _language = QStringLiteral("vi");
    std::optional<QString> _pendingClick;
    QVariantList _pendingReplies;
    bool _appListens = false;
    QPointer<QWidget> _window;
    std::unique_ptr<NotificationLayer> _notifications;
    LauncherBadge _badge;
    AutostartEntry _autostart;
};

} // namespace doz::host
