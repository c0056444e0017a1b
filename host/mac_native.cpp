#include "host/mac_native.h"

#include "api/api.h"
#include "engine/clock.h"
#include "widgets/file_panels.h"
#include "host/main_menu.h"
#include "base/debug_log.h"

#include <QFileInfo>
#include <QImageReader>
#include <QUuid>
#include <QWidget>

#include <algorithm>

namespace doz::host {

namespace {

// A missing key or a value of another kind takes the default.
QString textArg(const QVariantMap &args, const char *key, const QString &fallback = {})
{
    const QVariant v = args.value(QLatin1String(key));
    return v.typeId() == QMetaType::QString ? v.toString() : fallback;
}

std::optional<QString> optionalTextArg(const QVariantMap &args, const char *key)
{
    const QVariant v = args.value(QLatin1String(key));
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    return std::nullopt;
}

bool boolArg(const QVariantMap &args, const char *key)
{
    const QVariant v = args.value(QLatin1String(key));
    return v.typeId() == QMetaType::Bool && v.toBool();
}

QCoro::Task<> sendDetached(engine::MethodChannel channel, QString method, QVariant arguments,
                           std::function<void()> then)
{
    try {
        auto call = channel.invokeMethod(method, arguments);
        co_await call;
    } catch (...) {
        // Any answer counts, an error or "not implemented" too.
    }
    if (then)
        then();
}

} // namespace

MacNative &MacNative::shared()
{
    static MacNative *service = new MacNative; // lives as long as the process
    return *service;
}

MacNative::MacNative(QObject *parent) : QObject(parent), _notifications(std::make_unique<NoNotificationService>()) {}

MacNative::~MacNative()
{
    if (_channel)
        _channel->setMethodCallHandler({});
    stopNetworkWatcher();
}

void MacNative::setNotificationLayer(std::unique_ptr<NotificationLayer> layer)
{
    _notifications = std::move(layer);
    registerActions();
}

std::optional<QString> MacNative::pictureAttachment(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QImageReader reader(absolute);
    if (!reader.canRead())
        return std::nullopt;
    return absolute;
}

void MacNative::stopNetworkWatcher()
{
    if (!_networkBack)
        return;
    _networkBack->unwatch();
    _networkBack->detach();
    _networkBack.reset();
}

void MacNative::attach(engine::Messenger *messenger, QWidget *mainWindow)
{
    stopNetworkWatcher();
    _networkBack = std::make_unique<NativeNetworkBack>(messenger, _networkMonitors);
    _channel = std::make_unique<engine::MethodChannel>(messenger, channelName, engine::Side::Host);
    QPointer<MacNative> self(this);
    _channel->setMethodCallHandler([self](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
        if (!self)
            return [](QString m) -> QCoro::Task<QVariant> { throw engine::NotImplemented(m); }(method);
        return self->handle(std::move(method), std::move(arguments));
    });
    _window = mainWindow;
    registerActions();
    emit menuRebuildRequested(_language);
}

void MacNative::registerActions()
{
    if (_notifications)
        _notifications->registerActions(_language);
}

QCoro::Task<QVariant> MacNative::handle(QString method, QVariant arguments)
{
    const QVariantMap args = arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap() : QVariantMap();
    QPointer<MacNative> self(this);

    if (method == QLatin1String("setBadge")) {
        _badge.setLabel(textArg(args, "label"));
        co_return QVariant();
    }
    if (method == QLatin1String("notificationStatus")) {
        auto pending = _notifications->status();
        QString status = co_await pending;
        co_return status;
    }
    if (method == QLatin1String("notificationStyle")) {
        auto pending = _notifications->style();
        QVariantMap style = co_await pending;
        co_return style;
    }
    if (method == QLatin1String("requestNotifications")) {
        auto pending = _notifications->request();
        bool granted = co_await pending;
        co_return granted;
    }
    if (method == QLatin1String("notify")) {
        const QString id = textArg(args, "id", QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        // Without leave to show notifications nothing is posted and nothing is logged.
        auto asked = _notifications->status();
        const QString status = co_await asked;
        if (!self || (status != QLatin1String("granted") && status != QLatin1String("provisional")))
            co_return false;
        const std::optional<QString> image = optionalTextArg(args, "image");
        const std::optional<QString> picture = image ? pictureAttachment(*image) : std::nullopt;
        debugPrint(QStringLiteral("zazazid: notification picture (") + id + QStringLiteral("): ")
                   + (!image    ? QStringLiteral("none")
                      : picture ? QStringLiteral("yes")
                                : QStringLiteral("failed")));
        auto pending = self->_notifications->post(id, textArg(args, "title"), textArg(args, "body"),
                                                  boolArg(args, "silent"), picture);
        bool posted = co_await pending;
        if (self)
            self->logDelivered(QStringLiteral("notify ") + id);
        co_return posted;
    }
    if (method == QLatin1String("forget")) {
        const QString id = textArg(args, "id");
        // The App forgets every chat it marks read, shown or not; only a forget that took a
        // notification away changes the delivered list worth logging.
        const bool shown = _notifications->delivered().contains(id);
        _notifications->forget(id);
        if (shown)
            logDelivered(QStringLiteral("forget ") + id);
        co_return QVariant();
    }
    if (method == QLatin1String("forgetAll")) {
        _notifications->forgetAll();
        logDelivered(QStringLiteral("forgetAll"));
        co_return QVariant();
    }
    if (method == QLatin1String("takeLaunchClick")) {
        _appListens = true;
        const auto click = std::exchange(_pendingClick, std::nullopt);
        co_return click ? QVariant(*click) : QVariant();
    }
    if (method == QLatin1String("takeLaunchReplies")) {
        _appListens = true;
        co_return std::exchange(_pendingReplies, {});
    }
    if (method == QLatin1String("setLanguage")) {
        const QString language = textArg(args, "lang") == QLatin1String("en") ? QStringLiteral("en")
                                                                              : QStringLiteral("vi");
        if (language != _language) {
            _language = language;
            registerActions();
            emit menuRebuildRequested(_language);
        }
        co_return QVariant();
    }
    if (method == QLatin1String("videoAcceleration")) {
        // The probe asks for a hardware pixel format of the system's own GL layer,
        // which this platform does not have: the answer is the one for a machine
        // without it.
        co_return false;
    }
    if (method == QLatin1String("loginItem"))
        co_return _autostart.status();
    if (method == QLatin1String("setLoginItem"))
        co_return _autostart.set(boolArg(args, "on"));
    throw engine::NotImplemented(method);
}

void MacNative::logDelivered(const QString &tag)
{
    QPointer<MacNative> self(this);
    Clock::current().singleShot(1000, this, [self, tag] {
        if (!self || !self->_notifications)
            return;
        QStringList entries;
        for (const QString &id : self->_notifications->delivered())
            entries.append(id + QLatin1Char('#') + id);
        std::sort(entries.begin(), entries.end());
        debugPrint(QStringLiteral("zazazid: notifications (") + tag + QStringLiteral("): ")
                   + entries.join(QLatin1Char(' ')));
    });
}

void MacNative::send(const QString &method, const QVariant &arguments)
{
    if (_channel)
        sendDetached(*_channel, method, arguments, {});
}

void MacNative::bringWindowForward()
{
    if (QWidget *window = _window) {
        if (window->isMinimized())
            window->showNormal();
        else
            window->show();
        window->raise();
        window->activateWindow();
    }
}

void MacNative::showMainWindow()
{
    bringWindowForward();
    send(QStringLiteral("reopen"));
}

void MacNative::openSettings()
{
    showMainWindow();
    send(QStringLiteral("openSettings"));
}

void MacNative::openHelp()
{
    urlOpener().openUrl(helpAddress(Api::defaultOrigin(), _language));
}

void MacNative::prepareForQuit(std::function<void()> completion)
{
    if (_appListens && _channel) {
        sendDetached(*_channel, QStringLiteral("beforeQuit"), {}, std::move(completion));
        return;
    }
    completion();
}

void MacNative::respond(const QString &id, const QString &action, std::optional<QString> typedText)
{
    if (typedText && action == replyAction) {
        const QVariantMap reply{{QStringLiteral("id"), id}, {QStringLiteral("text"), *typedText}};
        if (_appListens)
            send(QStringLiteral("notificationReply"), reply);
        else
            _pendingReplies.append(reply);
        return;
    }
    if (action == answerAction || action == declineAction) {
        if (action == answerAction)
            bringWindowForward(); // answering comes to the front without a reopen
        if (_appListens) {
            send(QStringLiteral("callAction"),
                 QVariantMap{{QStringLiteral("id"), id},
                             {QStringLiteral("action"),
                              action == answerAction ? QStringLiteral("answer") : QStringLiteral("decline")}});
        }
        return;
    }
    showMainWindow();
    if (_appListens)
        send(QStringLiteral("notificationClick"), QVariantMap{{QStringLiteral("id"), id}});
    else
        _pendingClick = id;
}

} // namespace doz::host
