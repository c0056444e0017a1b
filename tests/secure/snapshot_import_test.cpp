/*
 * Checks how a JSON snapshot is moved into an SQLite store, and what is left behind when that is
 * refused or fails. Tests write a snapshot to the fixture's path, call import() and read the
 * tables back with plain SQL. In all of them import() returns true, even for a dropped snapshot,
 * so the tests look at the imported_json row in meta, the stored rows and the snapshot file to
 * tell the outcomes apart.
 */
#include "log_capture.h"
#include "base/safe_file.h"
#include "snapshot_fixtures.h"
#include "store/snapshot_import.h"
#include "store/store_schema.h"
#include "store/store_segments.h"
#include "store/store_sql.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::store;
using namespace doz::test;

namespace {

const QString origin = QStringLiteral("https://doz.chat");
const QString other = QStringLiteral("https://other.example");

// Each test gets its own directory and database. dir has to stay the first member: db and path are
// initialized from it, and members are destroyed in reverse, so this handle on the database goes
// before the directory is removed.
struct ImportFixture : ::testing::Test {
    QTemporaryDir dir;
    std::shared_ptr<Db> db = openStoreDatabase(dir.filePath("store.db"), origin, 7);
    QString path = dir.filePath("7.json");

    // ASSERT_TRUE returns from this helper only; a failed write marks the test as failed, but the
    // test body runs on.
    void writeSnapshot(const ChatCacheData &data) { ASSERT_TRUE(writeFileSafely(path, data.encodeBounded())); }
    bool import() { return importLegacyJson(*db, path, origin, 7); }

