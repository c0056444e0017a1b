/*
 * Builds one key for a set of bots whatever order they arrive in: ids 12, 3 and 7 give "3,7,12".
 */
#include "accounts/consent_records.h"

#include <algorithm>

namespace doz {

QString groupBotKey(const QList<Member> &bots)
{
    QList<qint64> ids;
    for (const Member &m : bots)
        ids.append(m.id);
    std::sort(ids.begin(), ids.end());
    QStringList parts;
    for (qint64 id : ids)
        parts.append(QString::number(id));
    return parts.join(QLatin1Char(','));
}

} // namespace doz
