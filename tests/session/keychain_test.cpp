// The session over the real keychain-backed store, on a keychain that is locked (or not yet made)
// when the program starts: a sign-in made meanwhile is never lost to an older token, and nothing is
// written to the keychain before the user signs in.

#include "session_fixture.h"

#include "keyring/local_store_io.h"
#include "state/session_state.h"
#include "support/fake_keychain.h"

namespace doz::test {
namespace {

class KeychainSessionTest : public ::testing::Test {
protected:
    // One start of the program over the keychain: a new store, client and state.
    struct Run {
        Run(KeychainBackend *backend, const QString &origin)
            : store(std::unique_ptr<KeychainBackend>(backend)), api(std::make_unique<Api>(QUrl(origin))),
              state(std::make_unique<AppState>(api.get(), &store, nullptr))
        {
            state->storeBinding()._chatCache = std::make_shared<MemoryChatCache>();
        }
        KeychainStore store;
        std::unique_ptr<Api> api;
        std::unique_ptr<AppState> state;
    };

    KeychainSessionTest() { forgetSessionCopies(); }
    ~KeychainSessionTest() override { forgetSessionCopies(); }

    // A new start over what the keychain holds: the backend shares its items.
    std::unique_ptr<Run> start()
    {
        forgetSessionCopies();
        auto *backend = new FakeKeychainView(keychain);
        return std::make_unique<Run>(backend, server.origin());
    }

    // Runs the task while the manual clock moves on in small steps, as time would.
    template<typename T>
    void drive(QCoro::Task<T> task, const std::function<void()> &at5s = {})
    {
        bool done = false;
        auto runner = [](QCoro::Task<T> t, bool &d) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
            }
            d = true;
        }(std::move(task), done);
        const qint64 began = clock.nowMs();
        bool told = false;
        for (int step = 0; step < 400 && !done; ++step) {
            spinUntil([&] { return done; }, 20);
            if (!told && at5s && clock.nowMs() - began >= 5000) {
                told = true;
                at5s();
            }
            if (!done)
                clock.advance(250);
        }
        ASSERT_TRUE(done);
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInAccounts accounts{server};
    FakeKeychain keychain;
};

TEST_F(KeychainSessionTest, ASignInWhileTheKeyringIsLockedNeverLeavesTheOlderAccountInEffect)
{
    struct Case {
        const char *name;
        bool holdsA;     // a locked keyring with A's token, or one not yet made
        bool unlockAt5s; // the user answers the prompt; else it stays open and is dismissed
    };
    const Case cases[] = {
        {"locked, unlocked at 5 s", true, true},
        {"locked, prompt dismissed", true, false},
        {"not yet made, made at 5 s", false, true},
        {"not yet made, prompt dismissed", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        keychain = FakeKeychain();
        const QString bName = QStringLiteral("b%1").arg(server.requests().size());
        const qint64 a = accounts.add(QStringLiteral("a%1").arg(server.requests().size()), "pw-a");
        const qint64 b = accounts.add(bName, "pw-b");
        const QString tokenA = accounts.issueToken(a);
        if (c.holdsA)
            keychain.items.insert(sessionKeyFor(server.origin()), tokenA);
        keychain.hang = true;

        {
            auto first = start();
            drive(first->state->session().boot(), [&] {
                if (c.unlockAt5s)
                    keychain.unhang();
            });
            // Either the sign-in form, or A's session when the token was read after the unlock.
            first->state->session().setRememberNext(true);
            drive(first->state->session().signIn(bName, "pw-b"));
            ASSERT_TRUE(first->state->user());
            EXPECT_EQ(first->state->user()->id, b);
        }
        if (!c.unlockAt5s) {
            // The boot's read opened the prompt; every later call waited for its answer.
            EXPECT_EQ(keychain.accesses(), 1) << keychain.writeLog.join(", ").toStdString();
            keychain.dropHeld(); // the prompt was dismissed: nothing held was done
            keychain.hang = false;
        }

        server.clearRequests();
        auto second = start();
        drive(second->state->session().boot());
        if (second->state->user()) {
            EXPECT_EQ(second->state->user()->id, b);
        } else {
            EXPECT_TRUE(second->state->signInShown());
            EXPECT_EQ(second->state->session().keychainProblem(), "read");
        }
        EXPECT_TRUE(c.unlockAt5s == bool(second->state->user()));
        for (const auto &request : server.requests("GET", "/api/v1/me"))
            EXPECT_NE(request.header("authorization"), "Bearer " + tokenA.toUtf8());
    }
}

TEST_F(KeychainSessionTest, AFirstStartWritesNothingToTheKeychainBeforeTheSignIn)
{
    const qint64 id = accounts.add("an", "pw");
    auto run = start();
    drive(run->state->session().boot());
    EXPECT_TRUE(run->state->signInShown());
    EXPECT_EQ(keychain.writes, 0) << keychain.writeLog.join(", ").toStdString();

    drive(run->state->session().signIn("an", "pw"));
    ASSERT_TRUE(run->state->user());
    EXPECT_EQ(run->state->user()->id, id);
    EXPECT_TRUE(keychain.items.contains(sessionKeyFor(server.origin())));

    // Sign-out deletes the entry rather than blanking it, and ends once it is gone.
    drive(run->state->session().signOut());
    EXPECT_FALSE(keychain.items.contains(sessionKeyFor(server.origin())));
    EXPECT_FALSE(keychain.writeLog.contains(sessionKeyFor(server.origin()) + "="));

    // The sign-out's own keychain writes resume from the event loop: let them end before the test
    // does, so that their frames are not left suspended.
    spinUntil([] { return false; }, 200);
}

} // namespace
} // namespace doz::test
