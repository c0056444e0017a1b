/*
 * Checks the label shortDate() gives a time as seen from a given `now`: the time of day for today,
 * day and month within the year, and a two-digit year otherwise. Passing `now` in keeps the
 * results independent of the day the tests run.
 */
#include "search/short_date.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <ctime>

#include <gtest/gtest.h>

using namespace doz;

TEST(ShortDate, TimeTodayDayAndMonthThisYearYearOtherwise)
{
    // The calendar day decides, not the hours passed: 23:59 the day before is only about twelve
    // hours back but shows as 08/03.
    const QDateTime now(QDate(2026, 3, 9), QTime(12, 0));
    struct Case {
        QDateTime time;
        const char *text;
    } cases[] = {
        {QDateTime(QDate(2026, 3, 9), QTime(0, 5)), "00:05"},
        {QDateTime(QDate(2026, 3, 9), QTime(23, 59)), "23:59"},
        {QDateTime(QDate(2026, 3, 8), QTime(23, 59)), "08/03"},
        {QDateTime(QDate(2026, 12, 31), QTime(9, 0)), "31/12"},
        {QDateTime(QDate(2025, 3, 9), QTime(12, 0)), "09/03/25"},
        {QDateTime(QDate(2007, 1, 2), QTime(1, 0)), "02/01/07"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(shortDate(c.time, now), QString::fromLatin1(c.text)) << c.time.toString().toStdString();
}

// Records hold UTC: the label is the local calendar's, whatever zone the times come in.
TEST(ShortDate, ReadsBothDatesInLocalTime)
{
    // The zone belongs to the whole process, so it is put back at the end; null means TZ was not
    // set.
    const QByteArray before = qgetenv("TZ");
    qputenv("TZ", "Asia/Ho_Chi_Minh"); // UTC+7, no daylight saving
    // Makes the C library read the changed TZ.
    tzset();
    const QDateTime now(QDate(2025, 6, 1), QTime(2, 0), Qt::UTC); // 09:00 local
    struct Case {
        QDateTime time;
        const char *text;
    } cases[] = {
        {QDateTime(QDate(2025, 6, 1), QTime(1, 5), Qt::UTC), "08:05"},
        {QDateTime(QDate(2025, 5, 31), QTime(18, 0), Qt::UTC), "01:00"}, // already 1 June here
        {QDateTime(QDate(2025, 3, 3), QTime(1, 0), Qt::UTC), "03/03"},
        {QDateTime(QDate(2023, 3, 3), QTime(1, 0), Qt::UTC), "03/03/23"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(shortDate(c.time, now), QString::fromLatin1(c.text)) << c.time.toString().toStdString();
    if (before.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", before);
    tzset();
}
