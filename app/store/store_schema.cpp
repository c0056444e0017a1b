/*
 * Opens one owner's SQLite file and replaces it when it cannot be used. prepareStore applies the
 * settings, then fills an empty file or checks the version and owner of an existing one; a refusal
 * or damage leads to one delete and one second try. Triggers keep the count and byte total in
 * chats in step with msg, so a chat's row must exist before its messages are inserted, or they go
 * uncounted. No trigger maintains msg_fts.
 */
#include "store/store_schema.h"

#include "engine/clock.h"
#include "base/app_version.h"
#include "base/debug_log.h"

#include <QFile>

#include <sqlite3.h>

namespace doz::store {

namespace {

// The FTS table keeps its own copy of the folded text: on this SQLite a contentless table cannot
// delete rows by id, and every writer here deletes full-text rows by id alone.
const char *const kSchema = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE homes (home INTEGER PRIMARY KEY, url TEXT NOT NULL UNIQUE);
CREATE TABLE marks (
  home INTEGER PRIMARY KEY REFERENCES homes ON DELETE CASCADE,
  epoch TEXT NOT NULL,
  pts INTEGER NOT NULL
);
CREATE TABLE chats (
  chat INTEGER PRIMARY KEY,
  home INTEGER NOT NULL REFERENCES homes,
  summary TEXT,
  sort_date INTEGER NOT NULL DEFAULT 0,
  used_at INTEGER NOT NULL DEFAULT 0,
  head_live INTEGER NOT NULL DEFAULT 0,
  n INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE msg (
  rid INTEGER PRIMARY KEY,
  chat INTEGER NOT NULL,
  home INTEGER NOT NULL,
  id INTEGER NOT NULL,
  edit INTEGER NOT NULL DEFAULT 0,
  reply INTEGER,
  file TEXT,
  bytes INTEGER NOT NULL,
  body TEXT NOT NULL,
  UNIQUE (chat, home, id)
);
CREATE INDEX msg_reply ON msg (chat, home, reply) WHERE reply IS NOT NULL;
CREATE INDEX msg_file ON msg (file) WHERE file IS NOT NULL;
CREATE TABLE seg (
  chat INTEGER NOT NULL,
  home INTEGER NOT NULL,
  lo INTEGER NOT NULL,
  hi INTEGER NOT NULL,
  PRIMARY KEY (chat, home, lo)
) WITHOUT ROWID;
CREATE VIRTUAL TABLE msg_fts USING fts5(t, tokenize = 'unicode61 remove_diacritics 2');
CREATE TRIGGER msg_ai AFTER INSERT ON msg BEGIN
  UPDATE chats SET n = n + 1, bytes = bytes + NEW.bytes WHERE chat = NEW.chat; END;
CREATE TRIGGER msg_ad AFTER DELETE ON msg BEGIN
  UPDATE chats SET n = n - 1, bytes = bytes - OLD.bytes WHERE chat = OLD.chat; END;
CREATE TRIGGER msg_au AFTER UPDATE OF bytes ON msg BEGIN
  UPDATE chats SET bytes = bytes - OLD.bytes + NEW.bytes WHERE chat = NEW.chat; END;
)sql";

// Order matters: auto_vacuum only takes effect before the first table exists.
const char *const kSettings[] = {
    "PRAGMA busy_timeout = 1000",          "PRAGMA auto_vacuum = INCREMENTAL", "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",         "PRAGMA foreign_keys = ON",         "PRAGMA cache_size = -1024",
    "PRAGMA journal_size_limit = 4194304", "PRAGMA wal_autocheckpoint = 1000",
};

// Notes the app version that last opened the file. The owner check does not read it, so a new app
// version keeps the store.
void writeWriter(Db &db)
{
    Query(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('writer', ?)", QString::fromLatin1(appVersion())).run();
}

// True when the connection is ready for this owner; false when the file is foreign.
bool prepareStore(Db &db, qint64 userId, const QString &origin)
{
    // Run on every open because busy_timeout, synchronous and foreign_keys belong to the
    // connection, not the file, and outside a transaction because journal_mode and foreign_keys
    // cannot be switched inside one.
    for (const char *s : kSettings)
        db.exec(s);
    const qint64 version = pragmaInt(db, "user_version");
    if (version == 0) {
        // SQLite reports version 0 for a new file, but also for one whose version was never set.
        // Only a file without tables of its own is filled; any other falls through to the version
        // check and is refused.
        Query any(db, "SELECT 1 FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' LIMIT 1");
        const bool empty = !any.next();
        if (empty) {
            // user_version belongs to the transaction like the tables do, so an interrupted
            // creation leaves an empty file at version 0, which the next open fills.
            transaction(db, [&] {
                db.exec(kSchema);
                db.exec("INSERT INTO homes (home, url) VALUES (0, '')");
                Query(db, "INSERT INTO meta (key, value) VALUES (?, ?), (?, ?), (?, ?)", "user",
                      QString::number(userId), "origin", origin, "created", QString::number(Clock::current().nowMs()))
                    .run();
                writeWriter(db);
                // Must equal kStoreSchemaVersion: with that constant at 2 and this still 1, the
                // next open would refuse and delete the file just made.
                db.exec("PRAGMA user_version = 1");
            });
            return true;
        }
    }
    if (version != kStoreSchemaVersion)
        return false;
    QString user, storedOrigin;
    bool hasUser = false, hasOrigin = false;
    {
        Query q(db, "SELECT key, value FROM meta WHERE key IN ('user', 'origin')");
        while (q.next()) {
            if (q.text(0) == QLatin1String("user")) {
                user = q.text(1);
                hasUser = true;
            } else {
                storedOrigin = q.text(1);
                hasOrigin = true;
            }
        }
    }
    if (!hasUser || !hasOrigin || user != QString::number(userId) || storedOrigin != origin)
        return false;
    try {
        transaction(db, [&] {
            writeWriter(db);
            db.exec("PRAGMA user_version = 1");
        });
    } catch (const SqliteException &e) {
        zlog(QStringLiteral("store upgrade"), errorTypeName(e));
        // A busy database or a full disk says nothing about the contents, so such errors go up
        // instead of costing the user the store.
        if (!isDamaged(e))
            throw;
        return false;
    } catch (const std::exception &e) {
        zlog(QStringLiteral("store upgrade"), errorTypeName(e));
        return false;
    }
    return true;
}

} // namespace

// Compares the primary code because SQLite may report a finer one: SQLITE_CORRUPT_VTAB, 267, is 11
// + 256 and still means corrupt.
bool isDamaged(const SqliteException &e)
{
    return e.primaryCode() == SQLITE_CORRUPT || e.primaryCode() == SQLITE_NOTADB;
}

void deleteStore(const QString &path)
{
    if (path == QLatin1String(":memory:"))
        return;
    // The companions go too, since SQLite would look at a leftover log or journal when it opens a
    // new file of the same name.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        const QString p = path + QLatin1String(suffix);
        if (QFile::exists(p))
            QFile::remove(p);
    }
}

std::shared_ptr<Db> openStoreDatabase(const QString &path, const QString &origin, qint64 userId)
{
    {
        // Outside the try block: when the file cannot even be opened, the error propagates and
        // nothing is deleted.
        auto db = std::make_shared<Db>(path);
        try {
            if (prepareStore(*db, userId, origin))
                return db;
        } catch (const SqliteException &e) {
            zlog(QStringLiteral("store open"), errorTypeName(e));
            if (!isDamaged(e))
                throw;
        }
        // Closed before the delete, so this connection no longer holds the old files when the new
        // one is made.
        db->close();
    }
    deleteStore(path);
    auto db = std::make_shared<Db>(path);
    // Errors are not caught here, so a second failure ends the attempt instead of looping.
    if (!prepareStore(*db, userId, origin))
        throw StoreStateError("store schema");
    return db;
}

qint64 homeId(Db &db, const QString &url)
{
    {
        Query q(db, "SELECT home FROM homes WHERE url = ?", url);
        if (q.next())
            return q.i64(0);
    }
    Query(db, "INSERT INTO homes (url) VALUES (?)", url).run();
    return db.lastInsertRowid();
}

} // namespace doz::store
