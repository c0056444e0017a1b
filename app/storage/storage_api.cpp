/*
 * Turns the storage endpoint's JSON answers into records and sends the three requests that bring
 * them: the summary, a page of files and a delete. Each client method builds its query or body,
 * awaits the Api call and passes the reply to a fromJson, which fills nested lists through
 * recordsOf. A field refused while parsing throws and ends the whole record, so a caller gets a
 * complete result or an exception. Results go straight to the caller; the client methods cache
 * nothing between calls.
 */
#include "storage/storage_api.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "api/api_parse.h"

#include <QJsonValue>
#include <QPair>

#include <stdexcept>
#include <utility>

namespace doz {

namespace {

// Builds the error without throwing it; the caller throws. For "pct" and "a number" the text is:
// "pct" must be a number.
TypeError wrong(const char *key, const char *kind)
{
    return TypeError(QStringLiteral("\"%1\" must be %2").arg(QLatin1StringView(key), QLatin1StringView(kind)));
}

// The tolerant integer of the kept figures: the value when it is an integer, else 0.
qint64 intOrZero(const QJsonObject &json, const char *key)
{
    // A missing key and a wrong type both end as 0, so an answer without the kept figures still
    // parses; a reader of the field can't tell that 0 from a real one.
    const QJsonValue v = json::at(json, key);
    return json::isInt(v) ? v.toInteger() : 0;
}

// "partial": a list of integers, empty when absent or null.
QList<qint64> partialOf(const QJsonObject &json)
{
    const QJsonValue v = json::at(json, "partial");
    if (v.isUndefined() || v.isNull())
        return {};
    if (!v.isArray())
        throw wrong("partial", "a list of integers");
    QList<qint64> out;
    for (const QJsonValue &e : v.toArray()) {
        // One bad element fails the list instead of being skipped: [1, "x"] throws and does not
        // give [1].
        if (!json::isInt(e))
            throw wrong("partial", "a list of integers");
        out.append(e.toInteger());
    }
    return out;
}

// T needs a static fromJson taking a QJsonObject. Records keep the server's order, and an
// exception from one of them drops the whole list.
template<typename T>
QList<T> recordsOf(const QJsonObject &json, const char *key)
{
    QList<T> out;
    for (const QJsonObject &o : endpoint::objectsOf(endpoint::requiredList(json, key), key))
        out.append(T::fromJson(o));
    return out;
}

} // namespace

// ------------------------------------------------------------------------------------ records

StorageCategory StorageCategory::fromJson(const QJsonObject &json)
{
    StorageCategory c;
    c.key = json::strictText(json, "key");
    c.bytes = json::strictInt(json, "bytes");
    c.count = json::strictInt(json, "count");
    c.keptCount = intOrZero(json, "kept_count");
    c.keptBytes = intOrZero(json, "kept_bytes");
    return c;
}

StorageChat StorageChat::fromJson(const QJsonObject &json)
{
    // The by_me and by_bot figures are stored as sent; nothing here checks that they add up to
    // bytes or count.
    StorageChat c;
    c.chatId = json::strictInt(json, "chat_id");
    c.type = json::strictText(json, "type");
    c.title = json::defaultedText(json, "title");
    c.bytes = json::strictInt(json, "bytes");
    c.count = json::strictInt(json, "count");
    c.byMe = json::strictInt(json, "by_me");
    c.byBot = json::strictInt(json, "by_bot");
    c.chatKind = json::tolerantText(json::at(json, "chat_kind"));
    c.keptCount = intOrZero(json, "kept_count");
    c.keptBytes = intOrZero(json, "kept_bytes");
    return c;
}

StorageSummary StorageSummary::fromJson(const QJsonObject &json)
{
    StorageSummary s;
    // The three figures are taken independently: free is not recomputed from quota and used, so
    // they may disagree if the server's do.
    s.used = json::strictInt(json, "used");
    s.quota = json::strictInt(json, "quota");
    s.free = json::strictInt(json, "free");
    // isDouble holds for whole JSON numbers too, so 40 and 40.5 both pass; an absent or null pct
    // throws.
    const QJsonValue pct = json::at(json, "pct");
    if (!pct.isDouble())
        throw wrong("pct", "a number");
    s.pct = json::number(pct);
    s.categories = recordsOf<StorageCategory>(json, "categories");
    s.chats = recordsOf<StorageChat>(json, "chats");
    s.partial = partialOf(json);
    return s;
}

// Adds up the categories, not the used figure: categories of 300 and 200 bytes give 500 whatever
// used says. No categories give 0.
qint64 StorageSummary::filteredBytes() const
{
    qint64 sum = 0;
    for (const StorageCategory &c : categories)
        sum += c.bytes;
    return sum;
}

// Sums the categories only. The chats carry counts of their own, which are not added here.
qint64 StorageSummary::count() const
{
    qint64 sum = 0;
    for (const StorageCategory &c : categories)
        sum += c.count;
    return sum;
}

// A category that came without kept_bytes was parsed as 0 and adds nothing to this sum.
qint64 StorageSummary::keptBytes() const
{
    qint64 sum = 0;
    for (const StorageCategory &c : categories)
        sum += c.keptBytes;
    return sum;
}

qint64 StorageSummary::keptCount() const
{
    qint64 sum = 0;
    for (const StorageCategory &c : categories)
        sum += c.keptCount;
    return sum;
}

StorageItem StorageItem::fromJson(const QJsonObject &json)
{
    StorageItem item;
    item.fileId = json::strictText(json, "file_id");
    item.chatId = json::strictInt(json, "chat_id");
    item.category = json::strictText(json, "category");
    item.name = json::strictText(json, "name");
    item.size = json::strictInt(json, "size");
    // Seconds, kept to the millisecond; a value no timestamp can hold fails like a wrong type.
    const std::optional<Timestamp> date = json::timeFromNumber(json::at(json, "date"));
    if (!date)
        throw wrong("date", "a time in seconds");
    item.date = *date;
    item.thumb = json::defaultedBool(json, "thumb", false);
    item.duration = json::defaultedInt(json, "duration", 0);
    item.home = json::defaultedText(json, "home");
    item.heldBy = json::_bool(json::at(json, "held_by"));
    item.dropped = json::_bool(json::at(json, "dropped"));
    item.fromStranger = json::_bool(json::at(json, "from_stranger"));
    // Checked, not kept.
    json::strictText(json, "sender");
    // Either key may be absent, but an explicit null fails like any other value that is no
    // integer.
    for (const char *key : {"width", "height"}) {
        const QJsonValue v = json::at(json, key);
        if (!v.isUndefined() && !json::isInt(v))
            throw wrong(key, "an integer");
    }
    return item;
}

StoragePage StoragePage::fromJson(const QJsonObject &json)
{
    StoragePage page;
    page.items = recordsOf<StorageItem>(json, "items");
    // The key has to be there: null leaves page.next unset, while a missing key is undefined
    // rather than null and throws.
    const QJsonValue next = json::at(json, "next");
    if (!next.isNull()) {
        if (!next.isString())
            throw wrong("next", "a text or null");
        page.next = next.toString();
    }
    page.partial = partialOf(json);
    return page;
}

QJsonObject StorageFilter::toJson() const
{
    // An unset category or chat is left out of the object, not sent as null; older_than goes along
    // every time. With only chat 7 and olderThan 30 the result is {"chat": 7, "older_than": 30}.
    QJsonObject json;
    if (category)
        json.insert(QStringLiteral("category"), *category);
    if (chat)
        json.insert(QStringLiteral("chat"), *chat);
    json.insert(QStringLiteral("older_than"), olderThan);
    return json;
}

StorageDeleteResult StorageDeleteResult::fromJson(const QJsonObject &json)
{
    StorageDeleteResult r;
    r.deleted = json::strictInt(json, "deleted");
    r.freed = json::strictInt(json, "freed");
    // Accepts several shapes: a list is kept as it is, a single value such as 5 becomes [5], and
    // absent or null leaves the field at its default.
    const QJsonValue missed = json::at(json, "missed");
    if (missed.isArray())
        r.missed = missed.toArray();
    else if (!missed.isUndefined() && !missed.isNull())
        r.missed = QJsonArray{missed};
    // Read leniently, since a throw here would lose the deleted and freed figures of a delete the
    // server has already answered: a value that is no list is ignored, and ["a", 3, "b"] gives "a"
    // and "b".
    const QJsonValue kept = json::at(json, "kept");
    if (kept.isArray()) {
        for (const QJsonValue &id : kept.toArray()) {
            if (id.isString())
                r.kept.append(id.toString());
        }
    }
    return r;
}

// ------------------------------------------------------------------------------------- client

QCoro::Task<StorageSummary> StorageApi::summary(qint64 olderThan) const
{
    auto task = _api->storageGet({}, {{QStringLiteral("older_than"), QString::number(olderThan)}});
    const QJsonObject reply = co_await task;
    co_return StorageSummary::fromJson(reply);
}

QCoro::Task<StoragePage> StorageApi::files(std::optional<QString> category, std::optional<qint64> chat,
                                           qint64 olderThan, QString sort, std::optional<QString> cursor) const
{
    // Unset filters and an unset cursor are left out of the query instead of going as empty texts.
    Query query;
    if (category)
        query.append({QStringLiteral("category"), *category});
    if (chat)
        query.append({QStringLiteral("chat"), QString::number(*chat)});
    query.append({QStringLiteral("older_than"), QString::number(olderThan)});
    query.append({QStringLiteral("sort"), sort});
    if (cursor)
        query.append({QStringLiteral("cursor"), *cursor});
    // The page size is fixed here; callers can't choose it.
    query.append({QStringLiteral("limit"), QString::number(kPageSize)});
    auto task = _api->storageGet({QStringLiteral("files")}, query);
    const QJsonObject reply = co_await task;
    co_return StoragePage::fromJson(reply);
}

QCoro::Task<StorageDeleteResult> StorageApi::deleteFiles(StorageDeleteRequest request) const
{
    // Equal flags mean both selections or neither, and both cases are refused before anything is
    // sent. As this is a coroutine, the exception reaches the caller at its co_await, not at the
    // call. An empty fileIds list still counts as a selection.
    if (request.filter.has_value() == request.fileIds.has_value())
        throw std::invalid_argument("one selection required");
    QJsonObject body;
    if (request.filter) {
        body.insert(QStringLiteral("filter"), request.filter->toJson());
        // With a filter the key is present every time, as null when the caller expects no
        // particular count.
        body.insert(QStringLiteral("expect_count"),
                    request.expectCount ? QJsonValue(*request.expectCount) : QJsonValue(QJsonValue::Null));
    } else {
        body.insert(QStringLiteral("file_ids"), QJsonArray::fromStringList(*request.fileIds));
    }
    // Declared outside the try so that parsing runs after it: only failures of the request pass
    // through the handler below.
    QJsonObject reply;
    try {
        auto task = _api->storageDelete(body);
        reply = co_await task;
    } catch (const ApiException &e) {
        // A 409 becomes its own exception type, whichever selection was sent, so callers can tell
        // it from other failures; the rest are rethrown unchanged.
        if (e.status == 409)
            throw StorageCountChanged();
        throw;
    }
    co_return StorageDeleteResult::fromJson(reply);
}

} // namespace doz
