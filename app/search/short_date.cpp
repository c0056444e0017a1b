#include "search/short_date.h"

#include <QDate>
#include <QTime>
#include <QTimeZone>

namespace doz {

namespace {
QString twoDigits(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}
} // namespace

QString shortDate(const QDateTime &time, const QDateTime &now)
{
    const QDate day = time.date();
    // now in the time's own zone, so that both dates are read on one calendar
    const QDate today = now.toTimeZone(time.timeZone()).date();
    if (day == today)
        return twoDigits(time.time().hour()) + QLatin1Char(':') + twoDigits(time.time().minute());
    QString text = twoDigits(day.day()) + QLatin1Char('/') + twoDigits(day.month());
    if (day.year() != today.year())
        text += QLatin1Char('/') + twoDigits(day.year() % 100);
    return text;
}

} // namespace doz
