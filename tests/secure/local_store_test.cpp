#include "engine/clock.h"
#include "log_capture.h"
#include "keyring/local_store_io.h"
#include "support/fake_keychain.h"
#include "support/test_helpers.h"

#include <QSet>

using namespace doz;

namespace {

using test::FakeKeychain;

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
        auto answer = std::move(keychain->held.front());
        keychain->held.clear();
        answer();
    }
    for (auto &w : writes)
        test::await(std::move(w));
    EXPECT_EQ(keychain->writeLog, QStringList({"a=1", "b=2", "a=3"}));
    // All three were answered Ok: the last value of "a" is the known one, so it is not written again.
    keychain->hang = false;
    write("a", "3");
    EXPECT_EQ(keychain->writes, 3);
}

TEST_F(StoreFixture, AHangingCallIsCutAtThreeSecondsAndADismissedPromptIsNotRaisedAgainUntilTheUserActs)
{
    ManualClock clock;
    ScopedClock scope(clock);
    write("seen", "x");    // still answers
    keychain->hang = true; // a locked keyring: its unlock prompt is open

    auto read = store.readChecked(QStringLiteral("seen"));
    auto writing = store.writeChecked(QStringLiteral("token"), QStringLiteral("t1"));
    bool done = false;
    SecureRead value;
    QString writeProblem;
    auto runner = [](QCoro::Task<SecureRead> r, QCoro::Task<QString> w, bool &d, SecureRead &v,
                     QString &p) -> QCoro::Task<> {
        v = co_await std::move(r);
        p = co_await std::move(w);
        d = true;
    }(std::move(read), std::move(writing), done, value, writeProblem);
    test::spinOnce();
    clock.advance(KeychainStore::keychainWaitMs - 1);
    test::spinOnce();
    EXPECT_FALSE(done);
    clock.advance(1);
    test::spinOnce();
    clock.advance(KeychainStore::keychainWaitMs); // the queued write has its own bound
    ASSERT_TRUE(test::spinUntil([&] { return done; }, 1000));
    EXPECT_EQ(value.value, "x"); // from memory
    EXPECT_FALSE(value.problem.isEmpty());
    EXPECT_FALSE(writeProblem.isEmpty());
    EXPECT_EQ(clock.armedCount(), 0);

    // The prompt was dismissed: that is the user's answer, and no call raises it again by itself.
    keychain->dropHeld();
    keychain->hang = false;
    const int asked = keychain->accesses();
    EXPECT_FALSE(test::await(store.writeChecked("token", "t2")).isEmpty());
    EXPECT_EQ(test::await(store.readChecked("token")).value, "t2"); // kept in memory for this run
    EXPECT_EQ(keychain->accesses(), asked);
    EXPECT_FALSE(keychain->items.contains("token"));

    // The user acts again: the next calls reach the keychain and report success.
    store.tryAgain();
    EXPECT_TRUE(test::await(store.writeChecked("token", "t2")).isEmpty());
    EXPECT_EQ(keychain->items.value("token"), "t2");
    keychain->items.insert("other", "o");
    const SecureRead other = test::await(store.readChecked("other"));
    EXPECT_EQ(other.value, "o");
    EXPECT_TRUE(other.problem.isEmpty());
}

// A call left running while the test moves the clock: its answer once it has one.
template<typename T>
struct Running {
    std::shared_ptr<std::optional<T>> answer = std::make_shared<std::optional<T>>();
    QCoro::Task<> runner;

