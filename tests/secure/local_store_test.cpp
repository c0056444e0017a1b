#include "engine/clock.h"
#include "log_capture.h"
#include "keyring/local_store_io.h"
#include "support/test_helpers.h"

#include <QSet>

using namespace doz;

namespace {

// A keychain in a hash that counts every access, and can fail, hang or be absent on demand.
struct FakeKeychain : KeychainBackend {
    QHash<QString, QString> items;
    int reads = 0, writes = 0, removes = 0, lists = 0;
    bool failWrites = false;
    bool hang = false;
    bool absent = false;
    QSet<QString> failRemoves;
    std::vector<Done> held; // answers held back while hanging

    QStringList writeLog; // "key=value" in the order the writes arrived

    int accesses() const { return reads + writes + removes + lists; }

    bool answerAtOnce(const Done &done)
    {
        if (absent) {
            done({KeychainAnswer::NoService, {}, {}});
            return false;
        }
        if (hang) {
            held.push_back(done);
            return false;
        }
        return true;
    }
    void read(const QString &key, Done done) override
    {
        ++reads;
        if (!answerAtOnce(done))
            return;
        if (items.contains(key))
            done({KeychainAnswer::Ok, items.value(key), {}});
        else
            done({KeychainAnswer::NotFound, {}, {}});
    }
    void write(const QString &key, const QString &value, Done done) override
    {
        ++writes;
        writeLog << key + "=" + value;
        if (!answerAtOnce(done))
            return;
        if (failWrites) {
            done({KeychainAnswer::Failed, {}, {}});
            return;
        }
        items.insert(key, value);
        done({KeychainAnswer::Ok, {}, {}});
    }
    void remove(const QString &key, Done done) override
    {
        ++removes;
        if (!answerAtOnce(done))
            return;
        if (failRemoves.contains(key)) {
            done({KeychainAnswer::Failed, {}, {}});
            return;
        }
        items.remove(key);
        done({KeychainAnswer::Ok, {}, {}});
    }
    void listKeys(Done done) override
    {
        ++lists;
        if (answerAtOnce(done))
            done({KeychainAnswer::Ok, {}, items.keys()});
    }
};

struct StoreFixture : ::testing::Test {
    FakeKeychain *keychain = new FakeKeychain;
    KeychainStore store{std::unique_ptr<KeychainBackend>(keychain)};

