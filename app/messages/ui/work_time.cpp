#include "messages/ui/work_time.h"

#include "l10n/l10n.h"

#include <algorithm>

namespace doz {

QString minuteDuration(qint64 ms)
{
    const qint64 m = std::max<qint64>(ms, 0) / 60'000;
    if (m == 0)
        return doz::tr("< 1 phút");
    if (m < 60)
        return doz::trf("{m} phút", {{QStringLiteral("m"), QString::number(m)}});
    const qint64 h = m / 60;
    const qint64 rest = m % 60;
    if (rest == 0)
        return doz::trf("{h} giờ", {{QStringLiteral("h"), QString::number(h)}});
    return doz::trf("{h} giờ {m} phút",
                    {{QStringLiteral("h"), QString::number(h)}, {QStringLiteral("m"), QString::number(rest)}});
}

} // namespace doz
