/*
 * Wraps the SQLite C API: Db owns the connection and a cache of prepared statements, and Query
 * binds, steps and reads one statement, which its destructor resets but does not finalize. The
 * same SQL text yields the same cached statement, so two users of it must not overlap, and a Query
 * must be gone before Db::close finalizes its statement. Failing result codes become
 * SqliteException in Db::check.
 */
#include "store/store_sql.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <typeinfo>

namespace doz::store {

SqliteException::SqliteException(int extendedCode, const std::string &message)
    : std::runtime_error(message), _code(extendedCode)
{
}

QString errorTypeName(const std::exception &e)
{
    if (dynamic_cast<const SqliteException *>(&e))
        return QStringLiteral("SqliteException");
    if (dynamic_cast<const StoreStateError *>(&e))
        return QStringLiteral("StateError");
    if (dynamic_cast<const StoreDataError *>(&e))
        return QStringLiteral("FormatException");
    return QString::fromLatin1(typeid(e).name());
}

Db::Db(const QString &path) : _path(path)
{
    const QByteArray p = path.toUtf8();
    if (!path.isEmpty() && !path.startsWith(QLatin1Char(':'))) {
        // Only this user reads the store: the file is made 0600 before SQLite makes it with the
        // umask's mode, and the log and shared-memory files take the file's mode. Files of older
        // versions are narrowed too.
        const int fd = ::open(p.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // A failure is not reported here; sqlite3_open_v2 below meets the same path and reports
        // its own error.
        if (fd >= 0)
            ::close(fd);
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            ::chmod((p + suffix).constData(), 0600);
    }
    const int rc = sqlite3_open_v2(p.constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails. It carries the error, so
        // code and text are copied before it is closed, and it is closed here because the
        // destructor does not run after a throwing constructor.
        const int code = _db ? sqlite3_extended_errcode(_db) : rc;
        const std::string msg = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
        sqlite3_close_v2(_db);
        _db = nullptr;
        throw SqliteException(code, msg);
    }
    sqlite3_extended_result_codes(_db, 1);
}

Db::~Db()
{
    close();
}

void Db::close()
{
    // Statements are finalized before the connection closes. _literals only borrows pointers that
    // _stmts owns, so it is just cleared. A second call, as from the destructor, finds empty maps
    // and a null connection.
    for (auto &[sql, st] : _stmts)
        sqlite3_finalize(st);
    _stmts.clear();
    _literals.clear();
    if (_db)
        sqlite3_close_v2(_db);
    _db = nullptr;
}

void Db::check(int rc) const
{
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE)
        return;
    if (!_db)
        throw SqliteException(SQLITE_MISUSE, "connection closed");
    // Code and text come from the connection, not from rc, so check must run before another call
    // on it replaces them.
    throw SqliteException(sqlite3_extended_errcode(_db), sqlite3_errmsg(_db));
}

void Db::exec(const char *sql)
{
    if (!_db)
        throw SqliteException(SQLITE_MISUSE, "connection closed");
    check(sqlite3_exec(_db, sql, nullptr, nullptr, nullptr));
}

sqlite3_stmt *Db::prepare(const std::string &sql)
{
    if (!_db)
        throw SqliteException(SQLITE_MISUSE, "connection closed");
    auto it = _stmts.find(sql);
    if (it != _stmts.end())
        return it->second;
    sqlite3_stmt *st = nullptr;
    check(sqlite3_prepare_v3(_db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr));
    // Reached only after a successful prepare. Entries stay until close, so values belong in
    // parameters; pasted into the SQL, each would add a statement.
    _stmts.emplace(sql, st);
    return st;
}

sqlite3_stmt *Db::prepare(const char *literal)
{
    auto it = _literals.find(literal);
    if (it != _literals.end() && _db)
        return it->second;
    sqlite3_stmt *st = prepare(std::string(literal));
    _literals.emplace(literal, st);
    return st;
}

bool Db::autocommit() const
{
    return !_db || sqlite3_get_autocommit(_db) != 0;
}

void Db::rollbackQuietly()
{
    // SQLite ends the transaction itself after some errors, and a ROLLBACK would then fail. A
    // closed connection also counts as having none.
    if (autocommit())
        return;
    sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

qint64 Db::lastInsertRowid() const
{
    // A later insert on this connection replaces the value, so read it straight after the insert.
    return sqlite3_last_insert_rowid(_db);
}

int Db::changes() const
{
    // Rows changed by triggers are not counted: deleting one message gives 1 although chats is
    // updated too.
    return sqlite3_changes(_db);
}

Query::~Query()
{
    // Ends the statement's read and readies it for its next use. The returned code is ignored
    // because next has already thrown for a failed step.
    sqlite3_reset(_st);
    sqlite3_clear_bindings(_st);
}

bool Query::next()
{
    const int rc = sqlite3_step(_st);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // The statement's own error is the one to report; reset makes it the connection's.
    sqlite3_reset(_st);
    _db.check(rc);
    return false;
}

void Query::run()
{
    while (next()) {
    }
}

int Query::columns() const
{
    return sqlite3_column_count(_st);
}

qint64 Query::i64(int col) const
{
    return sqlite3_column_int64(_st, col);
}

bool Query::isNull(int col) const
{
    return sqlite3_column_type(_st, col) == SQLITE_NULL;
}

QString Query::text(int col) const
{
    // The text is fetched before its length, since the conversion to UTF-8 can change the byte
    // count. NULL gives a null pointer and length 0, hence an empty string.
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(_st, col));
    return QString::fromUtf8(p, sqlite3_column_bytes(_st, col));
}

QByteArray Query::bytes(int col) const
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(_st, col));
    return QByteArray(p, sqlite3_column_bytes(_st, col));
}

std::optional<qint64> Query::optI64(int col) const
{
    // Needed because sqlite3_column_int64 turns NULL into 0, which would look like a real value.
    if (isNull(col))
        return std::nullopt;
    return i64(col);
}

void Query::bind(int i, qint64 v)
{
    _db.check(sqlite3_bind_int64(_st, i, v));
}

void Query::bind(int i, const QString &v)
{
    bind(i, v.toUtf8());
}

void Query::bind(int i, const QByteArray &v)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, as the QString overload passes a temporary.
    // constData is not null even for an empty array, so an empty string is stored as empty text
    // and not as NULL.
    _db.check(sqlite3_bind_text64(_st, i, v.constData(), sqlite3_uint64(v.size()), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Query::bindNull(int i)
{
    _db.check(sqlite3_bind_null(_st, i));
}

void Query::bindAll(const std::vector<SqlArg> &args)
{
    // SQLite numbers parameters from 1.
    int i = 1;
    for (const SqlArg &a : args) {
        std::visit(
            [&](const auto &v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, Null>)
                    bindNull(i);
                else
                    bind(i, v);
            },
            a);
        ++i;
    }
}

qint64 pragmaInt(Db &db, const char *name)
{
    Query q(db, std::string("PRAGMA ") + name);
    return q.next() ? q.i64(0) : 0;
}

} // namespace doz::store