    std::optional<QString> read(const QString &key) { return test::await(store.read(key)); }
    void write(const QString &key, const QString &value) { test::await(store.write(key, value)); }
};

const QString legacy = QStringLiteral("zazazid.store_upload.") + QString(64, QLatin1Char('a'));

TEST_F(StoreFixture, AnEqualWriteMakesNoKeychainAccess)
{
    write("token", "t1");
    write("token", "t1");
    EXPECT_EQ(keychain->writes, 1);
    write("token", "t2");
    EXPECT_EQ(keychain->writes, 2);
    EXPECT_EQ(keychain->items.value("token"), "t2");

    // A value read from the keychain also counts as stored there.
    keychain->items.insert("theme", "dark");
    EXPECT_EQ(read("theme"), "dark");
    write("theme", "dark");
    EXPECT_EQ(keychain->writes, 2);
}

TEST_F(StoreFixture, AFailedWriteReadsBackFromTheMirrorAndTheNextWriteRetries)
{
    keychain->failWrites = true;
    write("token", "t1");
    EXPECT_EQ(read("token"), "t1");
    write("token", "t1");
    EXPECT_EQ(keychain->writes, 2);

    keychain->failWrites = false;
    write("token", "t1");
    EXPECT_EQ(keychain->writes, 3);
    EXPECT_EQ(keychain->items.value("token"), "t1");
    EXPECT_FALSE(store.inMemoryOnly());
}

TEST_F(StoreFixture, UnknownKeysReadAsNoneAndTheEmptyTextStaysEmpty)
{
    EXPECT_EQ(read("nothing"), std::nullopt);
    write("cleared", "");
    EXPECT_EQ(read("cleared"), QString());
}

TEST_F(StoreFixture, WritesReachTheKeychainOneAtATimeInCallOrder)
{
    keychain->hang = true;
    std::vector<QCoro::Task<>> writes;
    writes.push_back(store.write("a", "1"));
    writes.push_back(store.write("b", "2"));
    writes.push_back(store.write("a", "3"));
    test::spinOnce();
    ASSERT_EQ(keychain->writes, 1);
    for (int step = 0; step < 3; ++step) {
        ASSERT_TRUE(test::spinUntil([&] { return keychain->held.size() == 1; }, 1000));
        EXPECT_EQ(keychain->writes, step + 1); // the next write waits for this answer
        auto done = std::move(keychain->held.front());
        keychain->held.clear();
        done({KeychainAnswer::Ok, {}, {}});
    }
    for (auto &w : writes)
        test::await(std::move(w));
    EXPECT_EQ(keychain->writeLog, QStringList({"a=1", "b=2", "a=3"}));
    // All three were answered Ok: the last value of "a" is the known one, so it is not written again.
    keychain->hang = false;
    write("a", "3");
    EXPECT_EQ(keychain->writes, 3);
}

TEST_F(StoreFixture, AHangingKeychainIsCutAtThreeSecondsAndTheRunGoesOnInMemory)
{
    ManualClock clock;
    ScopedClock scope(clock);
    test::LogCapture log;
    write("seen", "x"); // still answers
    keychain->hang = true;

    bool done = false;
    std::optional<QString> value;
    auto runner = [](KeychainStore &s, bool &d, std::optional<QString> &v) -> QCoro::Task<> {
        v = co_await s.read(QStringLiteral("seen"));
        d = true;
    }(store, done, value);
    test::spinOnce();
    clock.advance(KeychainStore::keychainWaitMs - 1);
    test::spinOnce();
    EXPECT_FALSE(done);
    clock.advance(1);
    ASSERT_TRUE(test::spinUntil([&] { return done; }, 1000));
    EXPECT_EQ(value, "x");
    EXPECT_TRUE(store.inMemoryOnly());

    // Later calls answer at once without asking the keychain.
    const int before = keychain->accesses();
    write("later", "y");
    EXPECT_EQ(read("later"), "y");
    EXPECT_EQ(keychain->accesses(), before);
    EXPECT_EQ(log.count("zazazid: secure store: "), 1);
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(StoreFixture, WithoutASecretServiceValuesLiveInMemoryAndThatIsSaidOnce)
{
    test::LogCapture log;
    keychain->absent = true;
    write("token", "t1");
    write("user", "7");
    EXPECT_EQ(read("token"), "t1");
    EXPECT_EQ(read("user"), "7");
    test::await(store.removeLegacyUploads());
    EXPECT_TRUE(store.inMemoryOnly());
    EXPECT_EQ(keychain->accesses(), 1);
    EXPECT_EQ(log.count("zazazid: secure store: "), 1);
}

TEST(LegacyUploadKey, OnlyTheOldFormatMatches)
{
    const QString hex64 = QStringLiteral("0123456789abcdef").repeated(4);
    const struct {
        QString key;
        bool legacy;
    } cases[] = {
        {"zazazid.store_upload." + hex64, true},         {"zazazid.store_upload." + hex64.left(63), false},
        {"zazazid.store_upload." + hex64 + "0", false},  {"zazazid.store_upload." + hex64.left(63) + "A", false},
        {"zazazid.store_upload." + hex64 + "\n", false}, {"zazazid.store_upload.v2." + hex64, false},
        {"x.zazazid.store_upload." + hex64, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LocalStore::isLegacyUploadKey(c.key), c.legacy) << c.key.toStdString();
}

TEST_F(StoreFixture, LegacyCleanUpRemovesOldUploadItemsEvenWhenOneDeleteFails)
{
    const QString other = QStringLiteral("zazazid.store_upload.") + QString(64, QLatin1Char('b'));
    const QString current = QStringLiteral("zazazid.store_upload.v2.") + QString(64, QLatin1Char('a'));
    keychain->items = {{legacy, "old"}, {other, "old"}, {current, "new"}, {"token", "t"}};
    keychain->failRemoves = {legacy};
    write(legacy, "old"); // also in the mirror

    test::await(store.removeLegacyUploads());
    EXPECT_EQ(keychain->removes, 2);
    EXPECT_EQ(keychain->items.size(), 3); // the failed one stays, the other is gone
    EXPECT_TRUE(keychain->items.contains(current));
    EXPECT_TRUE(keychain->items.contains("token"));
    EXPECT_FALSE(keychain->items.contains(other));

    // The mirror forgot the legacy value, so a keychain without the item reads as none.
    keychain->items.remove(legacy);
    EXPECT_EQ(read(legacy), std::nullopt);
}

TEST(MemoryStoreTest, KeepsValuesAndDropsOnlyLegacyUploads)
{
    MemoryStore store;
    test::await(store.write(legacy, "x"));
    test::await(store.write("zazazid.store_upload.v2.k", "y"));
    test::await(store.removeLegacyUploads());
    EXPECT_EQ(test::await(store.read(legacy)), std::nullopt);
    EXPECT_EQ(test::await(store.read("zazazid.store_upload.v2.k")), "y");
}

} // namespace