    template<typename... Args>
    qint64 number(const std::string &sql, const Args &...args)
    {
        // Gives the first column of the first row, or -1 without a row, so a missing row can't
        // pass for a stored 0.
        store::Query q(*db, sql, args...);
        return q.next() ? q.i64(0) : -1;
    }
    template<typename... Args>
    QString text(const std::string &sql, const Args &...args)
    {
        store::Query q(*db, sql, args...);
        return q.next() ? q.text(0) : QStringLiteral("<none>");
    }
    bool imported() { return number("SELECT count(*) FROM meta WHERE key = 'imported_json' AND value = '1'") == 1; }
    // Puts in a bare chat row, with no messages or segments, for an import to meet.
    void storeChat(qint64 chat, const QString &summary)
    {
        store::Query(*db, "INSERT INTO chats (chat, home, summary) VALUES (?, 0, ?)", chat, summary).run();
    }
};

// Chat 1: own home, complete history; chat 2: own home, older messages unknown; chat 3: a home
// without a sync mark.
ChatCacheData threeChats()
{
    ChatCacheData data = snapshotData(7, origin);
    data.chats << chatRow(1, 1'700'000'100) << chatRow(2, 1'700'000'050) << chatRow(3, 1'700'000'010, other);
    data.messages.insert(1, messages(1, 1, 3));
    data.hasOlder.insert(1, false);
    // Chat 2 gets no hasOlder entry, which is how a snapshot leaves the question open. Its lowest
    // id, 10, is then where its segment starts.
    data.messages.insert(2, messages(2, 10, 12));
    data.messages.insert(3, messages(3, 5, 6));
    // snapshotData sets no mark for this home. Chat 3 still has messages 5 and 6, so the import
    // test can show that they are left out.
    data.homes.insert(3, other);
    return data;
}

TEST_F(ImportFixture, NothingToImportLeavesTheDatabaseUnmarked)
{
    // With no file at the path, the import must not set imported_json. If it did, the snapshot
    // written below would be deleted unread, as in ASecondSnapshotIsDeletedWithoutImport.
    EXPECT_TRUE(import());
    EXPECT_FALSE(imported());
    writeSnapshot(threeChats()); // a snapshot written later is imported at a later open
    EXPECT_TRUE(import());
    EXPECT_TRUE(imported());
    EXPECT_EQ(number("SELECT count(*) FROM chats"), 3);
}

TEST_F(ImportFixture, ImportsRowsMessagesMarksAndSegments)
{
    writeSnapshot(threeChats());
    // A leftover .tmp file beside the snapshot has to go with it.
    QFile::copy(path, path + ".tmp");
    ASSERT_TRUE(import());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(path + ".tmp"));
    EXPECT_TRUE(imported());

    EXPECT_EQ(number("SELECT pts FROM marks WHERE home = 0"), 41);
    EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'homes'"), QStringLiteral(R"({"3":"https://other.example"})"));
    // Snapshot dates are in seconds and the store keeps milliseconds: 1'700'000'100 becomes
    // 1'700'000'100'000. used_at starts from the same last message date.
    EXPECT_EQ(number("SELECT sort_date FROM chats WHERE chat = 1"), 1'700'000'100'000);
    EXPECT_EQ(number("SELECT used_at FROM chats WHERE chat = 1"), 1'700'000'100'000);

    // Complete history: from the first message on.
    EXPECT_EQ(number("SELECT lo FROM seg WHERE chat = 1 AND hi = ?", kOpen), 0);
    EXPECT_EQ(number("SELECT head_live FROM chats WHERE chat = 1"), 1);
    // Older messages unknown: from the oldest one kept.
    EXPECT_EQ(number("SELECT lo FROM seg WHERE chat = 2 AND hi = ?", kOpen), 10);
    EXPECT_EQ(number("SELECT head_live FROM chats WHERE chat = 2"), 1);
    EXPECT_EQ(number("SELECT count(*) FROM msg WHERE chat IN (1, 2)"), 6);
    // The messages all read "xin chào", so a match on "chao" shows that the index ignores
    // diacritics. Six hits are the three messages each of chats 1 and 2.
    EXPECT_EQ(number("SELECT count(*) FROM msg_fts WHERE msg_fts MATCH 'chao'"), 6);

    // A home without a sync mark: the row only.
    EXPECT_EQ(number("SELECT h.url = ? FROM chats c JOIN homes h ON h.home = c.home WHERE chat = 3", other), 1);
    EXPECT_EQ(number("SELECT count(*) FROM msg WHERE chat = 3"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM seg WHERE chat = 3"), 0);
    EXPECT_EQ(number("SELECT head_live FROM chats WHERE chat = 3"), 0);
}

TEST_F(ImportFixture, AStoredChatKeepsItsRowAndGetsNoSnapshotMessages)
{
    storeChat(1, QStringLiteral(R"({"kept":true})"));
    writeSnapshot(threeChats());
    ASSERT_TRUE(import());
    EXPECT_EQ(text("SELECT summary FROM chats WHERE chat = 1"), QStringLiteral(R"({"kept":true})"));
    EXPECT_EQ(number("SELECT count(*) FROM msg WHERE chat = 1"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM seg WHERE chat = 1"), 0);
    // Chat 1 being stored already holds back only its own messages; chat 2 from the same snapshot
    // comes in whole.
    EXPECT_EQ(number("SELECT count(*) FROM msg WHERE chat = 2"), 3);
}

TEST_F(ImportFixture, ASecondSnapshotIsDeletedWithoutImport)
{
    writeSnapshot(threeChats());
    ASSERT_TRUE(import());
    ChatCacheData more = snapshotData(7, origin);
    // Chat 4 is in neither the store nor the first snapshot, so its absence shows that the second
    // one was not read in.
    more.chats << chatRow(4, 5);
    writeSnapshot(more);
    EXPECT_TRUE(import());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(number("SELECT count(*) FROM chats WHERE chat = 4"), 0);
}

TEST_F(ImportFixture, ABadSnapshotIsDroppedAndTheDatabaseKept)
{
    // This row shows that a refused snapshot doesn't cost the store what it already held.
    storeChat(99, QStringLiteral("{}"));
    test::LogCapture log;
    // One snapshot per ground for refusal: user 8 where 7 is expected, JSON that breaks off, and a
    // file one byte over maxBytes. They share one database, so each also shows that the refusal
    // before it left the store usable. Three refusals give the three log lines counted below.
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"another user", snapshotData(8, origin).encodeBounded()},
        {"not json", "{"},
        {"too large", QByteArray(ChatCacheData::maxBytes + 1, ' ')},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(writeFileSafely(path, c.bytes));
        EXPECT_TRUE(import()) << c.name;
        EXPECT_FALSE(QFile::exists(path)) << c.name;
        EXPECT_EQ(number("SELECT count(*) FROM chats WHERE chat = 99"), 1) << c.name;
        EXPECT_FALSE(imported()) << c.name;
    }
    EXPECT_EQ(log.count("zazazid: store import: "), 3);
}

TEST_F(ImportFixture, AnSqlErrorRollsTheWholeImportBack)
{
    storeChat(99, QStringLiteral("{}"));
    // A TEMP trigger exists only on the connection that made it, so it works because import() uses
    // the same db. ABORT undoes just the failing statement; that nothing else of the import
    // remains has to come from a rollback around all of it.
    db->exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON msg WHEN NEW.chat = 2 BEGIN SELECT RAISE(ABORT, 'no'); END");
    writeSnapshot(threeChats());
    test::LogCapture log;
    EXPECT_TRUE(import());
    EXPECT_EQ(log.count("zazazid: store import: SqliteException"), 1);
    // A failed import deletes the snapshot too, so it is not tried again at the next open.
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(imported());
    EXPECT_EQ(number("SELECT count(*) FROM chats"), 1); // only the chat stored before
    EXPECT_EQ(number("SELECT count(*) FROM msg"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM marks"), 0);
}

} // namespace
