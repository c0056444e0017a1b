#include "desktop/mac_bridge.h"

#include <QRegularExpression>

#include <chrono>

namespace doz {

namespace {

// The chat of a "chat:" notification id, when the whole id is that form and the
// number fits.
std::optional<qint64> chatOfId(const QString &id)
{
    static const QRegularExpression form(QStringLiteral("\\Achat:(-?[0-9]+)\\z"));
    const auto match = form.match(id);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 chat = match.captured(1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return chat;
}

// A notification shows at most 200 code points of a message.
QString previewOf(const QString &text)
{
    const auto points = text.toUcs4();
    if (points.size() <= 200)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), 200) + QStringLiteral("…");
}

QString textOf(const QVariant &value)
{
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

MacBridge &MacBridge::shared()
{
    static MacBridge *bridge = new MacBridge; // lives as long as the process
    return *bridge;
}

MacBridge::MacBridge(engine::Messenger *messenger)
{
    attach(messenger);
}

MacBridge::~MacBridge()
{
    *_alive = false;
    if (_channel)
        _channel->setMethodCallHandler({});
}

void MacBridge::attach(engine::Messenger *messenger)
{
    if (messenger)
        _channel = std::make_unique<engine::MethodChannel>(messenger, channelName, engine::Side::App);
}

QCoro::Task<std::optional<QVariant>> MacBridge::_call(QString method, QVariant arguments)
{
    if (!_channel)
        co_return std::nullopt;
    // Copy the channel: the bridge may go away while the host answers.
    const engine::MethodChannel channel = *_channel;
    try {
        auto pending = channel.invokeMethod(method, arguments);
        QVariant answer = co_await pending;
        co_return answer;
    } catch (...) {
        co_return std::nullopt; // no host, not served, or a failure on its side:
                                // the caller's fallback holds
    }
}

QCoro::Task<> MacBridge::setLanguage(QString language)
{
    const QString code = language == QLatin1String("en") ? QStringLiteral("en") : QStringLiteral("vi");
    if (_lastLanguage == code)
        co_return;
    // Remembered before the call so a failed call is not repeated for the same
    // language.
    _lastLanguage = code;
    auto call = _call(QStringLiteral("setLanguage"), QVariantMap{{QStringLiteral("lang"), code}});
    co_await call;
}

QString MacBridge::badgeLabel(int count)
{
    if (count <= 0)
        return QString();
    if (count >= 100)
        return QStringLiteral("99+");
    return QString::number(count);
}

QCoro::Task<> MacBridge::setBadge(int count)
{
    const QString label = badgeLabel(count);
    if (_lastBadge == label)
        co_return;
    _lastBadge = label;
    auto call = _call(QStringLiteral("setBadge"), QVariantMap{{QStringLiteral("label"), label}});
    co_await call;
}

QCoro::Task<QString> MacBridge::notificationStatus()
{
    auto call = _call(QStringLiteral("notificationStatus"));
    const auto answer = co_await call;
    if (answer && answer->typeId() == QMetaType::QString)
        co_return answer->toString();
    co_return QStringLiteral("denied");
}

QCoro::Task<NotifyStyle> MacBridge::notificationStyle()
{
    auto call = _call(QStringLiteral("notificationStyle"));
    const auto answer = co_await call;
    NotifyStyle style;
    if (answer && answer->typeId() == QMetaType::QVariantMap) {
        const auto map = answer->toMap();
        const auto isFalse = [&map](const QString &key) {
            const QVariant v = map.value(key);
            return v.typeId() == QMetaType::Bool && !v.toBool();
        };
        style.alerts = !isFalse(QStringLiteral("alerts"));
        style.badge = !isFalse(QStringLiteral("badge"));
    }
    co_return style;
}

QCoro::Task<bool> MacBridge::requestNotifications()
{
    auto call = _call(QStringLiteral("requestNotifications"));
    const auto answer = co_await call;
    co_return answer && answer->typeId() == QMetaType::Bool && answer->toBool();
}

QCoro::Task<bool> MacBridge::notify(QString title, QString body, std::optional<QString> picture,
                                    std::optional<QString> id, ClickCallback onClick, bool silent)
{
    if (!id) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        id = QStringLiteral("note:") + QString::number(qint64(micros));
    }
    const QString key = *id;
    if (onClick)
        _clickHandlers.insert(key, std::move(onClick));
    QVariantMap arguments{{QStringLiteral("id"), key},
                          {QStringLiteral("title"), title},
                          {QStringLiteral("body"), previewOf(body)},
                          {QStringLiteral("silent"), silent}};
    if (picture)
        arguments.insert(QStringLiteral("image"), *picture);
    auto post = _postNotify(arguments, [this, key] { _clickHandlers.remove(key); });
    const bool posted = co_await post;
    co_return posted;
}

// Asks the host to show a notification; a refused or failed one forgets its callback.
QCoro::Task<bool> MacBridge::_postNotify(QVariantMap arguments, std::function<void()> forget)
{
    const auto alive = _alive;
    auto call = _call(QStringLiteral("notify"), arguments);
    const auto answer = co_await call;
    const bool posted = answer && answer->typeId() == QMetaType::Bool && answer->toBool();
    if (!posted && *alive)
        forget();
    co_return posted;
}

QCoro::Task<bool> MacBridge::notifyCall(QString callId, QString title, QString body, std::optional<QString> picture,
                                        ActionCallback onAction)
{
    const QString key = QStringLiteral("call:") + callId;
    _actionHandlers.insert(key, std::move(onAction));
    QVariantMap arguments{{QStringLiteral("id"), key},
                          {QStringLiteral("title"), title},
                          {QStringLiteral("body"), body},
                          {QStringLiteral("silent"), true}};
    if (picture)
        arguments.insert(QStringLiteral("image"), *picture);
    auto post = _postNotify(arguments, [this, key] { _actionHandlers.remove(key); });
    const bool posted = co_await post;
    co_return posted;
}

QCoro::Task<> MacBridge::forget(QString id)
{
    _clickHandlers.remove(id);
    _actionHandlers.remove(id);
    auto call = _call(QStringLiteral("forget"), QVariantMap{{QStringLiteral("id"), id}});
    co_await call;
}

QCoro::Task<> MacBridge::forgetAll()
{
    _clickHandlers.clear();
    _actionHandlers.clear();
    auto call = _call(QStringLiteral("forgetAll"));
    co_await call;
}

bool MacBridge::loginItemOn(const QString &status)
{
    return status == QLatin1String("enabled") || status == QLatin1String("requiresApproval");
}

QCoro::Task<QString> MacBridge::loginItem()
{
    auto call = _call(QStringLiteral("loginItem"));
    const auto answer = co_await call;
    if (answer && answer->typeId() == QMetaType::QString)
        co_return answer->toString();
    co_return QStringLiteral("unsupported");
}

QCoro::Task<QString> MacBridge::setLoginItem(bool on)
{
    auto call = _call(QStringLiteral("setLoginItem"), QVariantMap{{QStringLiteral("on"), on}});
    const auto answer = co_await call;
    if (answer && answer->typeId() == QMetaType::QString)
        co_return answer->toString();
    co_return QStringLiteral("unsupported");
}

QCoro::Task<bool> MacBridge::videoAcceleration()
{
    auto call = _call(QStringLiteral("videoAcceleration"));
    const auto answer = co_await call;
    co_return answer && answer->typeId() == QMetaType::Bool && answer->toBool();
}

QCoro::Task<> MacBridge::listen()
{
    if (_channel) {
        _channel->setMethodCallHandler(
            [this, alive = std::weak_ptr<bool>(_alive)](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
                if (alive.expired())
                    return [](QVariant v) -> QCoro::Task<QVariant> { co_return v; }(QVariant());
                return _handle(std::move(method), std::move(arguments));
            });
    }
    const auto alive = _alive;
    auto takeClick = _call(QStringLiteral("takeLaunchClick"));
    const auto click = co_await takeClick;
    if (!*alive)
        co_return;
    if (click && click->typeId() == QMetaType::QString)
        _clicked(click->toString());
    auto takeReplies = _call(QStringLiteral("takeLaunchReplies"));
    const auto replies = co_await takeReplies;
    if (!*alive || !replies || replies->typeId() != QMetaType::QVariantList)
        co_return;
    for (const QVariant &reply : replies->toList()) {
        if (reply.typeId() == QMetaType::QVariantMap)
            _replied(reply.toMap());
    }
}

QCoro::Task<QVariant> MacBridge::_handle(QString method, QVariant arguments)
{
    const bool isMap = arguments.typeId() == QMetaType::QVariantMap;
    const QVariantMap map = arguments.toMap();
    if (method == QLatin1String("notificationClick")) {
        _clicked(textOf(map.value(QStringLiteral("id"))));
    } else if (method == QLatin1String("openSettings")) {
        emit settingsRequested();
    } else if (method == QLatin1String("reopen")) {
        emit reopenRequested();
    } else if (method == QLatin1String("beforeQuit")) {
        if (_quitHold) {
            // Whatever the hang-up does, the host must get its answer so it can quit.
            try {
                auto pending = _quitHold->beforeQuit();
                if (pending)
                    co_await *pending;
            } catch (...) {
            }
        }
    } else if (method == QLatin1String("callAction")) {
        const QString action = textOf(map.value(QStringLiteral("action")));
        if (isMap && (action == QLatin1String("answer") || action == QLatin1String("decline"))) {
            const auto handler = _actionHandlers.value(textOf(map.value(QStringLiteral("id"))));
            if (handler)
                handler(action);
        }
    } else if (method == QLatin1String("notificationReply")) {
        if (isMap)
            _replied(map);
    }
    co_return QVariant();
}

void MacBridge::_clicked(const QString &id)
{
    if (_clickHandlers.contains(id)) {
        const ClickCallback callback = _clickHandlers.take(id);
        if (callback)
            callback();
        return;
    }
    const auto chat = chatOfId(id);
    if (!chat)
        return;
    if (_delivering)
        emit chatRequested(*chat);
    else
        _pendingChat = chat;
}

void MacBridge::_replied(const QVariantMap &arguments)
{
    const QVariant idValue = arguments.value(QStringLiteral("id"));
    const QString id = idValue.isValid() ? idValue.toString() : QString();
    const QString text = textOf(arguments.value(QStringLiteral("text")));
    const auto chat = chatOfId(id);
    if (!chat || text.trimmed().isEmpty())
        return;
    if (_delivering)
        emit replied(*chat, text);
    else
        _pendingReplies.append({*chat, text});
}

void MacBridge::deliverHeld()
{
    if (_delivering)
        return;
    _delivering = true;
    if (_pendingChat) {
        const qint64 chat = *_pendingChat;
        _pendingChat.reset();
        emit chatRequested(chat);
    }
    const auto held = std::exchange(_pendingReplies, {});
    for (const auto &[chat, text] : held)
        emit replied(chat, text);
}

} // namespace doz
