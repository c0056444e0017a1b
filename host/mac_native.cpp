#include "host/mac_native.h"

#include "engine/clock.h"
#include "base/debug_log.h"

#include <QUuid>
#include <QWidget>

#include <algorithm>

namespace doz::host {

namespace {

// A missing key or a value of another kind takes the default.
QString textArg(const QVariantMap &args, const char *key,
                const QString &fallback = {}) {
  const QVariant v = args.value(QLatin1String(key));
  return v.typeId() == QMetaType::QString ? v.toString() : fallback;
}

std::optional<QString> optionalTextArg(const QVariantMap &args,
                                       const char *key) {
  const QVariant v = args.value(QLatin1String(key));
  if (v.typeId() == QMetaType::QString)
    return v.toString();
  return std::nullopt;
}

bool boolArg(const QVariantMap &args, const char *key) {
  const QVariant v = args.value(QLatin1String(key));
  return v.typeId() == QMetaType::Bool && v.toBool();
}

QCoro::Task<> sendDetached(engine::MethodChannel channel, QString method,
                           QVariant arguments, std::function<void()> then) {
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

MacNative &MacNative::shared() {
  static MacNative *service = new MacNative; // lives as long as the process
  return *service;
}

MacNative::MacNative(QObject *parent)
    : QObject(parent),
      m_notifications(std::make_unique<NoNotificationService>()) {}

MacNative::~MacNative() {
  if (m_channel)
    m_channel->setMethodCallHandler({});
  stopNetworkWatcher();
}

void MacNative::setNotificationLayer(std::unique_ptr<NotificationLayer> layer) {
  m_notifications = std::move(layer);
  registerActions();
}

void MacNative::stopNetworkWatcher() {
  if (!m_networkBack)
    return;
  m_networkBack->unwatch();
  m_networkBack->detach();
  m_networkBack.reset();
}

void MacNative::attach(engine::Messenger *messenger, QWidget *mainWindow) {
  stopNetworkWatcher();
  m_networkBack = std::make_unique<NativeNetworkBack>(messenger);
  m_channel = std::make_unique<engine::MethodChannel>(messenger, channelName,
                                                      engine::Side::Host);
  QPointer<MacNative> self(this);
  m_channel->setMethodCallHandler(
      [self](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
        if (!self)
          return [](QString m) -> QCoro::Task<QVariant> {
            throw engine::NotImplemented(m);
          }(method);
        return self->handle(std::move(method), std::move(arguments));
      });
  m_window = mainWindow;
  registerActions();
  if (buildMenu)
    buildMenu(m_language);
}

void MacNative::registerActions() {
  if (m_notifications)
    m_notifications->registerActions(m_language);
}

QCoro::Task<QVariant> MacNative::handle(QString method, QVariant arguments) {
  const QVariantMap args = arguments.typeId() == QMetaType::QVariantMap
                               ? arguments.toMap()
                               : QVariantMap();
  QPointer<MacNative> self(this);

  if (method == QLatin1String("setBadge")) {
    m_badge.setLabel(textArg(args, "label"));
    co_return QVariant();
  }
  if (method == QLatin1String("notificationStatus")) {
    auto pending = m_notifications->status();
    QString status = co_await pending;
    co_return status;
  }
  if (method == QLatin1String("notificationStyle")) {
    auto pending = m_notifications->style();
    QVariantMap style = co_await pending;
    co_return style;
  }
  if (method == QLatin1String("requestNotifications")) {
    auto pending = m_notifications->request();
    bool granted = co_await pending;
    co_return granted;
  }
  if (method == QLatin1String("notify")) {
    const QString id =
        textArg(args, "id",
                QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    auto pending = m_notifications->post(
        id, textArg(args, "title"), textArg(args, "body"),
        boolArg(args, "silent"), optionalTextArg(args, "image"));
    bool posted = co_await pending;
    co_return posted;
  }
  if (method == QLatin1String("forget")) {
    const QString id = textArg(args, "id");
    m_notifications->forget(id);
    logDelivered(QStringLiteral("forget ") + id);
    co_return QVariant();
  }
  if (method == QLatin1String("forgetAll")) {
    m_notifications->forgetAll();
    logDelivered(QStringLiteral("forgetAll"));
    co_return QVariant();
  }
  if (method == QLatin1String("takeLaunchClick")) {
    m_appListens = true;
    const auto click = std::exchange(m_pendingClick, std::nullopt);
    co_return click ? QVariant(*click) : QVariant();
  }
  if (method == QLatin1String("takeLaunchReplies")) {
    m_appListens = true;
    co_return std::exchange(m_pendingReplies, {});
  }
  if (method == QLatin1String("setLanguage")) {
    const QString language = textArg(args, "lang") == QLatin1String("en")
                                 ? QStringLiteral("en")
                                 : QStringLiteral("vi");
    if (language != m_language) {
      m_language = language;
      registerActions();
      if (buildMenu)
        buildMenu(m_language);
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
    co_return m_loginItem.status();
  if (method == QLatin1String("setLoginItem"))
    co_return m_loginItem.set(boolArg(args, "on"));
  throw engine::NotImplemented(method);
}

void MacNative::logDelivered(const QString &tag) {
  QPointer<MacNative> self(this);
  Clock::current().singleShot(1000, this, [self, tag] {
    if (!self || !self->m_notifications)
      return;
    QStringList entries;
    for (const QString &id : self->m_notifications->delivered())
      entries.append(id + QLatin1Char('#') + id);
    std::sort(entries.begin(), entries.end());
    debugPrint(QStringLiteral("zazazid: notifications (") + tag +
               QStringLiteral("): ") + entries.join(QLatin1Char(' ')));
  });
}

void MacNative::send(const QString &method, const QVariant &arguments) {
  if (m_channel)
    sendDetached(*m_channel, method, arguments, {});
}

void MacNative::bringWindowForward() {
  if (QWidget *window = m_window) {
    if (window->isMinimized())
      window->showNormal();
    else
      window->show();
    window->raise();
    window->activateWindow();
  }
}

void MacNative::showMainWindow() {
  bringWindowForward();
  send(QStringLiteral("reopen"));
}

void MacNative::openSettings() {
  showMainWindow();
  send(QStringLiteral("openSettings"));
}

void MacNative::prepareForQuit(std::function<void()> completion) {
  if (m_appListens && m_channel) {
    sendDetached(*m_channel, QStringLiteral("beforeQuit"), {},
                 std::move(completion));
    return;
  }
  completion();
}

void MacNative::respond(const QString &id, const QString &action,
                        std::optional<QString> typedText) {
  if (typedText && action == replyAction) {
    const QVariantMap reply{{QStringLiteral("id"), id},
                            {QStringLiteral("text"), *typedText}};
    if (m_appListens)
      send(QStringLiteral("notificationReply"), reply);
    else
      m_pendingReplies.append(reply);
    return;
  }
  if (action == answerAction || action == declineAction) {
    if (action == answerAction)
      bringWindowForward(); // answering comes to the front without a reopen
    if (m_appListens) {
      send(QStringLiteral("callAction"),
           QVariantMap{{QStringLiteral("id"), id},
                       {QStringLiteral("action"),
                        action == answerAction ? QStringLiteral("answer")
                                               : QStringLiteral("decline")}});
    }
    return;
  }
  showMainWindow();
  if (m_appListens)
    send(QStringLiteral("notificationClick"),
         QVariantMap{{QStringLiteral("id"), id}});
  else
    m_pendingClick = id;
}

} // namespace doz::host
