#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace doz::store {

// An error reported by SQLite, with its extended result code.
class SqliteException : public std::runtime_error {
public:
    SqliteException(int extendedCode, const std::string &message);
    int extendedCode() const { return _code; }
    // The primary result code: the extended code's low eight bits.
    int primaryCode() const { return _code & 0xff; }

private:
    int _code;
};

// A state the store cannot work in (for example a file that stays wrong after being recreated).
class StoreStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stored or handed-in data of the wrong shape (a message without an integer id, a page without its
// anchor, a stored body that is not a JSON object).
class StoreDataError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The type name used in diagnostic lines ("zazazid: store open: SqliteException").
QString errorTypeName(const std::exception &e);

// One open SQLite connection. Statements are prepared once per SQL text and kept for the life of
// the connection; every value reaches SQL through a bound parameter.
class Db {
public:
    // Opens (and creates) a plain file path for reading and writing; throws SqliteException.
    explicit Db(const QString &path);
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    sqlite3 *handle() const { return _db; }
    const QString &path() const { return _path; }

    // Runs one or more statements without parameters (fixed SQL only).
    void exec(const char *sql);
    // The cached prepared statement of an SQL text built at run time.
    sqlite3_stmt *prepare(const std::string &sql);
    // The same for a literal SQL text, cached by its address (no copy or hash of the text).
    sqlite3_stmt *prepare(const char *literal);
    bool autocommit() const;
    // "ROLLBACK" unless in autocommit mode; a failure of it is swallowed so the first error wins.
    void rollbackQuietly();
    qint64 lastInsertRowid() const;
    int changes() const;
    // Throws the connection's current error when rc is not a success code.
    void check(int rc) const;
    // Finalises every statement and closes; later use is an error.
    void close();

private:
    sqlite3 *_db = nullptr;
    QString _path;
    std::unordered_map<std::string, sqlite3_stmt *> _stmts;
    std::unordered_map<const char *, sqlite3_stmt *> _literals;
};

// NULL for an absent optional value or for `Null{}`.
struct Null {};

// One bound value of a statement whose parameter list is built at run time.
using SqlArg = std::variant<qint64, QString, QByteArray, Null>;

// One run of a cached statement: binds its arguments in order, steps on next(), and resets the
// statement when it goes out of scope so it can be used again at once.
class Query {
public:
    template<typename... Args>
    Query(Db &db, const std::string &sql, const Args &...args) : _db(db), _st(db.prepare(sql))
    {
        int i = 1;
        (bindOne(i++, args), ...);
    }
    template<typename... Args>
    Query(Db &db, const char *literal, const Args &...args) : _db(db), _st(db.prepare(literal))
    {
        int i = 1;
        (bindOne(i++, args), ...);
    }
    ~Query();
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    // Steps once; true while a row is there.
    bool next();
    // Steps to the end (for statements that return no rows).
    void run();

    int columns() const;
    qint64 i64(int col) const;
    bool isNull(int col) const;
    QString text(int col) const;
    QByteArray bytes(int col) const;
    std::optional<qint64> optI64(int col) const;

    void bind(int i, qint64 v);
    void bind(int i, const QString &v);
    void bind(int i, const QByteArray &v);
    void bindNull(int i);
    // Binds the values in order from parameter 1.
    void bindAll(const std::vector<SqlArg> &args);

private:
    void bindOne(int i, int v) { bind(i, qint64(v)); }
    void bindOne(int i, qint64 v) { bind(i, v); }
    void bindOne(int i, const QString &v) { bind(i, v); }
    void bindOne(int i, const QByteArray &v) { bind(i, v); }
    void bindOne(int i, const char *v) { bind(i, QByteArray(v)); }
    void bindOne(int i, Null) { bindNull(i); }
    template<typename T>
    void bindOne(int i, const std::optional<T> &v)
    {
        if (v)
            bindOne(i, *v);
        else
            bindNull(i);
    }

    Db &_db;
    sqlite3_stmt *_st;
};

// Runs "BEGIN IMMEDIATE", fn, "COMMIT"; when fn or the commit throws, rolls back (unless the
// connection is already back in autocommit mode) and rethrows unchanged.
template<typename Fn>
void transaction(Db &db, Fn &&fn)
{
    db.exec("BEGIN IMMEDIATE");
    try {
        fn();
        db.exec("COMMIT");
    } catch (...) {
        db.rollbackQuietly();
        throw;
    }
}

// The value of one PRAGMA read as an integer ("PRAGMA page_count").
qint64 pragmaInt(Db &db, const char *name);

} // namespace doz::store