    explicit Running(QCoro::Task<T> task)
        : runner([](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<> {
              *out = co_await std::move(t);
          }(std::move(task), answer))
    {
    }
    bool done() const { return answer->has_value(); }
    const T &result() const { return **answer; }
};

// Moves the manual clock on in small steps, as time would, until every call has its answer.
template<typename... T>
void driveAll(ManualClock &clock, const Running<T> &...calls)
{
    const auto allDone = [&] { return (calls.done() && ...); };
    for (int step = 0; step < 200 && !allDone(); ++step) {
        test::spinUntil(allDone, 5);
        if (!allDone())
            clock.advance(250);
    }
    ASSERT_TRUE(allDone());
}

TEST_F(StoreFixture, ALockedKeyringCostsOnePromptPerChoiceAndGetsTheNewestWritesOnceUnlocked)
{
    ManualClock clock;
    ScopedClock scope(clock);
    keychain->items.insert("theme", "dark");
    keychain->hang = true; // locked: the first call opens the unlock prompt
    Running first(store.writeChecked(QStringLiteral("token"), QStringLiteral("t1")));
    driveAll(clock, first);
    EXPECT_EQ(keychain->accesses(), 1);
    ASSERT_TRUE(store.waitingForUnlock());

    // While that prompt is open no other call reaches the keychain: writes are held with their
    // newest value, reads answer from memory, each within its own bound.
    Running password(store.writeChecked(QStringLiteral("password"), QStringLiteral("p1")));
    Running second(store.writeChecked(QStringLiteral("token"), QStringLiteral("t2")));
    Running third(store.writeChecked(QStringLiteral("token"), QStringLiteral("t3")));
    Running theme(store.readChecked(QStringLiteral("theme")));
    driveAll(clock, password, second, third, theme);
    EXPECT_EQ(password.result(), KeychainStore::kWaitingForUnlock);
    EXPECT_EQ(third.result(), KeychainStore::kWaitingForUnlock);
    EXPECT_EQ(theme.result().value, std::nullopt);
    EXPECT_FALSE(theme.result().problem.isEmpty());
    const SecureRead token = test::await(store.readChecked("token"));
    EXPECT_EQ(token.value, "t3");
    EXPECT_FALSE(token.problem.isEmpty());
    EXPECT_EQ(keychain->accesses(), 1) << keychain->writeLog.join(", ").toStdString();
    EXPECT_EQ(clock.armedCount(), 0);

    // A read made while the prompt is open is answered by the keychain once the user unlocks it
    // within the read's bound. The write that timed out lands late, and the held values follow it:
    // the older token is not left in effect, and the middle one is never written.
    Running late(store.readChecked(QStringLiteral("theme")));
    clock.advance(1000);
    test::spinOnce();
    keychain->unhang();
    driveAll(clock, late);
    EXPECT_EQ(late.result().value, "dark");
    EXPECT_TRUE(late.result().problem.isEmpty());
    ASSERT_TRUE(test::spinUntil(
        [&] { return keychain->items.value("token") == "t3" && keychain->items.value("password") == "p1"; }, 1000));
    EXPECT_FALSE(store.waitingForUnlock());
    EXPECT_FALSE(keychain->writeLog.contains("token=t2"));
    EXPECT_LT(keychain->writeLog.indexOf("token=t1"), keychain->writeLog.indexOf("token=t3"));
    const int writes = keychain->writes;
    EXPECT_TRUE(test::await(store.writeChecked("token", "t3")).isEmpty());
    EXPECT_EQ(keychain->writes, writes) << "the held value is known to be stored";

    // A dismissed prompt is the user's answer: the calls waiting behind it end refused without a
    // prompt of their own, and what was held is not written behind the user's back.
    keychain->hang = true;
    Running fourth(store.writeChecked(QStringLiteral("token"), QStringLiteral("t4")));
    driveAll(clock, fourth);
    const int asked = keychain->accesses();
    Running answer(store.keyringAnswer());
    Running fifth(store.writeChecked(QStringLiteral("token"), QStringLiteral("t5")));
    Running waiting(store.readChecked(QStringLiteral("theme")));
    test::spinOnce();
    keychain->dropHeld();
    driveAll(clock, fifth, waiting, answer);
    EXPECT_FALSE(answer.result());
    EXPECT_EQ(keychain->accesses(), asked);
    EXPECT_FALSE(fifth.result().isEmpty());
    EXPECT_FALSE(waiting.result().problem.isEmpty());
    EXPECT_FALSE(store.waitingForUnlock());
    EXPECT_TRUE(store.refused());
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(test::await(store.writeChecked("token", QStringLiteral("t%1").arg(6 + i))).isEmpty());
    EXPECT_EQ(keychain->accesses(), asked);
    EXPECT_EQ(keychain->items.value("token"), "t3");

    // Asked again only once the user acts: one new prompt, answered with an unlock.
    store.tryAgain();
    Running sixth(store.writeChecked(QStringLiteral("token"), QStringLiteral("t6")));
    test::spinOnce();
    EXPECT_EQ(keychain->accesses(), asked + 1);
    keychain->unhang();
    driveAll(clock, sixth);
    EXPECT_TRUE(sixth.result().isEmpty());
    EXPECT_EQ(keychain->items.value("token"), "t6");
    EXPECT_FALSE(store.waitingForUnlock());
}

TEST_F(StoreFixture, CallsMadeAtOnceOnALockedKeyringRaiseOnePromptAndGoOneByOneOnceItIsOpen)
{
    ManualClock clock;
    ScopedClock scope(clock);
    keychain->items.insert("theme", "dark");
    keychain->items.insert("lang", "vi");
    // A start reads several items at once, before any bound has passed: only the first reaches
    // the locked keyring, and each call is answered from memory within its own bound.
    keychain->hang = true;
    Running theme(store.readChecked(QStringLiteral("theme")));
    Running lang(store.readChecked(QStringLiteral("lang")));
    Running token(store.writeChecked(QStringLiteral("token"), QStringLiteral("t1")));
    driveAll(clock, theme, lang, token);
    EXPECT_EQ(keychain->accesses(), 1);
    EXPECT_FALSE(theme.result().problem.isEmpty());
    EXPECT_EQ(lang.result().value, std::nullopt);
    EXPECT_EQ(token.result(), KeychainStore::kWaitingForUnlock);

    // Unlocked: the open prompt's answer lets the held write through.
    keychain->unhang();
    ASSERT_TRUE(test::spinUntil([&] { return keychain->items.value("token") == "t1"; }, 1000));
    EXPECT_EQ(keychain->accesses(), 2);

    // Open, calls made at once are each answered, none waiting for a bound.
    Running again(store.readChecked(QStringLiteral("theme")));
    Running other(store.readChecked(QStringLiteral("lang")));
    ASSERT_TRUE(test::spinUntil([&] { return again.done() && other.done(); }, 1000));
    EXPECT_EQ(again.result().value, "dark");
    EXPECT_EQ(other.result().value, "vi");
    EXPECT_TRUE(other.result().problem.isEmpty());
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(StoreFixture, FailuresAreReportedByResultAndAMissingItemIsNoFailure)
{
    EXPECT_TRUE(test::await(store.readChecked("nothing")).problem.isEmpty());
    keychain->failReads = true;
    keychain->failWrites = true;
    write("token", "t1");
    const SecureRead read = test::await(store.readChecked("token"));
    EXPECT_EQ(read.value, "t1");
    EXPECT_FALSE(read.problem.isEmpty());
    EXPECT_FALSE(test::await(store.writeChecked("token", "t2")).isEmpty());
}

TEST_F(StoreFixture, TheEmptyTextDeletesTheItemAndAKeyKnownAbsentIsNotTouched)
{
    keychain->items.insert("record", "r");
    write("record", "");
    EXPECT_FALSE(keychain->items.contains("record"));
    EXPECT_EQ(keychain->writes, 0);
    EXPECT_EQ(keychain->removes, 1);

    EXPECT_EQ(read("fresh"), std::nullopt); // the keychain has no item: nothing to blank
    write("fresh", "");
    EXPECT_EQ(keychain->removes, 1);
    EXPECT_EQ(keychain->writes, 0);
}

TEST_F(StoreFixture, WithoutASecretServiceValuesLiveInMemoryAndThatIsSaidOnce)
{
    test::LogCapture log;
    keychain->absent = true;
    write("token", "t1");
    write("user", "7");
    EXPECT_EQ(read("token"), "t1");
    EXPECT_EQ(read("user"), "7");
    EXPECT_EQ(test::await(store.readChecked("token")).problem, "no secret service");
    test::await(store.removeLegacyUploads());
    EXPECT_EQ(log.count("zazazid: secure store: "), 1);

    // A service that appears later is used.
    keychain->absent = false;
    write("token", "t2");
    EXPECT_EQ(keychain->items.value("token"), "t2");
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

namespace keychain_store_end {

// A keyring that never answers, and the store goes: the call that is out and those waiting for
// their turn all end, so nothing is left suspended for ever (the sanitizer counted those as leaks).
TEST(KeychainStoreEnd, TheCallOutAndTheCallsWaitingEndWhenTheStoreGoes)
{
    ManualClock clock; // never moved: no bound runs out
    ScopedClock scope(clock);
    auto *keychain = new FakeKeychain;
    keychain->hang = true;
    auto store = std::make_unique<KeychainStore>(std::unique_ptr<KeychainBackend>(keychain));
    int ended = 0;
    auto reading = [](KeychainStore *on, int &count) -> QCoro::Task<> {
        auto read = on->read(QStringLiteral("token"));
        co_await read;
        ++count;
    };
    auto out = reading(store.get(), ended);
    auto waiting = reading(store.get(), ended);
    test::spinOnce();
    EXPECT_EQ(ended, 0) << "the clock does not move: both wait on the silent keyring";
    store.reset();
    EXPECT_TRUE(test::spinUntil([&] { return ended == 2; }));
}

} // namespace keychain_store_end
