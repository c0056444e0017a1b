// Account deletion: a refused deletion touches nothing; a done one removes what the device keeps
// of the account and ends the session.
#include "accounts_fixture.h"

#include "engine/clock.h"
#include "base/debug_log.h"
#include "state/accounts_state.h"
#include "state/prefs_state.h"
#include "state/store_binding.h"
#include "accounts/remembered_book.h"

#include <gtest/gtest.h>

namespace deletion_test {

using namespace doz;
using namespace doz::test;

namespace {

// Negative, unlike the 42 of the person draft further down. With nothing owed, a draft under this
// id is what makes the deletion reach keepOwed, while a draft under 42 does not.
constexpr qint64 kGroup = -1'000'000'000'005;

// Kept at file level because capture has no state of its own. The list outlives a test, so a test
// that reads it has to clear it before installing the sink.
QStringList printed;
void capture(const QString &line)
{
    printed << line;
}

// The other features' parts, recording their calls.
class RecordedParts : public AccountParts {
public:
    // calls and owed are held by reference, so both must outlive this object. In return a test can
    // flip the flag or read the calls after the parts have been handed over.
    RecordedParts(AppState &app, QStringList &calls, const bool &owed) : AccountParts(app), _calls(calls), _owed(owed)
    {
    }
    QCoro::Task<> eraseVoiceAccount(qint64 id) override
    {
        _calls << QStringLiteral("voice %1").arg(id);
        co_return;
    }
    bool holdsOwed() const override { return _owed; }
    QCoro::Task<> keepOwed(bool erase) override
    {
        _calls << QStringLiteral("owed erase=%1").arg(erase);
        co_return;
    }
    QCoro::Task<> forgetToken() override
    {
        // Writes down whether a user is still set at the moment of the call, so the recorded text
        // also proves the order: 1 means the session had not been torn down yet.
        _calls << QStringLiteral("push signed-in=%1").arg(bool(_app.user()));
        co_return;
    }

private:
    QStringList &_calls;
    const bool &_owed;
};

// A signed-in user 5 with a remembered card beside user 6's, device copies of language and
// wallpaper, cached chats, and the other features' parts recording their calls.
struct Deletion : AccountsFixture {
    QStringList calls;

