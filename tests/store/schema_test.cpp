/*
 * Checks when a store file is kept, replaced or refused on opening. A file with the expected user,
 * origin and schema version keeps its rows, one of another owner or version is replaced silently,
 * and a damaged one is replaced with a log line. Errors that do not come from the file's content,
 * such as a missing folder, go to the caller. The replacement tests open one path twice and let
 * the first handle go out of scope before the second open. The last test covers the triggers that
 * keep totals per chat.
 */
#include "store_test_support.h"

#include <QFile>
#include <QRandomGenerator>

namespace doz::store::test {
namespace {

QString pragmaText(Db &db, const char *name)
{
    Query q(db, std::string("PRAGMA ") + name);
    return q.next() ? q.text(0) : QString();
}

QString metaValue(Db &db, const char *key)
{
    Query q(db, "SELECT value FROM meta WHERE key = ?", key);
    return q.next() ? q.text(0) : QStringLiteral("<none>");
}

TEST(StoreSchema, NewFileHasSettingsSchemaHomeAndMeta)
{
    QTemporaryDir dir;
    auto db = openStoreDatabase(dir.filePath("7.db"), kOrigin, kUser);
    // In SQLite's terms auto_vacuum 2 is incremental and synchronous 1 is normal. A negative
    // cache_size counts KiB, so -1024 means 1 MiB.
    const std::pair<const char *, const char *> expected[] = {
        {"busy_timeout", "1000"},
        {"auto_vacuum", "2"},
        {"journal_mode", "wal"},
        {"synchronous", "1"},
        {"foreign_keys", "1"},
        {"cache_size", "-1024"},
        {"journal_size_limit", "4194304"},
        {"wal_autocheckpoint", "1000"},
        {"user_version", "1"},
    };
    for (const auto &[name, value] : expected)
        EXPECT_EQ(pragmaText(*db, name), QLatin1String(value)) << name;
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM homes"), 1);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM homes WHERE home = 0 AND url = ''"), 1);
    EXPECT_EQ(metaValue(*db, "user"), "7");
    EXPECT_EQ(metaValue(*db, "origin"), kOrigin);
    EXPECT_EQ(metaValue(*db, "writer"), "0.0.86+37");
    EXPECT_GT(metaValue(*db, "created").toLongLong(), 0);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chats"), 0);
    // homeId() adds a home on first use and finds it again later: the empty home is 0, the named
    // ones get 1 and 2, and asking for the first again gives 1.
    EXPECT_EQ(homeId(*db, QString()), 0);
    EXPECT_EQ(homeId(*db, "https://b.example"), 1);
    EXPECT_EQ(homeId(*db, "https://c.example"), 2);
    EXPECT_EQ(homeId(*db, "https://b.example"), 1);
}

TEST_F(StoreTest, SameOwnerKeepsRowsAndRewritesOnlyTheWriter)
{
    chat(5);
    apply({PutOp{++seq, 5, {}, msg(1)}});
    const QString before = dumpStore(*db);
    // An unchanged creation time shows that the file was kept, and not rebuilt with equal rows.
    const QString created = metaValue(*db, "created");
    Query(*db, "UPDATE meta SET value = 'old' WHERE key = 'writer'").run();
    reopen();
    EXPECT_EQ(dumpStore(*db), before);
    EXPECT_EQ(metaValue(*db, "created"), created);
}

