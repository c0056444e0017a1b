#pragma once

// The server's directory as it answers searches: bots (GET "/api/v1/bots?q=...", {"bots": [...]})
// and public groups (GET "/api/v1/groups/search?q=...", {"groups": [...]}). A query of at least two
// characters matches the start of a user name or, without an "@" first, any part of the name or
// title, case aside. Faults and stalls are scripted on the route, ahead of the search:
//
//   StandInDirectory directory(server);
//   directory.addBot(QJsonObject{{"id", 100}, {"username", "abacus"}, {"name", "Abacus"}});
//   directory.addGroup(QJsonObject{{"id", 7}, {"username", "abteam"}, {"title", "AB team"}, {"member_count", 12}});
//   server.replace("GET", StandInDirectory::botsPath).json(500, QJsonObject{{"error", "Hỏng"}})
//       .handle(directory.bots());                                   // one failure, then the search

#include "support/stand_in.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace doz::test {

class StandInDirectory {
public:
    explicit StandInDirectory(StandIn &server);

    void addBot(const QJsonObject &bot) { _bots.append(bot); }
    void addGroup(const QJsonObject &group) { _groups.append(group); }

    // The searches as route steps; the helper must outlive the routes.
    Handler bots() const;
    Handler groups() const;

    static inline const QString botsPath = QStringLiteral("/api/v1/bots");
    static inline const QString groupsPath = QStringLiteral("/api/v1/groups/search");

private:
    static QList<QJsonObject> matching(const QList<QJsonObject> &records, const QString &nameKey,
                                       const RecordedRequest &request);

    QList<QJsonObject> _bots;
    QList<QJsonObject> _groups;
};

} // namespace doz::test
