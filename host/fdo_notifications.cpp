#include "host/fdo_notifications.h"

#include "engine/clock.h"
#include "host/mac_native.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <QUrl>

#include <qcoro/qcorodbuspendingcall.h>
#include <qcoro/qcorosignal.h>

namespace doz::host {

namespace {

const QString fdoInterface = QStringLiteral("org.freedesktop.Notifications");

// How long the daemon has to answer the question whether it is there at all.
constexpr qint64 fdoAnswerMs = 1000;

// Fires once: when a call is answered or when its time is up, whichever comes first.
class FdoDeadline : public QObject {
    Q_OBJECT
signals:
    void reached();
};

// The daemon's answer, or nothing when it failed or took longer than ms on the host's clock (a
// test's manual clock pins the limit down).
QCoro::Task<std::optional<QDBusMessage>> fdoAnswerWithin(QDBusPendingCall call, qint64 ms)
{
    if (!call.isFinished()) {
        QDBusPendingCallWatcher watcher(call);
        FdoDeadline deadline;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &deadline, &FdoDeadline::reached);
        const TimerId timer = Clock::current().singleShot(ms, &deadline, [&deadline] { emit deadline.reached(); });
        co_await qCoro(&deadline, &FdoDeadline::reached);
        Clock::current().cancel(timer);
        if (!call.isFinished())
            co_return std::nullopt;
    }
    const QDBusMessage reply = call.reply();
    if (reply.type() != QDBusMessage::ReplyMessage)
        co_return std::nullopt;
    co_return reply;
}

// The subset of markup the daemons read: a message's text shows as written and cannot make a link.
QString fdoEscaped(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            out += QLatin1String("&gt;");
        else
            out += c;
    }
    return out;
}

// The host's own texts of the notification actions, in the host's language.
struct FdoTexts {
    QString open, reply, send, message, answer, decline;
};

FdoTexts fdoTexts(const QString &language)
{
    if (language == QLatin1String("en"))
        return {QStringLiteral("Open"),    QStringLiteral("Reply"),  QStringLiteral("Send"),
                QStringLiteral("Message"), QStringLiteral("Answer"), QStringLiteral("Decline")};
    return {QStringLiteral("Mở"),       QStringLiteral("Trả lời"), QStringLiteral("Gửi"),
            QStringLiteral("Tin nhắn"), QStringLiteral("Nghe"),    QStringLiteral("Từ chối")};
}

} // namespace

FdoNotifications::FdoNotifications(QDBusConnection bus, Responder respond, QObject *parent)
    : QObject(parent), _bus(std::move(bus)), _respond(std::move(respond))
{
    _watcher = new QDBusServiceWatcher(serviceName, _bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &FdoNotifications::onOwnerChanged);
    if (QCoreApplication *app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            // Nothing runs after this, so the closes are waited for here, briefly.
            for (QDBusPendingCall &call : closeCalls())
                call.waitForFinished();
        });
    }
}

FdoNotifications::~FdoNotifications()
{
    if (!_listening)
        return;
    _bus.disconnect(serviceName, objectPath, fdoInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(onActionInvoked(uint, QString)));
    _bus.disconnect(serviceName, objectPath, fdoInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(onNotificationClosed(uint, uint)));
    _bus.disconnect(serviceName, objectPath, fdoInterface, QStringLiteral("NotificationReplied"), this,
                    SLOT(onNotificationReplied(uint, QString)));
    _bus.disconnect(serviceName, objectPath, fdoInterface, QStringLiteral("ActivationToken"), this,
                    SLOT(onActivationToken(uint, QString)));
}

void FdoNotifications::listen()
{
    if (_listening)
        return;
    _listening = true;
    // Signals are matched against whoever owns the name now, so a daemon that starts later is heard
    // too. Matching a name asks the bus for its owner and waits for the answer, so it is done with
    // the first post (nothing before it can be answered) rather than while the window starts.
    _bus.connect(serviceName, objectPath, fdoInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(uint, QString)));
    _bus.connect(serviceName, objectPath, fdoInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(onNotificationClosed(uint, uint)));
    _bus.connect(serviceName, objectPath, fdoInterface, QStringLiteral("NotificationReplied"), this,
                 SLOT(onNotificationReplied(uint, QString)));
    _bus.connect(serviceName, objectPath, fdoInterface, QStringLiteral("ActivationToken"), this,
                 SLOT(onActivationToken(uint, QString)));
}

