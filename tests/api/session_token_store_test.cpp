// The session token store over the real keychain-backed store, on a keychain backend that fails the
// way the desktop's does: by its answer, or by not answering.
#include "keyring/session_token_store.h"

#include "base/debug_log.h"
#include "engine/clock.h"
#include "keyring/local_store_io.h"
#include "support/fake_keychain.h"
#include "support/test_helpers.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using doz::test::await;

namespace {

QStringList printed;
void capture(const QString &line)
{
    printed << line;
}

const QString kOrigin = QStringLiteral("https://a.example");

class SessionStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        doz::setSessionTrustFile(_dir.filePath("trust.json"));
        // The module's memory lives for the process: start from a cleared, readable state.
        await(doz::clearSession(store, kOrigin));
        ASSERT_EQ(await(doz::loadSession(store, kOrigin)), "");
        printed.clear();
        doz::setDebugPrintSink(&capture);
    }
    void TearDown() override
    {
        doz::setDebugPrintSink(nullptr);
        doz::setSessionTrustFile(QString());
    }

    // A new start of the program: a new store over the same keychain.
    std::unique_ptr<doz::KeychainStore> restart()
    {
        auto *next = new doz::test::FakeKeychain;
        next->items = keychain->items;
        return std::make_unique<doz::KeychainStore>(std::unique_ptr<doz::KeychainBackend>(next));
    }

    QTemporaryDir _dir;
    doz::test::FakeKeychain *keychain = new doz::test::FakeKeychain;
    doz::KeychainStore store{std::unique_ptr<doz::KeychainBackend>(keychain)};
};

} // namespace

TEST_F(SessionStore, EmptyKeychainThenSaveAndLoad)
{
    EXPECT_EQ(await(doz::loadSession(store, kOrigin)), "");
    EXPECT_EQ(doz::sessionStoreProblem(), "");
    await(doz::saveSession(store, kOrigin, "tok-1"));
    EXPECT_EQ(keychain->items.value(doz::sessionKeyFor(kOrigin)), "tok-1");
    EXPECT_EQ(await(doz::loadSession(store, kOrigin)), "tok-1");
    await(doz::clearSession(store, kOrigin));
    EXPECT_FALSE(keychain->items.contains(doz::sessionKeyFor(kOrigin))); // deleted, not blanked
    EXPECT_EQ(await(doz::loadSession(store, kOrigin)), "");
}

TEST_F(SessionStore, TheTokenBelongsToItsOrigin)
{
    await(doz::saveSession(store, kOrigin, "tok-a"));
    EXPECT_EQ(await(doz::loadSession(store, "http://127.0.0.1:8080")), "");
    EXPECT_EQ(await(doz::loadSession(store, kOrigin)), "tok-a");
}

TEST_F(SessionStore, TheOldSharedEntryMovesOnceToTheBuiltInOrigin)
{
    const QString builtIn = QStringLiteral(DOZ_DEFAULT_ORIGIN);
    keychain->items.insert("zazazid.session", "old-tok");
    EXPECT_EQ(await(doz::loadSession(store, "http://127.0.0.1:8080")), ""); // never another origin's
    EXPECT_EQ(await(doz::loadSession(store, builtIn)), "old-tok");
    EXPECT_EQ(keychain->items.value(doz::sessionKeyFor(builtIn)), "old-tok");
    EXPECT_FALSE(keychain->items.contains("zazazid.session"));
    await(doz::clearSession(store, builtIn));
}

TEST_F(SessionStore, RefusedWriteKeepsTheTokenForThisProcessAndTheOlderOneIsNotTakenLater)
{
    keychain->items.insert(doz::sessionKeyFor(kOrigin), "tok-of-a"); // another account's, from before
    keychain->failWrites = true;
    await(doz::saveSession(store, kOrigin, "tok-2"));
    EXPECT_EQ(doz::sessionStoreProblem(), "write");
    doz::flushDebugPrint();
    ASSERT_EQ(printed.size(), 1);
    EXPECT_TRUE(printed.first().startsWith("zazazid: session store: write failed: "));
    EXPECT_FALSE(printed.first().contains("tok-2"));

    // The next start finds the older token and does not take it: the user signs in again.
    auto next = restart();
    EXPECT_NE(await(doz::loadSession(*next, kOrigin)), "tok-of-a");
    EXPECT_EQ(doz::sessionStoreProblem(), "read");
    EXPECT_EQ(QFile::permissions(_dir.filePath("trust.json")),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

TEST_F(SessionStore, AWriteThatLandsLateIsNoFailureAndIsTrustedAtTheNextStart)
{
    doz::ManualClock clock;
    doz::ScopedClock scoped(clock);
    keychain->hang = true;
    bool saved = false;
    auto save = [](doz::LocalStore &s, bool &done) -> QCoro::Task<> {
        co_await doz::saveSession(s, kOrigin, "tok-b");
        done = true;
    }(store, saved);
    doz::test::spinOnce();
    clock.advance(doz::KeychainStore::keychainWaitMs * 3);
    doz::test::spinUntil([] { return false; }, 20);
    // Past every bound the prompt only waits for the user: the save is not over, and no failure.
    EXPECT_FALSE(saved);
    EXPECT_EQ(doz::sessionStoreProblem(), "");
    keychain->unhang(); // the user unlocked the keyring: the write went through
    ASSERT_TRUE(doz::test::spinUntil([&] { return saved; }, 1000));
    EXPECT_EQ(doz::sessionStoreProblem(), "");

    auto next = restart();
    EXPECT_EQ(await(doz::loadSession(*next, kOrigin)), "tok-b");
    EXPECT_EQ(doz::sessionStoreProblem(), "");
    EXPECT_FALSE(QFile::exists(_dir.filePath("trust.json")));
}

TEST_F(SessionStore, UnreadableKeychainAnswersTheMemoryCopyWithOneLine)
{
    await(doz::saveSession(store, kOrigin, "tok-3"));
    keychain->failReads = true;
    EXPECT_EQ(await(doz::loadSession(store, kOrigin)), "tok-3");
    EXPECT_EQ(doz::sessionStoreProblem(), "read");
    doz::flushDebugPrint();
    ASSERT_EQ(printed.size(), 1);
    EXPECT_TRUE(printed.first().startsWith("zazazid: session store: read failed: "));
}

TEST_F(SessionStore, RefusedRemovalIsSilentKeepsTheProblemAndTheEntryIsNotTakenLater)
{
    await(doz::saveSession(store, kOrigin, "tok-4"));
    keychain->failWrites = true;
    await(doz::saveSession(store, kOrigin, "tok-5"));
    ASSERT_EQ(doz::sessionStoreProblem(), "write");
    await(doz::clearSession(store, kOrigin));
    EXPECT_EQ(doz::sessionStoreProblem(), "write");
    doz::flushDebugPrint();
    EXPECT_EQ(printed.size(), 1); // only the write failure
    keychain->failWrites = false;
    EXPECT_EQ(await(doz::loadSession(store, kOrigin)), ""); // the memory copy is gone, tok-4 not taken
}
