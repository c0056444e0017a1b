/*
 * Applies batches of store operations to the database, one transaction per batch. apply() passes
 * the operations in order to the applyOp() overloads, which resolve the chat's home and then
 * change message rows, their text index and the segments. Along the way _touches and _goneFiles
 * record the sequence number at which a message or file last changed, and _page() uses them to
 * keep an older page from overwriting later changes. These records live in memory, so changes made
 * to them during a batch also queue an undo step for the case that the transaction fails.
 */
#include "store/device_store_worker.h"

#include "models/json_read.h"
#include "base/debug_log.h"
#include "store/store_schema.h"
#include "store/store_segments.h"
#include "store/store_sql.h"
#include "store/store_json.h"
#include "store/store_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaType>

namespace doz::store {

namespace {

// Lists of ids are bound in slices of at most this many parameters per statement.
constexpr qsizetype kSlice = 500;
// How many code points of an edited text its stored replies quote.
constexpr qsizetype kQuoteChars = 200;

// Calls fn once per slice with the matching placeholder text: 1200 values give slices of 500, 500
// and 200, and a slice of three gives "?, ?, ?". An empty list makes no call, so no statement with
// an empty IN list is built.
template<typename T, typename Fn>
void chunked(const QList<T> &values, Fn &&fn)
{
    for (qsizetype i = 0; i < values.size(); i += kSlice) {
        const QList<T> slice = values.mid(i, kSlice);
        QString marks;
        for (qsizetype k = 0; k < slice.size(); ++k)
            marks += k ? QStringLiteral(", ?") : QStringLiteral("?");
        fn(slice, marks.toStdString());
    }
}

QByteArray encode(const QJsonObject &o)
{
    return encodeJson(o);
}

// The first n code points of a text.
QString codePoints(const QString &text, qsizetype n)
{
    // A surrogate pair counts as one and is taken whole, so the cut never falls inside a character
    // such as an emoji. A lone surrogate also counts as one.
    qsizetype i = 0, count = 0;
    while (i < text.size() && count < n) {
        i += (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
        ++count;
    }
    return text.left(i);
}

// The columns a message row is derived from.
struct Row {
    qint64 id = 0;
    // Stays 0 for a message without an edit date, so a copy with a positive edit date ranks as
    // newer in _write().
    qint64 edit = 0;
    std::optional<qint64> reply;
    std::optional<QString> file;
    QByteArray body;
    QString fts;
};

// Derives the columns from the same object that is stored as the body, so that lookups by reply or
// file agree with the JSON.
Row rowOf(const QJsonObject &m)
{
    Row r;
    const auto id = jsonInteger(m.value(QLatin1String("id")));
    if (!id)
        throw StoreDataError("message id is not an integer");
    r.id = *id;
    r.edit = jsonInteger(m.value(QLatin1String("edit_date"))).value_or(0);
    const QJsonValue reply = m.value(QLatin1String("reply"));
    if (reply.isObject())
        r.reply = jsonInteger(reply.toObject().value(QLatin1String("id")));
    // The plain reply_to id is used only when the reply object is missing or carries no integer
    // id.
    if (!r.reply)
        r.reply = jsonInteger(m.value(QLatin1String("reply_to")));
    const QJsonValue file = m.value(QLatin1String("file"));
    if (file.isObject() && file.toObject().value(QLatin1String("id")).isString())
        r.file = file.toObject().value(QLatin1String("id")).toString();
    r.body = encode(m);
    r.fts = ftsTextOf(m);
    return r;
}

} // namespace

// Gives nullopt for a value that is not an integer, leaving each caller to choose between a
// fallback and an error.
std::optional<qint64> jsonInteger(const QJsonValue &v)
{
    if (!json::isInt(v))
        return std::nullopt;
    return v.toInteger();
}

// Throws on damaged JSON instead of returning an empty object, which callers could not tell from
// real data.
QJsonObject decodeObject(const QByteArray &json)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw StoreDataError("stored JSON is not an object");
    return doc.object();
}

DeviceStoreWorker::DeviceStoreWorker(std::shared_ptr<Db> db) : _db(std::move(db)) {}

// Either the whole batch takes effect or none of it: on failure the database and the in-memory
// records go back to their former state and the exception is passed on.
void DeviceStoreWorker::apply(const StoreBatch &batch)
{
    // A batch from another epoch is dropped without an error and without touching the caches or
    // records.
    if (batch.epoch != _epoch)
        return;
    Db &db = *_db;
    _undo.clear();
    _homes.clear();
    _putSegments.clear();
    db.exec("BEGIN IMMEDIATE");
    try {
        for (const StoreOp &op : batch.ops) {
            // These operations can add, remove or move a chat's row, which would leave cached
            // homes outdated. Clearing beforehand is enough, because none of them fills the cache
            // before making its own change.
            if (std::holds_alternative<ChatRowOp>(op) || std::holds_alternative<PageOp>(op)
                || std::holds_alternative<DropChatOp>(op) || std::holds_alternative<RehomeOp>(op))
                _homes.clear();
            // Other operations may change segments, so a remembered segment holds only for an
            // unbroken run of puts.
            if (!std::holds_alternative<PutOp>(op))
                _putSegments.clear();
            std::visit([this](const auto &o) { applyOp(o); }, op);
        }
        // Marks are written in the same transaction as the operations, so a stored mark can't get
        // ahead of the data it belongs to.
        for (const auto &[url, mark] : batch.marks) {
            const qint64 home = homeId(db, url);
            Query(db,
                  "INSERT INTO marks (home, epoch, pts) VALUES (?, ?, ?) ON CONFLICT (home) DO UPDATE SET "
                  "epoch = excluded.epoch, pts = excluded.pts",
                  home, mark.epoch, mark.pts)
                .run();
        }
        db.exec("COMMIT");
    } catch (...) {
        _homes.clear();
        _putSegments.clear();
        db.rollbackQuietly();
        // Reverse order matters when a key changed twice. If a new key was touched at seq 5 and
        // then at 9, the last step puts back 5 and the first then erases the key; the other way
        // round, 5 would remain.
        for (auto it = _undo.rbegin(); it != _undo.rend(); ++it)
            (*it)();
        _undo.clear();
        throw;
    }
    _undo.clear();
    _homes.clear();
    // Without a low-water mark no record is kept for later batches.
    if (!batch.lowWater) {
        _touches.clear();
        _goneFiles.clear();
        return;
    }
    const qint64 low = *batch.lowWater;
    // Only records below the mark go: with a mark of 10, a touch at seq 8 is dropped and one at 10
    // stays.
    std::erase_if(_touches, [low](const auto &e) { return e.second.seq < low; });
    std::erase_if(_goneFiles, [low](const auto &e) { return e.second < low; });
}

// ---- records ----

void DeviceStoreWorker::_touch(qint64 chat, qint64 home, qint64 id, qint64 seq, TouchKind kind)
{
    const TouchKey key{chat, home, id};
    auto it = _touches.find(key);
    // The undo step must capture the old state before the assignment below replaces it. A later
    // touch replaces both the sequence number and the kind of the earlier one.
    if (it == _touches.end())
        _undo.push_back([this, key] { _touches.erase(key); });
    else
        _undo.push_back([this, key, old = it->second] { _touches[key] = old; });
    _touches[key] = Touch{seq, kind};
}

// Remembers the file by its id alone, so that _page() can also mark messages that were not stored
// when the file went away. Undo works as in _touch().
void DeviceStoreWorker::_setGoneFile(const QString &file, qint64 seq)
{
    auto it = _goneFiles.find(file);
    if (it == _goneFiles.end())
        _undo.push_back([this, file] { _goneFiles.erase(file); });
    else
        _undo.push_back([this, file, old = it->second] { _goneFiles[file] = old; });
    _goneFiles[file] = seq;
}

// ---- helpers ----

std::optional<qint64> DeviceStoreWorker::_home(qint64 chat, const QString &url, const char *opName)
{
    const auto cached = _homes.find({chat, url});
    if (cached != _homes.end())
        return cached->second;
    {
        // The join matches only if the chat still belongs to the url, so an operation meant for a
        // former home finds nothing and its caller skips it.
        Query q(*_db, "SELECT c.home FROM chats c JOIN homes h ON h.home = c.home WHERE c.chat = ? AND h.url = ?", chat,
                url);
        if (q.next()) {
            _homes.emplace(std::make_pair(chat, url), q.i64(0));
            return q.i64(0);
        }
    }
    // A miss is logged but not cached, so a repeated miss is looked up and logged again.
    zlog(QStringLiteral("store home"), QString::fromLatin1(opName));
    return std::nullopt;
}

// Only looks up. For an unknown url the operations on a whole home have nothing to do and return.
std::optional<qint64> DeviceStoreWorker::_homeOf(const QString &url)
{
    Query q(*_db, "SELECT home FROM homes WHERE url = ?", url);
    if (q.next())
        return q.i64(0);
    return std::nullopt;
}

// Returns a finished list, so the query is closed before callers start to change each chat's rows.
std::vector<qint64> DeviceStoreWorker::_chatsOf(qint64 home)
{
    std::vector<qint64> chats;
    Query q(*_db, "SELECT chat FROM chats WHERE home = ?", home);
    while (q.next())
        chats.push_back(q.i64(0));
    return chats;
}

// Removes the chat's messages under every home, along with its segments, but keeps the row in
// chats.
void DeviceStoreWorker::_wipeChat(qint64 chat, bool secure)
{
    Db &db = *_db;
    qint64 previous = 0;
    if (secure) {
        previous = pragmaInt(db, "secure_delete");
        db.exec("PRAGMA secure_delete = FAST");
    }
    try {
        // The index rows go first, because they are found through the msg rows that the next
        // statement deletes.
        Query(db, "DELETE FROM msg_fts WHERE rowid IN (SELECT rid FROM msg WHERE chat = ?)", chat).run();
        Query(db, "DELETE FROM msg WHERE chat = ?", chat).run();
        dropSegments(db, chat);
    } catch (...) {
        if (secure)
            db.exec(("PRAGMA secure_delete = " + std::to_string(previous)).c_str());
        throw;
    }
    if (secure)
        db.exec(("PRAGMA secure_delete = " + std::to_string(previous)).c_str());
}

// Inserts the message or replaces an older copy, keeping msg and msg_fts in step. Returns the
// message's id even when the stored copy is kept. With quotes set, a replaced message also
// refreshes the text quoted in its replies.
qint64 DeviceStoreWorker::_write(qint64 chat, qint64 home, const QJsonObject &message, bool quotes)
{
    Db &db = *_db;
    const Row r = rowOf(message);
    // Most writes bring a new message: the insert itself tells whether the row was there.
    Query(db,
          "INSERT INTO msg (chat, home, id, edit, reply, file, bytes, body) VALUES (?, ?, ?, ?, ?, ?, "
          "length(CAST(? AS BLOB)) + 48, ?) ON CONFLICT (chat, home, id) DO NOTHING",
          chat, home, r.id, r.edit, r.reply, r.file, r.body, r.body)
        .run();
    if (db.changes() > 0) {
        // The index row takes the new message's rowid, and it is by this shared number that both
        // are later updated and deleted.
        Query(db, "INSERT INTO msg_fts (rowid, t) VALUES (?, ?)", db.lastInsertRowid(), r.fts).run();
        return r.id;
    }
    qint64 rid = 0;
    {
        Query q(db, "SELECT rid, edit, body FROM msg WHERE chat = ? AND home = ? AND id = ?", chat, home, r.id);
        if (!q.next())
            throw StoreStateError("a message row vanished during its write");
        const qint64 storedEdit = q.i64(1);
        // The stored copy stays if it has the later edit: with 100 stored, an incoming 90 is
        // ignored. At equal edits a different body is still written, as content can change without
        // a new edit date.
        if (r.edit < storedEdit)
            return r.id;
        if (r.edit == storedEdit && r.body == q.bytes(2))
            return r.id;
        rid = q.i64(0);
    }
    Query(db,
          "UPDATE msg SET edit = ?, reply = ?, file = ?, bytes = length(CAST(? AS BLOB)) + 48, body = ? WHERE rid = ?",
          r.edit, r.reply, r.file, r.body, r.body, rid)
        .run();
    // The index row is replaced under the same rowid, so that searches stop matching the old text.
    Query(db, "DELETE FROM msg_fts WHERE rowid = ?", rid).run();
    Query(db, "INSERT INTO msg_fts (rowid, t) VALUES (?, ?)", rid, r.fts).run();
    if (!quotes)
        return r.id;
    const QJsonValue text = message.value(QLatin1String("text"));
    // A message whose text is missing or not a string gives an empty quote.
    const QString snippet = codePoints(text.isString() ? text.toString() : QString(), kQuoteChars);
    // Replies whose quote is marked deleted or hidden are left alone, so an edit can't bring text
    // back into them.
    _setBody("json_set(body, '$.reply.text', ?)", {snippet},
             "chat = ? AND home = ? AND reply = ? AND json_type(body, '$.reply') = 'object' AND "
             "json_extract(body, '$.reply.deleted') IS NULL AND json_extract(body, '$.reply.hidden') IS NULL",
             {chat, home, r.id});
    return r.id;
}

// The expression and condition are fixed texts of this file; every value is bound.
void DeviceStoreWorker::_setBody(const std::string &expression, const std::vector<SqlArg> &expressionArgs,
                                 const std::string &condition, const std::vector<SqlArg> &conditionArgs)
{
    // The expression appears twice because in an UPDATE the right-hand sides see the old body;
    // measuring the body column here would give the size before the change.
    const std::string sql = "UPDATE msg SET body = " + expression + ", bytes = length(CAST(" + expression
                            + " AS BLOB)) + 48 WHERE " + condition;
    std::vector<SqlArg> args = expressionArgs;
    // The expression's values are therefore bound twice, ahead of the condition's. One value x
    // with a chat, home and id gives x, x, chat, home, id.
    args.insert(args.end(), expressionArgs.begin(), expressionArgs.end());
    args.insert(args.end(), conditionArgs.begin(), conditionArgs.end());
    Query q(*_db, sql);
    q.bindAll(args);
    q.run();
}

// Changes one stored message in place and records the outcome. The extra text narrows the
// condition further, so a row that fails it counts as not found.
void DeviceStoreWorker::_patch(qint64 seq, const char *opName, qint64 chat, const QString &url, qint64 id,
                               const std::string &expression, const std::vector<SqlArg> &expressionArgs,
                               const std::string &extra)
{
    const auto home = _home(chat, url, opName);
    if (!home)
        return;
    _setBody(expression, expressionArgs, "chat = ? AND home = ? AND id = ?" + extra, {chat, *home, id});
    // If no row matched, the change has nowhere to go and the touch is blind. A page asked for
    // earlier then skips its outdated copy, and _page() leaves an id without a row uncovered.
    _touch(chat, *home, id, seq, _db->changes() > 0 ? TouchKind::row : TouchKind::blind);
}

// ---- operations ----

void DeviceStoreWorker::applyOp(const PutOp &op)
{
    const auto home = _home(op.chat, op.home, "PutOp");
    if (!home)
        return;
    // Passes quotes as true, so an edit also reaches the replies; _page() passes false.
    const qint64 id = _write(op.chat, *home, op.message, true);
    _touch(op.chat, *home, id, op.seq, TouchKind::row);
    // Puts in a row mostly land in the segment the last one found.
    const std::pair<qint64, qint64> chatHome{op.chat, *home};
    const auto known = _putSegments.find(chatHome);
    if (known != _putSegments.end() && known->second.first <= id && id <= known->second.second)
        return;
    if (const auto segment = segmentOf(*_db, op.chat, *home, id)) {
        _putSegments[chatHome] = *segment;
        return;
    }
    _putSegments.erase(chatHome);
    // An id outside every segment is covered on its own, since nothing is known about its
    // neighbours. The next put looks its segment up again.
    cover(*_db, op.chat, *home, id, id);
}

void DeviceStoreWorker::applyOp(const DeleteOp &op)
{
    Db &db = *_db;
    const auto home = _home(op.chat, op.home, "DeleteOp");
    if (!home)
        return;
    std::optional<qint64> rid;
    {
        Query q(db, "SELECT rid FROM msg WHERE chat = ? AND home = ? AND id = ?", op.chat, *home, op.id);
        if (q.next())
            rid = q.i64(0);
    }
    if (rid) {
        Query(db, "DELETE FROM msg_fts WHERE rowid = ?", *rid).run();
        Query(db, "DELETE FROM msg WHERE rid = ?", *rid).run();
    }
    const QByteArray deleted = encode(QJsonObject{{QStringLiteral("id"), op.id}, {QStringLiteral("deleted"), true}});
    // Runs even if the message itself was not stored, since replies to it may be. Their quote
    // shrinks to the id and a deleted flag, so the deleted text does not live on in them.
    _setBody("json_set(body, '$.reply', json(?))", {deleted}, "chat = ? AND home = ? AND reply = ?",
             {op.chat, *home, op.id});
    // Recorded in either case, so that a page asked for before the deletion can't bring the
    // message back.
    _touch(op.chat, *home, op.id, op.seq, TouchKind::gone);
}

void DeviceStoreWorker::applyOp(const ReactionOp &op)
{
    // A removed reaction is bound as null, which json_set stores as a JSON null, so the key stays
    // in the body.
    const SqlArg reaction = op.reaction ? SqlArg(*op.reaction) : SqlArg(Null{});
    _patch(op.seq, "ReactionOp", op.chat, op.home, op.id, "json_set(body, '$.reaction', ?)", {reaction});
}

// A message without a voice object is not changed, and _patch() then records the touch as blind.
void DeviceStoreWorker::applyOp(const VoiceListenedOp &op)
{
    _patch(op.seq, "VoiceListenedOp", op.chat, op.home, op.id, "json_set(body, '$.file.voice.listened', json('true'))",
           {}, " AND json_type(body, '$.file.voice') = 'object'");
}

void DeviceStoreWorker::applyOp(const FilesGoneOp &op)
{
    Db &db = *_db;
    chunked(op.files, [&](const QList<QString> &slice, const std::string &marks) {
        std::vector<SqlArg> args(slice.begin(), slice.end());
        std::vector<TouchKey> rows;
        {
            // The affected messages are listed first because the update does not report which rows
            // it changed, and each of them needs a touch.
            Query q(db, "SELECT chat, home, id FROM msg WHERE file IN (" + marks + ")");
            q.bindAll(args);
            while (q.next())
                rows.emplace_back(q.i64(0), q.i64(1), q.i64(2));
        }
        _setBody("json_set(body, '$.file.gone', json('true'))", {}, "file IN (" + marks + ")", args);
        for (const auto &[chat, home, id] : rows)
            _touch(chat, home, id, op.seq, TouchKind::row);
    });
    // Covers messages that are not stored yet: a page asked for earlier may still bring one that
    // shows the file as present.
    for (const QString &file : op.files)
        _setGoneFile(file, op.seq);
}

void DeviceStoreWorker::applyOp(const BlockOp &op)
{
    Db &db = *_db;
    chunked(op.people, [&](const QList<qint64> &slice, const std::string &marks) {
        std::vector<SqlArg> args(slice.begin(), slice.end());
        struct Gone {
            qint64 rid, chat, home, id;
        };
        std::vector<Gone> rows;
        {
            // Only chats with negative ids are searched, so messages from these people in other
            // chats stay.
            Query q(db, "SELECT rid, chat, home, id FROM msg WHERE chat < 0 AND json_extract(body, '$.from.id') IN ("
                            + marks + ")");
            q.bindAll(args);
            while (q.next())
                rows.push_back({q.i64(0), q.i64(1), q.i64(2), q.i64(3)});
        }
        // Deleting starts after the query is closed, so the rows are not changed while they are
        // being read. The touches keep earlier pages from restoring them.
        for (const Gone &g : rows) {
            Query(db, "DELETE FROM msg_fts WHERE rowid = ?", g.rid).run();
            Query(db, "DELETE FROM msg WHERE rid = ?", g.rid).run();
            _touch(g.chat, g.home, g.id, op.seq, TouchKind::gone);
        }
    });
}

void DeviceStoreWorker::applyOp(const WipeChatOp &op)
{
    _wipeChat(op.chat, op.secure);
}

// Also removes the row in chats, so later operations on the chat find no home until a ChatRowOp or
// PageOp adds it again.
void DeviceStoreWorker::applyOp(const DropChatOp &op)
{
    _wipeChat(op.chat);
    Query(*_db, "DELETE FROM chats WHERE chat = ?", op.chat).run();
}

// The stored messages belong to the old home and are removed before the row is pointed at the new
// one. The summary and dates stay.
void DeviceStoreWorker::applyOp(const RehomeOp &op)
{
    _wipeChat(op.chat);
    const qint64 home = homeId(*_db, op.home);
    Query(*_db, "UPDATE chats SET home = ? WHERE chat = ?", home, op.chat).run();
}

// Empties the home's chats and forgets its mark, but keeps the rows in chats and homes.
void DeviceStoreWorker::applyOp(const DropHomeOp &op)
{
    const auto home = _homeOf(op.home);
    if (!home)
        return;
    for (qint64 chat : _chatsOf(*home))
        _wipeChat(chat);
    Query(*_db, "DELETE FROM marks WHERE home = ?", *home).run();
}

void DeviceStoreWorker::applyOp(const ClampHomeOp &op)
{
    const auto home = _homeOf(op.home);
    if (!home)
        return;
    for (qint64 chat : _chatsOf(*home))
        clamp(*_db, chat, *home);
}

// Replaces the whole stored map, so a chat missing from the operation is gone from it afterwards.
void DeviceStoreWorker::applyOp(const HomesOp &op)
{
    QJsonObject homes;
    for (const auto &[chat, url] : op.homes)
        homes.insert(QString::number(chat), url);
    Query(*_db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('homes', ?)", encode(homes)).run();
}

void DeviceStoreWorker::applyOp(const KeepOp &op)
{
    // The prefix keeps these keys apart from other meta entries such as 'homes', and boot()
    // selects by it.
    const QString key = kKeptPrefix + op.key;
    if (op.value)
        Query(*_db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", key, encode(*op.value)).run();
    else
        Query(*_db, "DELETE FROM meta WHERE key = ?", key).run();
}

void DeviceStoreWorker::applyOp(const UsedAtOp &op)
{
    Query(*_db, "UPDATE chats SET used_at = ? WHERE chat = ?", op.at, op.chat).run();
}

void DeviceStoreWorker::applyOp(const ChatRowOp &op)
{
    Db &db = *_db;
    std::optional<QByteArray> summary;
    if (op.summary)
        summary = encode(*op.summary);
    // Without a home no row can be created, so this only updates, and an unknown chat stays
    // unknown. A missing summary keeps the stored one, and the null bound for used_at leaves that
    // unchanged.
    if (!op.home) {
        Query(db,
              "UPDATE chats SET summary = coalesce(?, summary), sort_date = ?, used_at = coalesce(?, used_at) "
              "WHERE chat = ?",
              summary, op.sortDate, Null{}, op.chat)
            .run();
        return;
    }
    const qint64 home = homeId(db, *op.home);
    // For a known chat the home and used_at are kept; moving a chat is left to RehomeOp, which
    // also clears the old messages. A new row starts with its sort date as used_at.
    Query(db,
          "INSERT INTO chats (chat, home, summary, sort_date, used_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT (chat) DO "
          "UPDATE SET summary = coalesce(excluded.summary, summary), sort_date = excluded.sort_date",
          op.chat, home, summary, op.sortDate, op.sortDate)
        .run();
}

// Records a touch without changing a message, and needs no row in chats, as the home is resolved
// from the url alone.
void DeviceStoreWorker::applyOp(const TouchOp &op)
{
    const qint64 home = homeId(*_db, op.home);
    _touch(op.chat, home, op.id, op.seq, op.kind);
}

void DeviceStoreWorker::applyOp(const TooLongOp &op)
{
    const auto home = _home(op.chat, op.home, "TooLongOp");
    if (!home)
        return;
    clamp(*_db, op.chat, *home);
    for (qint64 stale : op.stale) {
        // The replies are listed before the cut, as they are stored at that point. They are
        // touched too, so that a page asked for before this operation can't write its older copies
        // of them.
        std::vector<qint64> replies;
        {
            Query q(*_db, "SELECT id FROM msg WHERE chat = ? AND home = ? AND reply = ?", op.chat, *home, stale);
            while (q.next())
                replies.push_back(q.i64(0));
        }
        cut(*_db, op.chat, *home, stale);
        _touch(op.chat, *home, stale, op.seq, TouchKind::blind);
        for (qint64 r : replies)
            _touch(op.chat, *home, r, op.seq, TouchKind::blind);
    }
}

void DeviceStoreWorker::applyOp(const PageOp &op)
{
    _page(op);
}

} // namespace doz::store
