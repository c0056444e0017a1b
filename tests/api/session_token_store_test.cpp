#include "keyring/session_token_store.h"

#include "base/debug_log.h"
#include "keyring/local_store.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <stdexcept>

using doz::test::await;

namespace {

// A secure store that can refuse reads, writes or removals.
class FlakyStore : public doz::MemoryStore {
public:
    bool failReads = false;
    bool failWrites = false;
    bool failRemovals = false;

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (failReads)
            throw std::runtime_error("keychain locked");
        auto task = MemoryStore::read(key);
        co_return co_await std::move(task);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        if (value.isEmpty() ? failRemovals : failWrites)
            throw std::runtime_error("keychain refused");
        auto task = MemoryStore::write(key, value);
        co_await std::move(task);
    }
};

QStringList printed;
void capture(const QString &line)
{
    printed << line;
}

class SessionStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The module's memory lives for the process: start from a cleared, readable state.
        FlakyStore clean;
        await(doz::clearSession(clean));
        ASSERT_EQ(await(doz::loadSession(clean)), "");
        printed.clear();
        doz::setDebugPrintSink(&capture);
    }
    void TearDown() override { doz::setDebugPrintSink(nullptr); }
};

} // namespace

TEST_F(SessionStore, EmptyKeychainThenSaveAndLoad)
{
    FlakyStore store;
    EXPECT_EQ(await(doz::loadSession(store)), "");
    EXPECT_EQ(doz::sessionStoreProblem(), "");
    await(doz::saveSession(store, "tok-1"));
    EXPECT_EQ(store.values().value("zazazid.session"), "tok-1");
    EXPECT_EQ(await(doz::loadSession(store)), "tok-1");
    await(doz::clearSession(store));
    EXPECT_EQ(store.values().value("zazazid.session"), ""); // an empty value counts as no token
    EXPECT_EQ(await(doz::loadSession(store)), "");
}

TEST_F(SessionStore, RefusedWriteKeepsTheTokenForThisProcess)
{
    FlakyStore store;
    store.failWrites = true;
    await(doz::saveSession(store, "tok-2"));
    EXPECT_EQ(doz::sessionStoreProblem(), "write");
    doz::flushDebugPrint();
    ASSERT_EQ(printed.size(), 1);
    EXPECT_TRUE(printed.first().startsWith("zazazid: session store: write failed: "));
    EXPECT_FALSE(printed.first().contains("tok-2"));
    EXPECT_EQ(await(doz::loadSession(store)), "tok-2");
    EXPECT_EQ(doz::sessionStoreProblem(), "");
}

TEST_F(SessionStore, UnreadableKeychainAnswersTheMemoryCopyWithOneLine)
{
    FlakyStore store;
    await(doz::saveSession(store, "tok-3"));
    store.failReads = true;
    EXPECT_EQ(await(doz::loadSession(store)), "tok-3");
    EXPECT_EQ(doz::sessionStoreProblem(), "read");
    doz::flushDebugPrint();
    ASSERT_EQ(printed.size(), 1);
    EXPECT_TRUE(printed.first().startsWith("zazazid: session store: read failed: "));
}

TEST_F(SessionStore, RefusedRemovalIsSilentAndKeepsTheProblem)
{
    FlakyStore store;
    store.failWrites = true;
    await(doz::saveSession(store, "tok-4"));
    ASSERT_EQ(doz::sessionStoreProblem(), "write");
    store.failRemovals = true;
    await(doz::clearSession(store));
    EXPECT_EQ(doz::sessionStoreProblem(), "write");
    doz::flushDebugPrint();
    EXPECT_EQ(printed.size(), 1); // only the write failure
    store.failReads = false;
    EXPECT_EQ(await(doz::loadSession(store)), ""); // the memory copy is gone
}
