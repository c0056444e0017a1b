#pragma once

// The running time of a bot's job in minutes and hours, as plan views and the typing bubble show
// it once a turn has ended.

#include <QString>
#include <QtGlobal>

namespace doz {

// "< 1 phút" under a minute, "{m} phút" under an hour, "{h} giờ" on whole hours, else
// "{h} giờ {m} phút"; a negative duration counts as 0.
QString minuteDuration(qint64 ms);

} // namespace doz