    Deletion()
    {
        signIn(5);
        state->accounts()._remembered = {cardOf(6, 2), cardOf(5, 1)};
        // The stored book gets the same two cards as the list in memory, so a test can check both
        // places for what a deletion leaves behind.
        store.put(RememberedBook::kKey, bookText({{origin(), cardsJson(state->accounts().remembered())}}));
        store.put("zazazid.language.5", "en");
        store.put("zazazid.wallpaper.5", R"({"wallpaper":"sea"})");
        state->storeBinding().setEntered(true);
        state->storeBinding()._cachedUserId = 5;
        // owed is declared further down, but member initializers run before the constructor body,
        // so the reference already points at a flag that is false.
        state->accounts()._useParts(std::make_unique<RecordedParts>(*state, calls, owed));
    }
    bool owed = false;
};

} // namespace

// Checks after the refusal each thing that a done deletion changes: user, token, remembered cards,
// store, cached chats and the calls to the other parts.
TEST(AccountDeletion, WrongPasswordKeepsTheSessionAndTheData)
{
    Deletion f;
    f.server.on("DELETE", "/api/v1/account").json(403, QJsonObject{{"error", "Sai mật khẩu."}});
    try {
        await(f.state->accounts().deleteAccount("wrong"));
        // Reached when nothing was thrown. The failure is recorded without leaving the test, so
        // the checks below still run.
        ADD_FAILURE() << "the refusal must reach the caller";
    } catch (const ApiException &e) {
        EXPECT_EQ(e.status, 403);
        EXPECT_EQ(e.message, "Sai mật khẩu.");
    }
    EXPECT_EQ(f.server.last().json().toObject(), (QJsonObject{{"password", "wrong"}}));
    ASSERT_TRUE(f.state->user());
    EXPECT_EQ(f.api->token, "tok-5");
    EXPECT_EQ(idsOf(f.state->accounts().remembered()), (QList<qint64>{6, 5}));
    // The fixture filled the store through put, which is not counted in writes, so an empty list
    // means that the refused deletion wrote nothing.
    EXPECT_TRUE(f.store.writes.isEmpty());
    EXPECT_EQ(f.state->storeBinding().cachedUserId(), 5);
    EXPECT_TRUE(f.calls.isEmpty());
}

TEST(AccountDeletion, DoneDeletionRemovesTheDeviceCopies)
{
    struct Case {
        const char *name;
        QHash<qint64, QString> drafts;
        bool owed;
        // Whether keepOwed(true) is expected between the voice call and the push call.
        bool draftsErased;
    };
    // Either a group draft or an owed flag is enough for the erase. The last case has a draft but
    // neither of these, so the call must be missing.
    const QList<Case> cases{
        {"group draft", {{kGroup, "nháp"}}, false, true},
        {"owed drafts", {}, true, true},
        {"person draft only", {{42, "nháp"}}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Deletion f;
        f.server.on("DELETE", "/api/v1/account").json(200, QJsonObject{});
        Prefs prefs;
        prefs.drafts = c.drafts;
        f.state->preferences().setPrefs(prefs);
        // Set after the parts were built; they see it through their reference when holdsOwed is
        // called.
        f.owed = c.owed;

        await(f.state->accounts().deleteAccount("pw"));
        EXPECT_FALSE(f.state->user());
        EXPECT_EQ(f.api->token, "");
        EXPECT_EQ(f.store.value("zazazid.wallpaper.5"), "{}");
        EXPECT_EQ(f.store.value("zazazid.language.5"), "");
        EXPECT_EQ(idsOf(f.state->accounts().remembered()), QList<qint64>{6});
        EXPECT_EQ(idsOf(f.stored()), QList<qint64>{6}) << "other accounts' cards stay";
        EXPECT_FALSE(f.state->storeBinding().cachedUserId()) << "the chat caches are wiped";
        EXPECT_FALSE(f.state->storeBinding().entered());
        // The lists are compared in order, so this also fixes the sequence: voice account first,
        // then the owed drafts where there are any, then the push token.
        QStringList expected{"voice 5"};
        if (c.draftsErased)
            expected << "owed erase=1";
        expected << "push signed-in=1"; // before the teardown
        EXPECT_EQ(f.calls, expected);
    }
}

TEST(AccountDeletion, SlowKeychainDelaysTheEndByThreeSecondsAtMost)
{
    // In place before the fixture exists, so time for the deletion moves by advance alone.
    ManualClock clock;
    ScopedClock scoped(clock);
    printed.clear();
    setDebugPrintSink(&capture);
    Deletion f;
    f.server.on("DELETE", "/api/v1/account").json(200, QJsonObject{});
    // Both device writes hang. The single advance of 3000 below is enough to finish, so the two
    // waits share one limit of three seconds and do not add up to six.
    f.store.holdWrites = {"zazazid.wallpaper.5", "zazazid.language.5"};
    bool done = false;
    // State and flag are passed as parameters, not captured: the lambda object is gone after this
    // statement, while the coroutine goes on using its arguments. The task stays in run so that it
    // lives until the end of the test.
    auto run = [](AppState &s, bool &d) -> QCoro::Task<> {
        co_await s.accounts().deleteAccount("pw");
        d = true;
    }(*f.state, done);
    ASSERT_TRUE(spinUntil([&] { return !f.state->user(); }));
    // Gives a deletion that wrongly skips the wait a chance to finish before done is checked.
    spinOnce();
    EXPECT_FALSE(done);
    EXPECT_EQ(f.state->storeBinding().cachedUserId(), 5) << "the caches are wiped after the device writes";
    clock.advance(3000);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_FALSE(f.state->storeBinding().cachedUserId());
    flushDebugPrint();
    EXPECT_TRUE(printed.contains("zazazid: wallpaper cleanup failed (TimeoutException)"))
        << printed.join("\n").toStdString();
    // Takes capture out again, so that later tests do not add to the list.
    setDebugPrintSink(nullptr);
    f.store.release();
}

} // namespace deletion_test
