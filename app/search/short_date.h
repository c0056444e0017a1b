#pragma once

// The short date label of chat rows, found messages and the call history.

#include <QDateTime>
#include <QString>

namespace doz {

// "HH:mm" on the same calendar day as now, else "dd/MM", with "/yy" when the year differs. The
// calendar fields are read in the time's own zone (message dates are local times).
QString shortDate(const QDateTime &time, const QDateTime &now = QDateTime::currentDateTime());

} // namespace doz
