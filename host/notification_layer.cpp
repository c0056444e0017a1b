#include "host/notification_layer.h"

namespace doz::host {

NotificationLayer::~NotificationLayer() = default;

QCoro::Task<QString> NoNotificationService::status()
{
    co_return QStringLiteral("denied");
}

QCoro::Task<QVariantMap> NoNotificationService::style()
{
    // No alert style at all; a badge setting the desktop does not have counts as
    // on.
    co_return QVariantMap{{QStringLiteral("alerts"), false}, {QStringLiteral("badge"), true}};
}

QCoro::Task<bool> NoNotificationService::request()
{
    co_return false;
}

QCoro::Task<bool> NoNotificationService::post(QString, QString, QString, bool, std::optional<QString>)
{
    co_return false;
}

} // namespace doz::host