QDBusMessage FdoNotifications::method(const QString &name) const
{
    return QDBusMessage::createMethodCall(serviceName, objectPath, fdoInterface, name);
}

QCoro::Task<QString> FdoNotifications::status()
{
    // There is no permission to ask for: notifications are allowed while a daemon answers.
    if (_granted)
        co_return QStringLiteral("granted");
    QPointer<FdoNotifications> self(this);
    auto answer = fdoAnswerWithin(_bus.asyncCall(method(QStringLiteral("GetServerInformation"))), fdoAnswerMs);
    const std::optional<QDBusMessage> info = co_await answer;
    if (!self)
        co_return QStringLiteral("denied");
    _granted = info.has_value();
    co_return _granted ? QStringLiteral("granted") : QStringLiteral("denied");
}

QCoro::Task<QVariantMap> FdoNotifications::style()
{
    QPointer<FdoNotifications> self(this);
    auto asked = status();
    const QString allowed = co_await asked;
    QVariantMap style{{QStringLiteral("alerts"), false}, {QStringLiteral("badge"), true}};
    if (!self || allowed != QLatin1String("granted"))
        co_return style;
    // "Do not disturb": a daemon that has no such switch always alerts.
    QDBusMessage get = QDBusMessage::createMethodCall(
        serviceName, objectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << fdoInterface << QStringLiteral("Inhibited");
    auto answer = fdoAnswerWithin(_bus.asyncCall(get), fdoAnswerMs);
    const std::optional<QDBusMessage> inhibited = co_await answer;
    bool quiet = false;
    if (inhibited && !inhibited->arguments().isEmpty()) {
        const QVariant value = inhibited->arguments().constFirst().value<QDBusVariant>().variant();
        quiet = value.typeId() == QMetaType::Bool && value.toBool();
    }
    style.insert(QStringLiteral("alerts"), !quiet);
    co_return style;
}

QCoro::Task<bool> FdoNotifications::request()
{
    auto asked = status();
    const QString allowed = co_await asked;
    co_return allowed == QLatin1String("granted");
}

QCoro::Task<QStringList> FdoNotifications::capabilities()
{
    // A copy: the task library moves from a named value it is given, which would empty the cache.
    if (_capabilities)
        co_return QStringList(*_capabilities);
    QPointer<FdoNotifications> self(this);
    auto answer = fdoAnswerWithin(_bus.asyncCall(method(QStringLiteral("GetCapabilities"))), fdoAnswerMs);
    const std::optional<QDBusMessage> reply = co_await answer;
    if (!reply || reply->arguments().isEmpty())
        co_return QStringList(); // asked again with the next post
    const QStringList caps = reply->arguments().constFirst().toStringList();
    if (self)
        _capabilities = caps;
    co_return caps;
}

QCoro::Task<bool> FdoNotifications::post(QString id, QString title, QString body, bool silent,
                                         std::optional<QString> image)
{
    QPointer<FdoNotifications> self(this);
    // One post at a time, so that a second post of an id knows the number of the first.
    while (_posting) {
        co_await qCoro(this, &FdoNotifications::postSettled);
        if (!self)
            co_return false;
    }
    _posting = id;
    listen();
    auto settle = [self] {
        if (!self)
            return;
        self->_posting.reset();
        emit self->postSettled();
    };

    auto asked = capabilities();
    const QStringList caps = co_await asked;
    if (!self)
        co_return false;

    const FdoTexts texts = fdoTexts(_language);
    QStringList actions;
    QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("doz-chat")}};
    int timeout = -1; // the daemon's own choice
    if (id.startsWith(QLatin1String("call:"))) {
        actions << MacNative::answerAction << texts.answer << MacNative::declineAction << texts.decline;
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2)));
        timeout = 0; // rings until answered, declined or withdrawn
    } else {
        actions << QStringLiteral("default") << texts.open;
        if (id.startsWith(QLatin1String("chat:")) && caps.contains(QLatin1String("inline-reply"))) {
            actions << QStringLiteral("inline-reply") << texts.reply;
            hints.insert(QStringLiteral("x-kde-reply-placeholder-text"), texts.message);
            hints.insert(QStringLiteral("x-kde-reply-submit-button-text"), texts.send);
        }
    }
    if (silent)
        hints.insert(QStringLiteral("suppress-sound"), true);
    else
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    // The daemon reads the picture where it lies.
    if (image)
        hints.insert(QStringLiteral("image-path"), QString::fromUtf8(QUrl::fromLocalFile(*image).toEncoded()));

    QDBusMessage notify = method(QStringLiteral("Notify"));
    notify << QStringLiteral("DOZ Chat") << _shown.value(id, 0u) << QStringLiteral("doz-chat") << title
           << (caps.contains(QLatin1String("body-markup")) ? fdoEscaped(body) : body) << actions << hints << timeout;
    const QDBusMessage reply = co_await _bus.asyncCall(notify);
    if (!self)
        co_return false;
    bool posted = false;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        && reply.arguments().constFirst().typeId() == QMetaType::UInt) {
        const uint number = reply.arguments().constFirst().toUInt();
        posted = true;
        if (_forgetOnArrival.remove(id))
            close(number);
        else
            _shown.insert(id, number);
    }
    _forgetOnArrival.remove(id);
    settle();
    co_return posted;
}

