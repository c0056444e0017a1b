#pragma once

// The account's own bots and the usage of bot chats, as the server keeps them:
//   GET/POST /api/v1/mybots, POST /api/v1/mybots/<id>/name, POST /api/v1/mybots/<id>/token,
//   DELETE /api/v1/mybots/<id>: the list, create (the token in the answer only), rename, a new
//   token, delete; refusals carry an "error" text.
//   GET /api/v1/chats/<id>/usage: {"now", "usage"} of the chat, as set.
// Faults and other answers are scripted on the exact path, which wins over the sub-path routes
// (the list and create paths with server.replace):
//
//   StandInBots bots(server);
//   bots.add(bot(501, "helperbot", "Helper"));
//   bots.setUsage(200, StandInBots::demoUsage(nowSecs));
//   server.on("GET", "/api/v1/chats/200/usage").json(500, {});

#include "support/stand_in.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <functional>
#include <optional>

namespace doz::test {

class StandInBots {
public:
    explicit StandInBots(StandIn &server);

    static QJsonObject bot(qint64 id, const QString &username, const QString &name);
    void add(const QJsonObject &bot);
    QJsonArray bots() const;
    // The ids the next created bots get, counting up.
    void setNextId(qint64 id) { _nextId = id; }
    // Every token handed out so far, newest last (tests check that none leaked).
    const QStringList &tokens() const { return _tokens; }

    // The usage object a chat's usage answer carries (none: no "usage"), and the "now" it gives
    // (the clock's when unset).
    void setUsage(qint64 chat, const QJsonValue &usage);
    void setNow(std::optional<qint64> nowSecs) { _now = nowSecs; }

    // Told after a bot was deleted (the home drops its chat).
    std::function<void(qint64 botId)> deleted;

    // A usage object with a plan, an account and three windows, read minutes before nowSecs.
    static QJsonObject demoUsage(qint64 nowSecs);

private:
    Reply create(const RecordedRequest &request);
    Reply rename(const RecordedRequest &request);
    Reply rotate(const RecordedRequest &request);
    Reply remove(const RecordedRequest &request);
    Reply usage(const RecordedRequest &request);
    QString newToken();
    int indexOf(qint64 id) const;

    QList<QJsonObject> _bots;
    QHash<qint64, QJsonValue> _usage;
    std::optional<qint64> _now;
    qint64 _nextId = 9001;
    QStringList _tokens;
};

} // namespace doz::test
