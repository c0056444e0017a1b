#pragma once

// People, contacts, blocks and reports as the server answers them: a person found by user name
// (GET "/api/v1/people/by-name/<name>"), a bot found by user name (GET "/api/v1/bots/<name>"), what
// was exchanged with a person (GET "/api/v1/people/<id>/shared"), the contacts (GET
// "/api/v1/contacts", PUT and DELETE
// "/api/v1/contacts/<id>" with an optional {"alias"}), people found by name or user name (GET
// "/api/v1/people/search?q=..."; "@" first matches user names only), the block list (GET "/api/v1/blocks", PUT
// and DELETE "/api/v1/blocks/<id>", each answered with the whole list) and reports (POST
// "/api/v1/reports", recorded). The three live frames of these lists go out on request. Faults are
// scripted on the exact path, which wins over these routes:
//
//   StandInPeople people(server);
//   people.addPerson(QJsonObject{{"id", 7}, {"username", "an"}, {"name", "An"}});
//   people.addBot(QJsonObject{{"id", 100}, {"username", "helper"}, {"name", "Helper"}});
//   server.on("GET", "/api/v1/people/by-name/an").json(500, {});   // a fault for this name
//   people.pushBlocks();                                           // {"type": "blocks", "blocks": [...]}

#include "support/stand_in.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

namespace doz::test {

class StandInPeople {
public:
    explicit StandInPeople(StandIn &server);

    // A person anyone may find by user name; the record as the server sends it.
    void addPerson(const QJsonObject &person);
    // A bot that can be blocked.
    void addBot(const QJsonObject &bot);
    // Makes a known person one of the account's contacts (last in the list).
    void addContact(qint64 id);
    QJsonObject person(qint64 id) const { return _people.value(id); }
    // Messages exchanged with a person, by kind ("media", "files", "links"), newest first, as GET
    // "/api/v1/people/<id>/shared?type=...&before=..." pages them (50 a page); a person with none
    // set has no chat: 404 "chat_not_found".
    void setShared(qint64 personId, const QString &type, const QJsonArray &messages);
    QJsonArray contacts() const;
    QJsonArray blocks() const;
    // The block list as if the account had blocked them elsewhere.
    void setBlocked(const QList<qint64> &ids) { _blocked = ids; }
    // The reports received, as sent.
    const QList<QJsonObject> &reports() const { return _reports; }

    // The live frames: a person's record, a chat's reload and the whole block list.
    void pushPerson(qint64 id);
    void pushChatReload(qint64 chatId);
    void pushBlocks();

private:
    Reply byName(const RecordedRequest &request) const;
    Reply botByName(const RecordedRequest &request) const;
    Reply shared(const RecordedRequest &request) const;
    Reply search(const RecordedRequest &request) const;
    Reply putContact(const RecordedRequest &request);
    Reply deleteContact(const RecordedRequest &request);
    Reply block(const RecordedRequest &request, bool on);

    StandIn &_server;
    QHash<qint64, QJsonObject> _people; // id -> person record
    QList<qint64> _personOrder;
    QHash<qint64, QJsonObject> _bots;
    QHash<qint64, QHash<QString, QJsonArray>> _shared; // person id -> kind -> messages, newest first
    QList<qint64> _contacts;                           // in the order they were added
    QList<qint64> _blocked;                            // in the order they were blocked
    QList<QJsonObject> _reports;
};

} // namespace doz::test
