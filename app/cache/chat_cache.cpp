/*
 * Turns a chat snapshot into JSON and back. Reading is strict: the helpers throw Rejected at a
 * value of the wrong type, and fromJson turns that, like any std::exception from a record's
 * reader, into an empty result, so a caller gets a whole snapshot or none. Writing has two paths
 * under the same keys: toJson builds an uncut object, while pack encodes chat by chat, counts the
 * bytes of each and joins the pieces only after the surplus chats are gone.
 */
#include "cache/chat_cache.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <stdexcept>

namespace doz {

namespace {

bool isInteger(const QJsonValue &v)
{
    if (!v.isDouble())
        return false;
    // isDouble() holds for every JSON number, so the variant's type is what separates integers
    // from fractions: 7 passes, 7.5 does not.
    const int type = v.toVariant().typeId();
    return type == QMetaType::LongLong || type == QMetaType::Int || type == QMetaType::ULongLong;
}

struct Rejected : std::runtime_error {
    Rejected() : std::runtime_error("snapshot rejected") {}
};

qint64 integerOf(const QJsonValue &v)
{
    // Checked first because toInteger() falls back to 0 for other types; a missing "v" or "pts"
    // must reject the snapshot, not read as 0.
    if (!isInteger(v))
        throw Rejected();
    return v.toInteger();
}

qint64 chatKey(const QString &key)
{
    bool ok = false;
    const qint64 id = key.toLongLong(&ok, 10);
    // Fails for text that is no decimal number, such as "12a", and for one beyond 64 bits; a
    // negative id passes.
    if (!ok)
        throw Rejected();
    return id;
}

QJsonObject objectOf(const QJsonValue &v)
{
    // An absent key yields an undefined value, which is no object either, so a snapshot without
    // "messages", "marks" or "homes" is rejected here.
    if (!v.isObject())
        throw Rejected();
    return v.toObject();
}

// One member of a JSON object, with the id quoted as a key: chat 7 and the text true give
// "7":true. The second argument must already be encoded JSON, as nothing is escaped here.
QByteArray keyEntry(qint64 chat, const QByteArray &json)
{
    return '"' + QByteArray::number(chat) + "\":" + json;
}

QJsonObject marksJson(const QMap<QString, SnapshotMark> &marks)
{
    QJsonObject out;
    for (auto it = marks.cbegin(); it != marks.cend(); ++it)
        out.insert(it.key(), QJsonObject{{QStringLiteral("epoch"), it->epoch}, {QStringLiteral("pts"), it->pts}});
    return out;
}

// One chat's share of the bounded text.
struct EncodedChat {
    QByteArray summary;
    // Empty when the snapshot has no entry for the chat; a chat with an empty list still gets an
    // entry with [].
    std::optional<QByteArray> messages;
    std::optional<QByteArray> home;
    std::optional<QByteArray> hasOlder;
    // The encoded parts above plus the commas they need, so it is exactly what the text shrinks by
    // when this chat is dropped from the end.
    qint64 bytes = 0;
};

} // namespace

namespace snapshot {

QByteArray compact(const QJsonValue &value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // QJsonDocument takes only an object or an array at the top, so a plain value travels in a
    // one-element array and loses the brackets again: "a" becomes ["a"], 5 bytes, of which the
    // middle 3 are kept.
    QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

} // namespace snapshot

std::optional<ChatCacheData> ChatCacheData::fromJson(const QJsonValue &json, const QString &origin, qint64 user)
{
    try {
        const QJsonObject doc = objectOf(json);
        if (integerOf(doc.value(QLatin1String("v"))) != version)
            return std::nullopt;
        if (integerOf(doc.value(QLatin1String("user"))) != user)
            return std::nullopt;
        // Compared as JSON values, so a missing origin or one of another type is unequal too.
        if (doc.value(QLatin1String("origin")) != QJsonValue(origin))
            return std::nullopt;

        ChatCacheData data;
        data.user = user;
        data.origin = origin;

        const QJsonValue chats = doc.value(QLatin1String("chats"));
        if (!chats.isArray())
            return std::nullopt;
        // One unreadable row discards the whole snapshot; rows are not skipped singly.
        for (const QJsonValue &row : chats.toArray())
            data.chats << ChatSummary::fromJson(objectOf(row));

        const QJsonObject messages = objectOf(doc.value(QLatin1String("messages")));
        for (auto it = messages.begin(); it != messages.end(); ++it) {
            const qint64 chat = chatKey(it.key());
            if (!it.value().isArray())
                return std::nullopt;
            QList<ChatMessage> list;
            for (const QJsonValue &m : it.value().toArray())
                list << ChatMessage::fromJson(objectOf(m));
            data.messages.insert(chat, list);
        }

        const QJsonObject marks = objectOf(doc.value(QLatin1String("marks")));
        for (auto it = marks.begin(); it != marks.end(); ++it) {
            const QJsonObject mark = objectOf(it.value());
            const QJsonValue epoch = mark.value(QLatin1String("epoch"));
            if (!epoch.isString())
                return std::nullopt;
            data.marks.insert(it.key(), SnapshotMark{epoch.toString(), integerOf(mark.value(QLatin1String("pts")))});
        }

        const QJsonObject homes = objectOf(doc.value(QLatin1String("homes")));
        for (auto it = homes.begin(); it != homes.end(); ++it) {
            if (!it.value().isString())
                return std::nullopt;
            data.homes.insert(chatKey(it.key()), it.value().toString());
        }

        const QJsonValue hasOlder = doc.value(QLatin1String("hasOlder"));
        // The one section that may be absent, which leaves the map empty. A null counts as present
        // and is rejected by objectOf.
        if (!hasOlder.isUndefined()) {
            const QJsonObject flags = objectOf(hasOlder);
            for (auto it = flags.begin(); it != flags.end(); ++it) {
                if (!it.value().isBool())
                    return std::nullopt;
                data.hasOlder.insert(chatKey(it.key()), it.value().toBool());
            }
        }
        return data;
    } catch (const std::exception &) { // a wrong type here or in a record's reader
        return std::nullopt;
    }
}

// Applies none of the limits and keeps the chats in list order; pack is the bounded counterpart.
// Ids become decimal text because JSON keys are strings, and chatKey reads them back.
QJsonObject ChatCacheData::toJson() const
{
    QJsonArray chatArray;
    for (const ChatSummary &summary : chats)
        chatArray.append(summary.toJson());
    QJsonObject messageMap;
    for (auto it = messages.cbegin(); it != messages.cend(); ++it) {
        QJsonArray list;
        for (const ChatMessage &m : *it)
            list.append(m.toJson());
        messageMap.insert(QString::number(it.key()), list);
    }
    QJsonObject homeMap;
    for (auto it = homes.cbegin(); it != homes.cend(); ++it)
        homeMap.insert(QString::number(it.key()), *it);
    QJsonObject olderMap;
    for (auto it = hasOlder.cbegin(); it != hasOlder.cend(); ++it)
        olderMap.insert(QString::number(it.key()), *it);
    return QJsonObject{
        {QStringLiteral("v"), version},           {QStringLiteral("user"), user},
        {QStringLiteral("origin"), origin},       {QStringLiteral("chats"), chatArray},
        {QStringLiteral("messages"), messageMap}, {QStringLiteral("marks"), marksJson(marks)},
        {QStringLiteral("homes"), homeMap},       {QStringLiteral("hasOlder"), olderMap},
    };
}

ChatCacheData::Packed ChatCacheData::pack() const
{
    // Newest last message first; list order decides between equal times.
    auto lastMs = [](const ChatSummary &s) { return s.lastMessage ? s.lastMessage->date.toMSecsSinceEpoch() : 0; };
    // Sorted and cut as a copy, so the snapshot's own list order stays. A chat without a last
    // message counts as time 0 and goes behind those with later dates.
    QList<ChatSummary> kept = chats;
    std::stable_sort(kept.begin(), kept.end(),
                     [&lastMs](const ChatSummary &a, const ChatSummary &b) { return lastMs(a) > lastMs(b); });
    if (kept.size() > maxChats)
        kept.resize(maxChats);

    // The header keeps its keys in this order: "v", "user", "origin", "marks".
    QByteArray header = "{\"v\":" + QByteArray::number(version) + ",\"user\":" + QByteArray::number(user)
                        + ",\"origin\":" + snapshot::compact(origin)
                        + ",\"marks\":" + snapshot::compact(marksJson(marks));
    // Starts with the bytes present even with no chats. The literal must match, byte for byte, the
    // fixed pieces appended at the end; the 1 taken off is the terminating zero that sizeof
    // includes.
    qint64 counter = header.size()
                     + qsizetype(sizeof(",\"chats\":[],\"messages\":{},\"homes\":{},\"hasOlder\":{}}") - 1);

    std::vector<EncodedChat> encoded;
    encoded.reserve(size_t(kept.size()));
    int withMessages = 0, withHome = 0, withOlder = 0;
    for (const ChatSummary &summary : std::as_const(kept)) {
        // Messages, homes and flags are looked up only for kept chats, so entries for other ids do
        // not reach the text.
        const qint64 chat = summary.chat.id;
        EncodedChat e;
        e.summary = snapshot::compact(summary.toJson());
        // The comma before this summary; the first chat has none.
        e.bytes = e.summary.size() + (encoded.empty() ? 0 : 1);
        const auto list = messages.constFind(chat);
        if (list != messages.cend()) {
            QList<ChatMessage> sorted = *list;
            // Ascending ids put the newest messages last, so the cut below can take the tail: of
            // 75 messages, mid(15) keeps the 60 with the highest ids.
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const ChatMessage &a, const ChatMessage &b) { return a.id < b.id; });
            std::optional<bool> older;
            if (sorted.size() > maxMessagesPerChat) {
                sorted = sorted.mid(sorted.size() - maxMessagesPerChat);
                // The cut itself proves that older messages exist, whatever the stored flag says.
                // Without a cut or a stored flag, no entry is written.
                older = true;
            } else if (hasOlder.contains(chat)) {
                older = hasOlder.value(chat);
            }
            QJsonArray array;
            for (const ChatMessage &m : std::as_const(sorted))
                array.append(m.toJson());
            e.messages = keyEntry(chat, snapshot::compact(array));
            // The counter is raised after the test, so the first chat with messages adds no comma
            // and each later one adds one. Flags and homes count separately, as they sit in
            // objects of their own.
            e.bytes += e.messages->size() + (withMessages++ ? 1 : 0);
            if (older) {
                e.hasOlder = keyEntry(chat, *older ? QByteArray("true") : QByteArray("false"));
                e.bytes += e.hasOlder->size() + (withOlder++ ? 1 : 0);
            }
        }
        const auto home = homes.constFind(chat);
        if (home != homes.cend()) {
            e.home = keyEntry(chat, snapshot::compact(*home));
            e.bytes += e.home->size() + (withHome++ ? 1 : 0);
        }
        counter += e.bytes;
        encoded.push_back(std::move(e));
    }

