/*
 * Moves a chat snapshot kept as one JSON file into the tables of the store database.
 * importLegacyJson first looks for the done flag in meta, then reads and checks the file, and lets
 * importSnapshot write the rows in the same transaction as the flag. importSnapshot goes from
 * homes and sync marks to chats, and from each newly stored chat to its messages and the segment
 * that covers them. The file is deleted after an attempt whatever its result; the return value
 * speaks only of the database's health.
 */
#include "store/snapshot_import.h"

#include "cache/chat_cache.h"
#include "base/debug_log.h"
#include "store/store_schema.h"
#include "store/store_segments.h"
#include "store/store_sql.h"
#include "store/store_text.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>

namespace doz::store {

namespace {

QByteArray compactJson(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Qt reports each JSON number as a double, so isDouble() alone would let 5.5 through. The variant
// type tells them apart: 5 becomes an integer type and is returned, 5.5 stays a double and gives
// none.
std::optional<qint64> integerAt(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return std::nullopt;
    const int type = v.toVariant().typeId();
    if (type != QMetaType::LongLong && type != QMetaType::Int && type != QMetaType::ULongLong)
        return std::nullopt;
    return v.toInteger();
}

// A file that cannot be removed is logged and the loop goes on to the next. After a successful
// import the flag in meta makes the next call delete again instead of importing twice.
void deleteJson(const QString &path)
{
    for (const QString &file : {path, path + QStringLiteral(".tmp")}) {
        if (QFileInfo::exists(file) && !QFile::remove(file))
            zlog(QStringLiteral("store import delete"), QStringLiteral("FileSystemException"));
    }
}

// One message row, derived as the store derives a written message; an existing row stays as it is
// and gets no second full-text row.
void insertMessage(Db &db, qint64 chat, qint64 home, const QJsonObject &m)
{
    const auto id = integerAt(m, "id");
    // The throw leaves through the caller's transaction, so one message without an integer id
    // undoes the whole snapshot, not just this row.
    if (!id)
        throw StoreDataError("message id is not an integer");
    const qint64 edit = integerAt(m, "edit_date").value_or(0);
    std::optional<qint64> reply;
    // The id inside a quoted "reply" object wins; the plain "reply_to" number is used only when
    // that object or its integer id is absent.
    const QJsonValue quoted = m.value(QLatin1String("reply"));
    if (quoted.isObject())
        reply = integerAt(quoted.toObject(), "id");
    if (!reply)
        reply = integerAt(m, "reply_to");
    std::optional<QString> file;
    const QJsonValue fileValue = m.value(QLatin1String("file"));
    if (fileValue.isObject() && fileValue.toObject().value(QLatin1String("id")).isString())
        file = fileValue.toObject().value(QLatin1String("id")).toString();
    const QByteArray body = compactJson(m);

    // The cast makes length() count bytes instead of characters. A body of 100 bytes is stored
    // with bytes = 148.
    Query(db,
          "INSERT OR IGNORE INTO msg (chat, home, id, edit, reply, file, bytes, body) VALUES (?, ?, ?, ?, ?, ?, "
          "length(CAST(? AS BLOB)) + 48, ?)",
          chat, home, *id, edit, reply, file, body, body)
        .run();
    // After an ignored insert lastInsertRowid() would still name an earlier row, and the text
    // would be indexed under the wrong message.
    if (db.changes() > 0)
        Query(db, "INSERT INTO msg_fts (rowid, t) VALUES (?, ?)", db.lastInsertRowid(), ftsTextOf(m)).run();
}

} // namespace

void importSnapshot(Db &db, const ChatCacheData &data)
{
    QJsonObject homes;
    for (auto it = data.homes.cbegin(); it != data.homes.cend(); ++it)
        homes.insert(QString::number(it.key()), *it);
    Query(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('homes', ?)", compactJson(homes)).run();

    for (auto it = data.marks.cbegin(); it != data.marks.cend(); ++it) {
        // Marks and chats refer to a home by its number, so the URL is turned into one before the
        // row is written.
        const qint64 home = homeId(db, it.key());
        Query(db,
              "INSERT INTO marks (home, epoch, pts) VALUES (?, ?, ?) ON CONFLICT (home) DO UPDATE SET epoch = "
              "excluded.epoch, pts = excluded.pts",
              home, it->epoch, it->pts)
            .run();
    }

    for (const ChatSummary &summary : data.chats) {
        const qint64 chat = summary.chat.id;
        // The snapshot's map of homes takes precedence over the home inside the chat's own
        // summary.
        const QString url = data.homes.contains(chat) ? data.homes.value(chat) : summary.chat.home;
        const qint64 home = homeId(db, url);
        // The sort date also serves as the first used_at, so imported chats start out in eviction
        // order by their sort date.
        const qint64 sortDate = storeSortDate(summary);
        Query(db, "INSERT OR IGNORE INTO chats (chat, home, summary, sort_date, used_at) VALUES (?, ?, ?, ?, ?)", chat,
              home, compactJson(summary.toJson()), sortDate, sortDate)
            .run();
        if (db.changes() == 0)
            continue; // already stored: the store's own rows win, and so do its messages
        QList<ChatMessage> messages = data.messages.value(chat);
        if (messages.isEmpty() || !data.marks.contains(url))
            continue; // without its home's sync mark the history could not be kept current
        // Ascending order is needed below, where front() must be the lowest id. Among equal ids
        // the stable sort keeps the first one first, and that is the copy the insert keeps.
        std::stable_sort(messages.begin(), messages.end(),
                         [](const ChatMessage &a, const ChatMessage &b) { return a.id < b.id; });
        for (const ChatMessage &m : std::as_const(messages))
            insertMessage(db, chat, home, m.toJson());
        // Only an explicit "no older messages" counts as complete; a chat missing from hasOlder is
        // treated as possibly having more.
        const bool complete = data.hasOlder.contains(chat) && !data.hasOlder.value(chat);
        // With messages 40 to 90 the segment starts at 40, or at 0 when the history is complete,
        // and is open at its upper end.
        cover(db, chat, home, complete ? 0 : messages.front().id, kOpen);
        Query(db, "UPDATE chats SET head_live = 1 WHERE chat = ?", chat).run();
    }
}

bool importLegacyJson(Db &db, const QString &snapshotPath, const QString &origin, qint64 userId)
{
    if (!QFileInfo::exists(snapshotPath))
        return true;
    bool imported = false;
    {
        Query q(db, "SELECT 1 FROM meta WHERE key = 'imported_json' AND value = '1'");
        imported = q.next();
    }
    // A snapshot found after a finished import is removed unread, so it cannot be applied a second
    // time.
    if (imported) {
        deleteJson(snapshotPath);
        return true;
    }
    bool databaseFine = true;
    try {
        QFile file(snapshotPath);
        if (file.size() > ChatCacheData::maxBytes)
            throw StoreDataError("legacy json size");
        if (!file.open(QIODevice::ReadOnly))
            throw StoreDataError("legacy json");
        QJsonParseError error{};
        // The read is capped as well, since the file may have grown after its size was checked.
        const QJsonDocument doc = QJsonDocument::fromJson(file.read(ChatCacheData::maxBytes + 1), &error);
        if (error.error != QJsonParseError::NoError)
            throw StoreDataError("legacy json");
        const std::optional<ChatCacheData> data = ChatCacheData::fromJson(doc.object(), origin, userId);
        // object() gives an empty object for a document that is, say, an array, hence the separate
        // test of the document itself.
        if (!data || !doc.isObject())
            throw StoreDataError("legacy json");
        // One transaction: a failure part-way leaves the database exactly as it was.
        transaction(db, [&] {
            importSnapshot(db, *data);
            // Written in the same transaction as the rows, so the flag is never stored without
            // them or they without it.
            Query(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('imported_json', '1')").run();
        });
    } catch (const SqliteException &e) {
        zlog(QStringLiteral("store import"), errorTypeName(e));
        // A full disk or a failed constraint still answers true; only damage makes the caller
        // recreate the database.
        databaseFine = !isDamaged(e);
    } catch (const std::exception &e) {
        zlog(QStringLiteral("store import"), errorTypeName(e));
    }
    // Imported or not, the snapshot is not tried again.
    deleteJson(snapshotPath);
    return databaseFine;
}

} // namespace doz::store