// Every kind of damage is logged, and the file with its companions is replaced by a fresh store.
TEST(StoreSchema, DamagedFilesAreLoggedAndReplaced)
{
    struct Case {
        const char *name;
        std::function<void(const QString &path)> damage;
    };
    // ASSERT_TRUE returns from the lambda only: a failed open is recorded, but the case runs on.
    const auto writeFile = [](const QString &p, const QByteArray &bytes) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const auto randomBytes = [](int n) {
        QByteArray b(n, 0);
        for (char &c : b)
            c = char(QRandomGenerator::global()->bounded(256));
        return b;
    };
    const Case cases[] = {
        {"random bytes", [&](const QString &p) { writeFile(p, randomBytes(9000)); }},
        {"bad header",
         [&](const QString &p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             // Exactly 16 bytes, the length of SQLite's header string. The file is not truncated,
             // so everything after those bytes stays as it was.
             f.write("Not a database!!");
         }},
        {"truncated",
         [&](const QString &p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             // Cuts the file to 4196 bytes. The 300 messages hold at least 60,000 bytes of text,
             // so most of the content is gone while the header stays intact.
             f.resize(4096 + 100);
         }},
        {"stale companions",
         [&](const QString &p) {
             writeFile(p, randomBytes(5000));
             writeFile(p + "-wal", randomBytes(5000));
             writeFile(p + "-journal", randomBytes(5000));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("7.db");
        {
            auto db = openStoreDatabase(path, kOrigin, kUser);
            DeviceStoreWorker w(db);
            StoreBatch b;
            b.ops = {ChatRowOp{1, 5, QString(), std::nullopt, 10}};
            // Numbers start at 2 because the chat row has 1.
            for (int i = 1; i <= 300; ++i)
                b.ops.push_back(PutOp{1 + i, 5, QString(), msg(i, QString(200, QLatin1Char('x')))});
            w.apply(b);
            // Moves the WAL's content into the main file, so that the damage hits the rows and no
            // leftover WAL can supply them again.
            db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        c.damage(path);
        // Begins after the setup, so the log holds lines of the second open only.
        LogCapture log;
        auto db = openStoreDatabase(path, kOrigin, kUser);
        EXPECT_EQ(log.lines(), QStringList{"zazazid: store open: SqliteException"});
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chats"), 0);
        EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 1);
        // The -wal file is not checked, because the fresh store runs in WAL mode and may have one
        // of its own.
        EXPECT_FALSE(QFile::exists(path + "-journal"));
        EXPECT_EQ(pragmaText(*db, "integrity_check"), "ok");
    }
}

// A file of another owner or another schema version is replaced without a log line.
TEST(StoreSchema, ForeignFilesAreReplacedSilently)
{
    struct Case {
        const char *name;
        QString origin;
        qint64 user;
        const char *tweak;
    };
    // Both version cases keep the right owner, so the version alone decides. A blank SQLite file
    // also has version 0; the existing tables are what sets the last case apart.
    const Case cases[] = {
        {"other user", kOrigin, 8, nullptr},
        {"other origin", "https://other.example", kUser, nullptr},
        {"version 2", kOrigin, kUser, "PRAGMA user_version = 2"},
        {"version 0 with tables", kOrigin, kUser, "PRAGMA user_version = 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("7.db");
        {
            auto db = openStoreDatabase(path, c.origin, c.user);
            // Without this row a file kept by mistake would look the same as a fresh one in the
            // count below.
            db->exec("INSERT INTO chats (chat, home) VALUES (5, 0)");
            if (c.tweak)
                db->exec(c.tweak);
        }
        LogCapture log;
        auto db = openStoreDatabase(path, kOrigin, kUser);
        EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chats"), 0);
        EXPECT_EQ(metaValue(*db, "user"), "7");
        EXPECT_EQ(metaValue(*db, "origin"), kOrigin);
    }
}

// The first store stays open during the second open, which shows that the two share nothing. The
// last check makes sure that the name was not used as a file path.
TEST(StoreSchema, MemoryStoreIsFreshEachTime)
{
    auto a = openStoreDatabase(":memory:", kOrigin, kUser);
    a->exec("INSERT INTO chats (chat, home) VALUES (5, 0)");
    auto b = openStoreDatabase(":memory:", kOrigin, kUser);
    EXPECT_EQ(scalar(*b, "SELECT count(*) FROM chats"), 0);
    EXPECT_FALSE(QFile::exists(":memory:"));
}

// A file that cannot be opened is not a damaged file, so nothing is replaced: the exception passes
// through, and the missing folder is not created.
TEST(StoreSchema, OtherSqliteErrorsReachTheCaller)
{
    QTemporaryDir dir;
    LogCapture log;
    try {
        openStoreDatabase(dir.filePath("missing/7.db"), kOrigin, kUser);
        FAIL() << "opened a file in a missing folder";
    } catch (const SqliteException &e) {
        EXPECT_EQ(e.primaryCode(), 14); // cannot open
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("missing")));
}

// Chat 5 gets two messages, one then edited and one deleted, so its count has to end at 1. The
// reaction on chat -9 rewrites a body in place.
TEST_F(StoreTest, TriggersKeepCountAndBytesAcrossInsertUpdateDelete)
{
    chat(5);
    chat(-9, QString(), 3);
    apply({PutOp{++seq, 5, {}, msg(1)}, PutOp{++seq, 5, {}, msg(2)}, PutOp{++seq, -9, {}, msg(1)}});
    // The new text has letters that take two or three bytes in UTF-8, so a total kept in
    // characters would be off.
    apply({PutOp{++seq, 5, {}, msg(1, "đã sửa một đoạn dài hơn", {{"edit_date", 5}})}, DeleteOp{++seq, 5, 2, {}},
           ReactionOp{++seq, -9, 1, {}, QStringLiteral("👍")}});
    EXPECT_EQ(invariantProblems(*db), "");
    EXPECT_EQ(scalar(*db, "SELECT n FROM chats WHERE chat = 5"), 1);
    // Chat -9 has one message, so that row's size is the chat's total: the body in bytes plus 48.
    // The cast to BLOB matters, since length() of a text counts characters.
    EXPECT_EQ(scalar(*db, "SELECT bytes FROM chats WHERE chat = -9"),
              scalar(*db, "SELECT length(CAST(body AS BLOB)) + 48 FROM msg WHERE chat = -9"));
}

} // namespace
} // namespace doz::store::test