    // Drop the oldest chats until the text fits. A chat's commas were counted for the entries it
    // joined after others, so taking its bytes off keeps the counter exact.
    while (!encoded.empty() && counter > maxBytes) {
        // A text of exactly maxBytes is left alone, and FileChatCache::read accepts that size as
        // well.
        counter -= encoded.back().bytes;
        encoded.pop_back();
    }

    // Joins one part of each chat that has it. Chats without it are skipped before the comma,
    // which matches the counting above: homes for the first and third of three chats give two
    // entries and one comma.
    auto join = [&encoded](auto pick) {
        QByteArray out;
        bool first = true;
        for (const EncodedChat &e : encoded) {
            const std::optional<QByteArray> part = pick(e);
            if (!part)
                continue;
            if (!first)
                out += ',';
            out += *part;
            first = false;
        }
        return out;
    };
    QByteArray text;
    text.reserve(qsizetype(counter));
    text += header;
    text += ",\"chats\":[";
    // A summary is always there; the optional only gives this pick the type that join expects.
    text += join([](const EncodedChat &e) { return std::optional<QByteArray>(e.summary); });
    text += "],\"messages\":{";
    text += join([](const EncodedChat &e) { return e.messages; });
    text += "},\"homes\":{";
    text += join([](const EncodedChat &e) { return e.home; });
    text += "},\"hasOlder\":{";
    text += join([](const EncodedChat &e) { return e.hasOlder; });
    text += "}}";
    return Packed{text, counter};
}

} // namespace doz
