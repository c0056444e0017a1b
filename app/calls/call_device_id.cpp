/*
 * Makes and checks the ids that devices carry in calls; a made id of 24 characters always passes
 * the check.
 */
#include "calls/call_device_id.h"

#include <QRandomGenerator>
#include <QRegularExpression>

namespace doz {

bool isCallDeviceId(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{8,40}$"));
    return pattern.match(text).hasMatch();
}

QString newCallDeviceId()
{
    static const QLatin1StringView letters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString id;
    while (id.size() < 24) {
        const quint32 byte = QRandomGenerator::system()->generate() & 0xff;
        // 248 = 4 * 62: the bytes above would favour the first letters.
        if (byte >= 248)
            continue;
        // Bytes 0 to 247 reach each of the 62 letters four times: 61 gives "9", 62 wraps to "A".
        id += QChar(letters[byte % 62]);
    }
    return id;
}

} // namespace doz
