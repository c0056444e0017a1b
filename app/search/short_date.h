#pragma once

// The short date label of chat rows, found messages and the call history.

#include <QDateTime>
#include <QString>

namespace doz {

// "HH:mm" on the same calendar day as now, else "dd/MM", with "/yy" when the year differs. Both
// dates are read in local time: records hold UTC, and the user's calendar is the local one.
QString shortDate(const QDateTime &time, const QDateTime &now = QDateTime::currentDateTime());

} // namespace doz
