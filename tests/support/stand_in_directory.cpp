/*
 * Answers directory searches by filtering in-memory records on each request. Both routes share one
 * matcher and differ only in the list, the title key and the JSON key of the answer. The handlers
 * read the lists through this, so records added after construction are found too.
 */
#include "support/stand_in_directory.h"

#include <QJsonArray>

namespace doz::test {

StandInDirectory::StandInDirectory(StandIn &server)
{
    server.on("GET", botsPath).handle(bots());
    server.on("GET", groupsPath).handle(groups());
}

QList<QJsonObject> StandInDirectory::matching(const QList<QJsonObject> &records, const QString &nameKey,
                                              const RecordedRequest &request)
{
    QString q = request.queryItem(QStringLiteral("q")).trimmed();
    // A leading "@" restricts the search to user names and doesn't count towards the minimum
    // length: "@ab" searches for "ab", while "@a" leaves one character and finds nothing.
    const bool byUsername = q.startsWith(QLatin1Char('@'));
    if (byUsername)
        q = q.mid(1).trimmed();
    QList<QJsonObject> found;
    if (q.size() < 2)
        return found;
    for (const QJsonObject &record : records) {
        if (record.value("username").toString().startsWith(q, Qt::CaseInsensitive)
            || (!byUsername && record.value(nameKey).toString().contains(q, Qt::CaseInsensitive)))
            found.append(record);
    }
    return found;
}

Handler StandInDirectory::bots() const
{
    return [this](const RecordedRequest &request) {
        QJsonArray list;
        for (const QJsonObject &bot : matching(_bots, QStringLiteral("name"), request))
            list.append(bot);
        return Reply::json(200, QJsonObject{{"bots", list}});
    };
}

Handler StandInDirectory::groups() const
{
    return [this](const RecordedRequest &request) {
        QJsonArray list;
        for (const QJsonObject &group : matching(_groups, QStringLiteral("title"), request))
            list.append(group);
        return Reply::json(200, QJsonObject{{"groups", list}});
    };
}

} // namespace doz::test
