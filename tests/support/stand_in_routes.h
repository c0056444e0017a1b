#pragma once

// Routes of the stand-in written as data: one row per method and path with its scripted answer.
//
//   doz::test::addRoutes(server, {{"GET", "/api/v1/chats", 200, QJsonObject{{"chats", QJsonArray{}}}},
//                                 {"DELETE", "/api/v1/calls", 200, QJsonObject{{"missed", 2}}}});

#include "support/stand_in.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace doz::test {

struct RouteSpec {
    QByteArray method;
    QString path; // decoded, as the stand-in matches it; a trailing "*" matches a prefix
    int status = 200;
    QJsonValue body = QJsonObject();
    HeaderList headers = {};
};

// Appends each row's answer to the script of its route.
void addRoutes(StandIn &server, const QList<RouteSpec> &routes);

// The decoded query items of a request as one "k=v&k=v" text, for readable comparisons.
QString queryText(const RecordedRequest &request);

} // namespace doz::test