void FdoNotifications::close(uint number)
{
    QDBusMessage message = method(QStringLiteral("CloseNotification"));
    message << number;
    // Nothing waits on the answer: the daemon reports the close with NotificationClosed.
    _bus.asyncCall(message);
}

void FdoNotifications::forget(const QString &id)
{
    if (_posting == id)
        _forgetOnArrival.insert(id);
    const auto it = _shown.constFind(id);
    if (it == _shown.cend())
        return;
    const uint number = it.value();
    _shown.erase(it);
    close(number);
}

void FdoNotifications::forgetAll()
{
    if (_posting)
        _forgetOnArrival.insert(*_posting);
    const QHash<QString, uint> shown = std::exchange(_shown, {});
    for (const uint number : shown)
        close(number);
}

QStringList FdoNotifications::delivered() const
{
    return _shown.keys();
}

void FdoNotifications::registerActions(const QString &language)
{
    // The actions go with each post; the next post uses the new language.
    _language = language;
}

QList<QDBusPendingCall> FdoNotifications::closeCalls()
{
    QList<QDBusPendingCall> calls;
    for (auto it = _shown.begin(); it != _shown.end();) {
        if (it.key().startsWith(QLatin1String("call:"))) {
            QDBusMessage message = method(QStringLiteral("CloseNotification"));
            message << it.value();
            calls.append(_bus.asyncCall(message, 500));
            it = _shown.erase(it);
        } else {
            ++it;
        }
    }
    return calls;
}

std::optional<QString> FdoNotifications::idOf(uint number) const
{
    for (auto it = _shown.cbegin(); it != _shown.cend(); ++it) {
        if (it.value() == number)
            return it.key();
    }
    return std::nullopt;
}

void FdoNotifications::onActionInvoked(uint number, const QString &action)
{
    // Every client on the bus hears every answer; only our own notifications count.
    const std::optional<QString> id = idOf(number);
    if (!id || !_respond)
        return;
    if (action == MacNative::answerAction || action == MacNative::declineAction)
        _respond(*id, action, std::nullopt);
    else
        _respond(*id, QString(), std::nullopt); // a click, or an action we do not know
}

void FdoNotifications::onNotificationReplied(uint number, const QString &text)
{
    const std::optional<QString> id = idOf(number);
    if (id && _respond)
        _respond(*id, MacNative::replyAction, text);
}

void FdoNotifications::onActivationToken(uint number, const QString &token)
{
    // Comes just before the action: a compositor that guards focus lets the window come to the
    // front when it brings this token.
    if (idOf(number) && !token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
}

void FdoNotifications::onNotificationClosed(uint number, uint)
{
    if (const std::optional<QString> id = idOf(number))
        _shown.remove(*id);
}

void FdoNotifications::onOwnerChanged()
{
    // Another daemon (or none): its answers, capabilities and numbers are its own.
    _granted = false;
    _capabilities.reset();
    _shown.clear();
}

} // namespace doz::host

#include "fdo_notifications.moc"
