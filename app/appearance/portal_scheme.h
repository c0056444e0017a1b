#pragma once

// The desktop's light or dark preference as the settings portal states it. Header-only: the
// program's launcher reads it for its first frame before the App is loaded, and the App's theme
// follows it from then on.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLatin1String>
#include <QString>
#include <QVariant>

#include <optional>

namespace doz::portal {

inline constexpr char kPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char kSettings[] = "org.freedesktop.portal.Settings";
inline constexpr char kAppearance[] = "org.freedesktop.appearance";
inline constexpr char kColorScheme[] = "color-scheme";
inline constexpr char kDesktopService[] = "org.freedesktop.portal.Desktop";

// Whether a "color-scheme" value asks for light: 1 asks for dark, 2 for light, 0 states no
// preference (dark here). None when the value is no number.
inline std::optional<bool> schemeIsLight(const QVariant &value)
{
    QVariant v = value;
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return scheme == 2;
}

// Asks the portal on the bus, waiting at most the bound; none when it does not answer in time or
// states nothing readable.
inline std::optional<bool> readSchemeIsLight(QDBusConnection bus, const QString &service, int boundMs)
{
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage read = QDBusMessage::createMethodCall(service, QLatin1String(kPath), QLatin1String(kSettings),
                                                       QStringLiteral("Read"));
    read << QLatin1String(kAppearance) << QLatin1String(kColorScheme);
    const QDBusMessage reply = bus.call(read, QDBus::Block, boundMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return schemeIsLight(reply.arguments().constFirst());
}

} // namespace doz::portal
