/*
 * Turns a call record's direction, outcome string and duration into an icon and a line of text.
 * The icon and the text both ask callIsMissed first, so they agree on which calls count as missed.
 */
#include "calls/call_line.h"

#include "l10n/l10n.h"

#include <QLatin1String>

#include <cmath>

namespace doz {

bool callIsMissed(bool incoming, const QString &outcome)
{
    return incoming
           && (outcome == QLatin1String("missed") || outcome == QLatin1String("cancelled")
               || outcome == QLatin1String("unreachable") || outcome == QLatin1String("busy"));
}

CallIcon callIcon(bool incoming, const QString &outcome)
{
    if (callIsMissed(incoming, outcome))
        return CallIcon::missed;
    return incoming ? CallIcon::received : CallIcon::made;
}

QString callOutcomeText(bool incoming, const QString &outcome, double duration)
{
    // Takes incoming missed, cancelled, unreachable and busy calls, so the branches for those
    // outcomes below speak of outgoing calls alone.
    if (callIsMissed(incoming, outcome))
        return doz::tr("Cuộc gọi nhỡ");
    if (outcome == QLatin1String("answered")) {
        const QString text = incoming ? doz::tr("Cuộc gọi đến") : doz::tr("Cuộc gọi đi");
        return duration >= 1 ? text + QStringLiteral(" · ") + callClock(duration) : text;
    }
    if (outcome == QLatin1String("missed"))
        return doz::tr("Không trả lời");
    if (outcome == QLatin1String("declined"))
        return incoming ? doz::tr("Đã từ chối") : doz::tr("Cuộc gọi bị từ chối");
    if (outcome == QLatin1String("cancelled"))
        return doz::tr("Đã huỷ");
    if (outcome == QLatin1String("busy"))
        return doz::tr("Máy bận");
    // Reached by an outgoing "unreachable" and by any outcome string not matched above.
    return doz::tr("Không liên lạc được");
}

QString callClock(double duration)
{
    const qint64 total = duration > 0 ? qint64(std::floor(duration)) : 0;
    const qint64 hours = total / 3600;
    // Whole minutes past the hour: 3725 seconds are 62 minutes, 62 % 60 leaves 2, and the clock
    // reads "1:02:05".
    const qint64 minutes = total / 60 % 60;
    const QString seconds = QStringLiteral("%1").arg(total % 60, 2, 10, QLatin1Char('0'));
    if (hours == 0)
        return QStringLiteral("%1:%2").arg(total / 60).arg(seconds);
    return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds);
}

} // namespace doz
