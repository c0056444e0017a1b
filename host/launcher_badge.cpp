#include "host/launcher_badge.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>

namespace doz::host {

void LauncherBadge::setLabel(const QString &label)
{
    _label = label;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The signal carries a number: "99+" shows as 99, a label without digits as a
    // plain mark.
    qint64 count = 0;
    for (const QChar c : label) {
        if (!c.isDigit())
            break;
        count = count * 10 + c.digitValue();
    }
    const QString desktopId = QGuiApplication::desktopFileName().isEmpty() ? QStringLiteral("doz-chat")
                                                                           : QGuiApplication::desktopFileName();
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/radidazovi/zazazid/badge"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    signal << QStringLiteral("application://") + desktopId + QStringLiteral(".desktop")
           << QVariantMap{{QStringLiteral("count"), count}, {QStringLiteral("count-visible"), !label.isEmpty()}};
    bus.send(signal);
}

} // namespace doz::host
