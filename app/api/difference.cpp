/*
 * Parses one difference page, and the Saved part nested in it, from JSON into plain values. Small
 * list readers do the checking: each takes an absent or null list as empty and throws TypeError at
 * the first wrong item. Nothing here catches, so a single bad item stops the read and the caller
 * gets no half-filled page.
 */
#include "api/difference.h"

#include "models/json_read.h"

#include <QJsonArray>

namespace doz {

namespace {

// A list value: none for absent or null, else it must be an array.
QJsonArray listOf(const QJsonObject &map, const char *key)
{
    const QJsonValue value = json::at(map, key);
    if (value.isUndefined() || value.isNull())
        return {};
    if (!value.isArray())
        throw TypeError(QStringLiteral("%1 is not a list").arg(QLatin1String(key)));
    return value.toArray();
}

// Checks the whole list before the caller converts its first item, so a non-object at the end
// fails before anything is built from the items ahead of it.
QList<QJsonObject> objects(const QJsonObject &map, const char *key)
{
    QList<QJsonObject> out;
    for (const QJsonValue &item : listOf(map, key)) {
        if (!item.isObject())
            throw TypeError(QStringLiteral("%1 holds a non-object").arg(QLatin1String(key)));
        out.append(item.toObject());
    }
    return out;
}

QList<ChatMessage> messagesOf(const QJsonObject &map)
{
    QList<ChatMessage> out;
    for (const QJsonObject &message : objects(map, "messages"))
        out.append(ChatMessage::fromJson(message));
    return out;
}

QList<std::pair<qint64, qint64>> chatPairs(const QJsonObject &map, const char *key)
{
    QList<std::pair<qint64, qint64>> out;
    for (const QJsonObject &pair : objects(map, key))
        out.append({json::strictInt(pair, "chat_id"), json::strictInt(pair, "id")});
    return out;
}

// Reads ids wrapped in objects, as [{"id": 5}] giving 5; _ids() below reads bare numbers, as [5].
// The two shapes are not interchangeable: each throws on the other's items.
QList<qint64> idsOf(const QJsonObject &map, const char *key)
{
    QList<qint64> out;
    for (const QJsonObject &item : objects(map, key))
        out.append(json::strictInt(item, "id"));
    return out;
}

} // namespace

QList<qint64> _ids(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return {};
    if (!value.isArray())
        throw TypeError(QStringLiteral("ids are not a list"));
    QList<qint64> out;
    for (const QJsonValue &item : value.toArray()) {
        // Checked before toInteger(), which would otherwise turn a wrong type into id 0.
        if (!json::isInt(item))
            throw TypeError(QStringLiteral("an id is not an integer"));
        out.append(item.toInteger());
    }
    return out;
}

SavedDiff SavedDiff::fromJson(const QJsonObject &map)
{
    SavedDiff diff;
    diff.messages = messagesOf(map);
    diff.deleted = idsOf(map, "deleted");
    // A flag here, since the part covers a single chat; in Difference the same key holds a list of
    // ids.
    diff.tooLong = json::_bool(json::at(map, "too_long"));
    diff.known = json::_bool(json::at(map, "known"));
    diff.stale = idsOf(map, "stale");
    const QJsonValue last = json::at(map, "last_message");
    // Absent and null both leave lastMessage unset; any other non-object throws.
    if (!last.isUndefined() && !last.isNull()) {
        if (!last.isObject())
            throw TypeError(QStringLiteral("last_message is not an object"));
        diff.lastMessage = ChatMessage::fromJson(last.toObject());
    }
    return diff;
}

Difference Difference::fromJson(const QJsonObject &map)
{
    Difference page;
    page.mark = SyncMark{json::strictText(map, "epoch"), json::strictInt(map, "pts")};
    page.reset = json::_bool(json::at(map, "reset"));
    page.more = json::_bool(json::at(map, "more"));
    page.messages = messagesOf(map);
    page.deleted = chatPairs(map, "deleted");
    for (const QJsonObject &chat : objects(map, "chats"))
        page.chats.append(ChatSummary::fromJson(chat));
    // These four lists hold bare ids, unlike "deleted" and "stale", whose items carry a chat id
    // and a message id.
    page.removed = _ids(json::at(map, "removed"));
    page.tooLong = _ids(json::at(map, "too_long"));
    page.pins = _ids(json::at(map, "pins"));
    page.plans = _ids(json::at(map, "plans"));
    page.stale = chatPairs(map, "stale");
    // Collected into a set, so a repeated id counts once and the order of the list is lost.
    for (qint64 id : _ids(json::at(map, "too_long_known")))
        page.tooLongKnown.insert(id);
    // Without this part saved stays unset, which callers can tell from a Saved part whose lists
    // are empty.
    const QJsonValue saved = json::at(map, "saved");
    if (!saved.isUndefined() && !saved.isNull()) {
        if (!saved.isObject())
            throw TypeError(QStringLiteral("saved is not an object"));
        page.saved = SavedDiff::fromJson(saved.toObject());
    }
    return page;
}

} // namespace doz
