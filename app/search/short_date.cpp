/*
 * Moves both times to local time, compares their calendar dates and builds the label from
 * zero-padded numbers.
 */
#include "search/short_date.h"

#include <QDate>
#include <QTime>

namespace doz {

namespace {
QString twoDigits(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}
} // namespace

QString shortDate(const QDateTime &time, const QDateTime &now)
{
    const QDateTime local = time.toLocalTime();
    const QDate day = local.date();
    const QDate today = now.toLocalTime().date();
    if (day == today)
        return twoDigits(local.time().hour()) + QLatin1Char(':') + twoDigits(local.time().minute());
    QString text = twoDigits(day.day()) + QLatin1Char('/') + twoDigits(day.month());
    // 31 December 2024 seen on 1 January 2025 gives "31/12/24", though only a day has passed.
    if (day.year() != today.year())
        text += QLatin1Char('/') + twoDigits(day.year() % 100);
    return text;
}

} // namespace doz
