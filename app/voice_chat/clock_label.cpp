/*
 * Formats a duration as clock text, dropping fractions of a second and showing hours only when
 * there are some: 3,725 s splits into 1, 2 and 5 and gives "1:02:05".
 */
#include "voice_chat/clock_label.h"

#include <QLatin1Char>

#include <algorithm>

namespace doz {

QString clockLabel(std::chrono::microseconds duration)
{
    constexpr qint64 kMaxSeconds = 359'999; // 99:59:59
    const qint64 s = std::clamp<qint64>(duration.count() / 1'000'000, 0, kMaxSeconds);
    const qint64 h = s / 3600;
    const qint64 m = s % 3600 / 60;
    const QString ss = QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
    if (h == 0)
        return QStringLiteral("%1:%2").arg(m).arg(ss);
    return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(ss);
}

} // namespace doz
