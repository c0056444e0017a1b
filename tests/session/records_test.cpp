// The signed-in record, the session digest, the keychain notice and the cache root.

#include "session_fixture.h"

#include "base/app_paths.h"
#include "state/session_state.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace doz::test {
namespace {

// Blocks until the read is finished, so it fits only a store that answers. The locked keyring test
// starts the read itself, because it has to move the clock while the read is still open.
std::optional<Account> readRecord(AppState &state)
{
    return await(state.session()._signedInAccount());
}

TEST_F(SessionTest, SignedInRecordCountsOnlyInItsOneShape)
{
    // An id of nullopt means the stored text must read as no account. The id has to be a positive
    // JSON integer, so 0, the string "7" and 7.5 are all refused. An empty name is accepted, but a
    // missing one is not.
    struct Case {
        const char *stored;
        std::optional<qint64> id;
    };
    const Case cases[] = {
        {R"({"id":7,"username":"an","name":"An"})", 7},
        {R"({"id":7,"username":"an","name":""})", 7},
        {R"({"id":0,"username":"an","name":"An"})", std::nullopt},
        {R"({"id":"7","username":"an","name":"An"})", std::nullopt},
        {R"({"id":7.5,"username":"an","name":"An"})", std::nullopt},
        {R"({"id":7,"username":"an"})", std::nullopt},
        {R"([7,"an","An"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        // The text goes straight into the store, past _keepSignedIn, so that shapes it would not
        // write can be tried too.
        store.put(signedInKey(), QString::fromUtf8(c.stored));
        const std::optional<Account> account = readRecord(*state);
        ASSERT_EQ(account.has_value(), c.id.has_value());
        if (account) {
            EXPECT_EQ(account->id, *c.id);
            EXPECT_EQ(account->username, QStringLiteral("an"));
            // The stored record has no limits, so this figure cannot come from it: 50 * 1024 *
            // 1024 = 52'428'800 bytes.
            EXPECT_EQ(account->limits.fileBytes, 52'428'800);
        }
    }
}

TEST_F(SessionTest, SignedInRecordReadSeesTheLatestQueuedWrite)
{
    // Neither write is waited for. The read must still come after both and give 8, not 7 or
    // nothing.
    state->session()._keepSignedIn(account(7));
    state->session()._keepSignedIn(account(8));
    EXPECT_EQ(readRecord(*state)->id, 8);
    state->session()._keepSignedIn(std::nullopt);
    EXPECT_FALSE(readRecord(*state));
}

TEST_F(SessionTest, SignedInRecordReadGivesUpAfter3sOnALockedKeyring)
{
    store.put(signedInKey(), R"({"id":7,"username":"an","name":"An"})");
    store.holdReads = true;
    bool done = false;
    // Starts out filled, so that an empty result at the end proves the read answered with no
    // account and did not merely leave the variable alone.
    std::optional<Account> result = account(1);
    auto run = [](AppState &s, std::optional<Account> &out, bool &finished) -> QCoro::Task<> {
        auto read = s.session()._signedInAccount();
        out = co_await read;
        finished = true;
    };
    auto reading = run(*state, result, done);
    spinOnce();
    // One millisecond short of the bound: 2'999 must not end the read, and the next 1 makes it
    // 3'000.
    clock.advance(2'999);
    spinOnce();
    EXPECT_FALSE(done);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_FALSE(result);
    // The store still holds the read that was given up on, so it is let go before the fixture is
    // destroyed.
    store.release();
}

TEST_F(SessionTest, SessionDigestIsTheTokensSha256InLowercaseHex)
{
    const std::pair<const char *, const char *> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto &[token, digest] : cases) {
        // The token is set by hand, without a sign-in: the digest follows whatever the client
        // holds at the moment of the call.
        api->token = QString::fromUtf8(token);
        EXPECT_EQ(state->session()._sessionDigest(), QString::fromLatin1(digest));
    }
}

TEST_F(SessionTest, KeychainWriteProblemIsToldOnce)
{
    state->session()._keychainProblem = QStringLiteral("write");
    EXPECT_TRUE(state->session().takeKeychainWriteProblem());
    EXPECT_FALSE(state->session().takeKeychainWriteProblem());
    state->session()._keychainProblem = QStringLiteral("read");
    // With the told mark cleared, the refusal below can only come from the problem being "read":
    // this call reports failed writes alone.
    state->session()._keychainProblemTold = false;
    EXPECT_FALSE(state->session().takeKeychainWriteProblem());
}

TEST(CacheRoot, WipeRefusesARootThatIsNotAnAbsoluteFolder)
{
    QTemporaryDir work;
    const QString before = QDir::currentPath();
    // The relative roots must resolve to real folders here, or a wipe that wrongly went ahead
    // would find nothing to delete. The current folder belongs to the whole process, so it is put
    // back below.
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    QDir(work.path()).mkpath(QStringLiteral("relative/cache"));
    QFile keep(work.filePath(QStringLiteral("keep")));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();

    // The last root is absolute and must be refused all the same.
    for (const QString &root :
         {QString(), QStringLiteral("relative/cache"), QStringLiteral("."), QStringLiteral("/")}) {
        SCOPED_TRACE(root.toStdString());
        FileChatCache files(root);
        EXPECT_THROW(await(files.wipe()), ChatCacheWipeFailed);
    }
    // This file lies directly in the current folder, where a wipe of "." would have reached it.
    EXPECT_TRUE(QFile::exists(work.filePath(QStringLiteral("keep"))));
    EXPECT_TRUE(QDir(work.filePath(QStringLiteral("relative/cache"))).exists());
    QDir::setCurrent(before);

    QTemporaryDir absolute;
    const QString root = absolute.filePath(QStringLiteral("cache"));
    QDir().mkpath(root + QStringLiteral("/origin"));
    FileChatCache files(root);
    await(files.wipe());
    // An accepted wipe empties the root but keeps the folder itself: "origin" is gone, "cache"
    // remains.
    EXPECT_TRUE(QDir(root).exists());
    EXPECT_TRUE(QDir(root).isEmpty());
}

TEST(CacheRoot, IsAbsoluteEvenWithARelativeDataHome)
{
    QTemporaryDir home;
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    // The XDG base directory rules have relative paths ignored, so the folder must fall back to
    // one under HOME.
    qputenv("XDG_DATA_HOME", "relative-data");
    const QString dir = chatCacheDir();
    // Put back before anything is checked, since the environment is shared by the whole process.
    // The last check below then asks again under the process's own values.
    qputenv("XDG_DATA_HOME", savedData);
    qputenv("HOME", savedHome);
    EXPECT_TRUE(dir.startsWith(home.path())) << dir.toStdString();
    EXPECT_TRUE(QDir::isAbsolutePath(dir)) << dir.toStdString();
    EXPECT_FALSE(dir.startsWith(QDir::current().absoluteFilePath(QStringLiteral("relative-data"))));
    EXPECT_TRUE(QDir::isAbsolutePath(chatCacheDir()));
}

} // namespace
} // namespace doz::test
