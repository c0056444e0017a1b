/*
 * Keeps people, bots, contacts, blocks and shared messages in memory and serves them over the
 * server's HTTP routes. Tests fill the records first; requests then look them up or change them,
 * and lists are built from the current records each time, so a changed person shows up in later
 * answers. Contacts and blocks are held as ordered id lists beside the records. Changing something
 * over HTTP sends no live frame: tests call the push methods when they want open sockets to hear
 * of it.
 */
#include "support/stand_in_people.h"

#include <QRegularExpression>

namespace doz::test {

namespace {

const char *const kNoPerson = "Không tìm thấy người này.";
const char *const kNoBot = "Không tìm thấy bot này.";

// The texts hold Vietnamese letters, so they are decoded as UTF-8 explicitly.
Reply notFound(const char *text)
{
    return Reply::json(404, QJsonObject{{"error", QString::fromUtf8(text)}});
}

// Takes the part after the last slash: "/api/v1/contacts/7" gives 7. The routes that use it admit
// digits only in that place.
qint64 lastId(const RecordedRequest &request)
{
    return request.path.section(QLatin1Char('/'), -1).toLongLong();
}

} // namespace

// The handlers capture this object, so it must outlive the requests the server hands to them. The
// name patterns take a single path segment and the id patterns digits only, which keeps
// "/people/search" apart from "/people/7/shared".
StandInPeople::StandInPeople(StandIn &server) : _server(server)
{
    server.onMatch("GET", QRegularExpression(QStringLiteral("^/api/v1/people/by-name/[^/]+$")))
        .handle([this](const RecordedRequest &r) { return byName(r); });
    server.onMatch("GET", QRegularExpression(QStringLiteral("^/api/v1/bots/[^/]+$")))
        .handle([this](const RecordedRequest &r) { return botByName(r); });
    server.onMatch("GET", QRegularExpression(QStringLiteral("^/api/v1/people/\\d+/shared$")))
        .handle([this](const RecordedRequest &r) { return shared(r); });
    server.on("GET", "/api/v1/people/search").handle([this](const RecordedRequest &r) { return search(r); });
    server.replace("GET", "/api/v1/contacts").handle([this](const RecordedRequest &) {
        return Reply::json(200, QJsonObject{{"contacts", contacts()}});
    });
    server.onMatch("PUT", QRegularExpression(QStringLiteral("^/api/v1/contacts/\\d+$")))
        .handle([this](const RecordedRequest &r) { return putContact(r); });
    server.onMatch("DELETE", QRegularExpression(QStringLiteral("^/api/v1/contacts/\\d+$")))
        .handle([this](const RecordedRequest &r) { return deleteContact(r); });
    server.replace("GET", "/api/v1/blocks").handle([this](const RecordedRequest &) {
        return Reply::json(200, QJsonObject{{"blocks", blocks()}});
    });
    server.onMatch("PUT", QRegularExpression(QStringLiteral("^/api/v1/blocks/\\d+$")))
        .handle([this](const RecordedRequest &r) { return block(r, true); });
    server.onMatch("DELETE", QRegularExpression(QStringLiteral("^/api/v1/blocks/\\d+$")))
        .handle([this](const RecordedRequest &r) { return block(r, false); });
    server.on("POST", "/api/v1/reports").handle([this](const RecordedRequest &r) {
        // Reports are kept as sent, without checking that the person or message exists, and are
        // answered with success.
        _reports.append(r.json().toObject());
        return Reply::json(200, QJsonObject{{"ok", true}});
    });
}

void StandInPeople::addPerson(const QJsonObject &person)
{
    // Adding a known id replaces the whole record but keeps its old place in the order, which
    // decides the order of search results and which record byName() finds first.
    const qint64 id = person.value("id").toInteger();
    if (!_people.contains(id))
        _personOrder.append(id);
    _people.insert(id, person);
}

void StandInPeople::addBot(const QJsonObject &bot)
{
    _bots.insert(bot.value("id").toInteger(), bot);
}

// Needs the person to be added first; an unknown id is ignored. The check also matters because
// indexing the table with a missing id would create an empty person.
void StandInPeople::addContact(qint64 id)
{
    if (!_people.contains(id) || _contacts.contains(id))
        return;
    _people[id].insert("contact", true);
    _contacts.append(id);
}

// Lists contacts in the order they were added. A person without an alias gets an empty string, so
// the field is present in every row.
QJsonArray StandInPeople::contacts() const
{
    QJsonArray list;
    for (qint64 id : _contacts) {
        const QJsonObject person = _people.value(id);
        list.append(QJsonObject{{"person", person}, {"alias", person.value("alias").toString()}});
    }
    return list;
}

QJsonArray StandInPeople::blocks() const
{
    QJsonArray list;
    for (qint64 id : _blocked) {
        // Blocks hold bare ids for people and bots alike, so the kind is worked out here. An id
        // found in both tables is shown as a bot.
        const bool bot = _bots.contains(id);
        const QJsonObject record = bot ? _bots.value(id) : _people.value(id);
        list.append(QJsonObject{{"id", id},
                                {"username", record.value("username").toString()},
                                {"name", record.value("name").toString()},
                                {"is_bot", bot},
                                {"avatar", record.value("avatar").toString()}});
    }
    return list;
}

// The whole username must match, ignoring case: "ANNA" finds "anna" but "ann" does not.
Reply StandInPeople::byName(const RecordedRequest &request) const
{
    const QString name = request.path.section(QLatin1Char('/'), -1);
    for (qint64 id : _personOrder) {
        const QJsonObject person = _people.value(id);
        if (person.value("username").toString().compare(name, Qt::CaseInsensitive) == 0)
            return Reply::json(200, QJsonObject{{"person", person}});
    }
    return notFound(kNoPerson);
}

Reply StandInPeople::botByName(const RecordedRequest &request) const
{
    const QString name = request.path.section(QLatin1Char('/'), -1);
    for (const QJsonObject &bot : _bots)
        if (bot.value("username").toString().compare(name, Qt::CaseInsensitive) == 0)
            return Reply::json(200, QJsonObject{{"bot", bot}});
    return notFound(kNoBot);
}

// Replaces the earlier list of that type for the person. Give the messages newest first, because
// shared() cuts its pages from the front in the given order.
void StandInPeople::setShared(qint64 personId, const QString &type, const QJsonArray &messages)
{
    _shared[personId][type] = messages;
}

Reply StandInPeople::shared(const RecordedRequest &request) const
{
    // The id is the last part but one: "/api/v1/people/7/shared" gives 7.
    const qint64 id = request.path.section(QLatin1Char('/'), -2, -2).toLongLong();
    // The 404 means setShared() was not called for this person. Once it has been, a type without
    // messages answers an empty page instead.
    if (!_shared.contains(id))
        return Reply::json(404, QJsonObject{{"error", "Chưa có cuộc trò chuyện."}, {"code", "chat_not_found"}});
    const QJsonArray all = _shared.value(id).value(request.queryItem(QStringLiteral("type")));
    // A missing or unreadable bound counts as 0, which means start from the front. With ids 120
    // down to 1, the first page holds 120 to 71, before=71 gives 70 to 21, and before=21 gives the
    // last 20.
    const qint64 before = request.queryItem(QStringLiteral("before")).toLongLong();
    QJsonArray page;
    for (const QJsonValue &message : all) {
        if (before > 0 && message.toObject().value("id").toInteger() >= before)
            continue;
        if (page.size() == 50)
            break;
        page.append(message);
    }
    return Reply::json(200, QJsonObject{{"messages", page}});
}

Reply StandInPeople::search(const RecordedRequest &request) const
{
    QString q = request.queryItem(QStringLiteral("q")).trimmed();
    // A leading "@" limits the search to usernames. Otherwise the query may also appear anywhere
    // in the display name, while usernames still match from their start.
    const bool byUsername = q.startsWith(QLatin1Char('@'));
    if (byUsername)
        q = q.mid(1).trimmed();
    QJsonArray found;
    // The length is checked after the "@" is dropped, so "@a" is too short and answers an empty
    // list, not an error.
    if (q.size() >= 2) {
        for (qint64 id : _personOrder) {
            const QJsonObject person = _people.value(id);
            const bool match = person.value("username").toString().startsWith(q, Qt::CaseInsensitive)
                               || (!byUsername && person.value("name").toString().contains(q, Qt::CaseInsensitive));
            if (match)
                found.append(person);
        }
    }
    return Reply::json(200, QJsonObject{{"people", found}});
}

Reply StandInPeople::putContact(const RecordedRequest &request)
{
    const qint64 id = lastId(request);
    if (!_people.contains(id))
        return notFound(kNoPerson);
    QJsonObject &person = _people[id];
    const QJsonValue alias = request.json().toObject().value("alias");
    // A request without a string alias leaves the earlier alias in place, so adding a contact
    // again does not wipe it.
    if (alias.isString())
        person.insert("alias", alias.toString());
    person.insert("contact", true);
    person.insert("stranger", false);
    // Repeating the request updates the record but leaves one entry in the list, at its first
    // position.
    if (!_contacts.contains(id))
        _contacts.append(id);
    return Reply::json(200,
                       QJsonObject{{"contact", QJsonObject{{"person", person}, {"alias", person.value("alias")}}}});
}

// Succeeds for a known person who is not a contact too. The person record stays, so lookup and
// search still find them.
Reply StandInPeople::deleteContact(const RecordedRequest &request)
{
    const qint64 id = lastId(request);
    if (!_people.contains(id))
        return notFound(kNoPerson);
    _people[id].insert("contact", false);
    _people[id].remove("alias");
    _contacts.removeAll(id);
    return Reply::json(200, QJsonObject{{"ok", true}});
}

// Serves both directions, and repeating either changes nothing. The answer carries the full list
// after the change, in the same form as the GET route.
Reply StandInPeople::block(const RecordedRequest &request, bool on)
{
    const qint64 id = lastId(request);
    if (!_people.contains(id) && !_bots.contains(id))
        return notFound(kNoPerson);
    if (on && !_blocked.contains(id))
        _blocked.append(id);
    if (!on)
        _blocked.removeAll(id);
    return Reply::json(200, QJsonObject{{"blocks", blocks()}});
}

// Sends the record as it stands now, so change the person before calling. An unknown id goes out
// with an empty person object.
void StandInPeople::pushPerson(qint64 id)
{
    _server.ws().broadcastJson(QJsonObject{{"type", "person"}, {"person", _people.value(id)}});
}

// Carries the chat id alone and no chat data.
void StandInPeople::pushChatReload(qint64 chatId)
{
    _server.ws().broadcastJson(QJsonObject{{"type", "chat_reload"}, {"bot_id", chatId}});
}

// Sends the whole list rather than the change, built by the same method as the HTTP answers, so
// both show the same rows.
void StandInPeople::pushBlocks()
{
    _server.ws().broadcastJson(QJsonObject{{"type", "blocks"}, {"blocks", blocks()}});
}

} // namespace doz::test
