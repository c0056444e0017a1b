// Quick sign-in keys: never offered; key ids of forgotten cards deleted on the server at the next
// password sign-in.
#include "accounts_fixture.h"

#include "engine/clock.h"
#include "state/accounts_state.h"
#include "accounts/remembered_book.h"

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::test;

namespace {

const QString kStale = QString::fromLatin1(quick_stale::kKey);

// Reads the store afresh on each call, so it can be polled with spinUntil while a write is still
// under way.
QStringList staleIds(AccountsFixture &f, qint64 userId)
{
    return quick_stale::idsOf(f.store.object(kStale), f.origin(), userId);
}

} // namespace

TEST(QuickKeys, NothingIsOffered)
{
    AccountsFixture f;
    // Swaps the fixture's recorder, whose removed list other tests read, for the object that
    // quickKey() returns.
    f.state->accounts()._quickKeys = &quickKey();
    await(f.state->accounts().loadQuickKind());
    EXPECT_EQ(f.state->accounts().quickKind, QuickKind::none);
    EXPECT_EQ(f.state->accounts().quickLabel(), "");
    EXPECT_FALSE(f.state->accounts().quickSwitchShown());
    EXPECT_FALSE(f.state->accounts().offerQuick());
    EXPECT_FALSE(f.state->accounts().takeAutoQuick());
    EXPECT_THROW(await(quickKey().create(quickAlias("k"), "x")), QuickKeyError);
    // The detail follows the failure name after a space, and without a detail there is no trailing
    // space.
    EXPECT_EQ(QuickKeyError(QuickFailure::failed).toString(), "QuickKeyError(failed)");
    EXPECT_EQ(QuickKeyError(QuickFailure::failed, "locked").toString(), "QuickKeyError(failed locked)");
    EXPECT_EQ(quickAlias("k1"), "zazazid.quick.k1");
}

TEST(QuickKeys, PutOffUsersAreReadForThisOriginOnly)
{
    AccountsFixture f;
    // Of this origin's entries the whole numbers 3 and 6 survive; the text "4" and the fraction
    // 5.5 are skipped without spoiling the rest. The 7 belongs to another origin and must not show
    // up.
    f.store.put(quick_stale::kLaterKey,
                bookText({{f.origin(), QJsonArray{3, "4", 5.5, 6}}, {"https://other.example", QJsonArray{7}}}));
    await(f.state->accounts()._loadQuickLater());
    EXPECT_TRUE(f.state->accounts()._quickLaterLoaded);
    EXPECT_EQ(f.state->accounts()._quickLater, (QSet<qint64>{3, 6}));

    // Text that does not parse counts as loaded with nobody in it: the flag still turns true and
    // no error reaches the caller.
    AccountsFixture broken;
    broken.store.put(quick_stale::kLaterKey, "{not json");
    await(broken.state->accounts()._loadQuickLater());
    EXPECT_TRUE(broken.state->accounts()._quickLaterLoaded);
    EXPECT_TRUE(broken.state->accounts()._quickLater.isEmpty());
}

TEST(QuickKeys, StaleRecordChangesKeepIdsSortedAndOtherOrigins)
{
    QJsonObject record{{"https://other.example", QJsonObject{{"1", QJsonArray{"z"}}}}};
    // The last argument chooses the change: false adds the id, true takes it out. "b" goes in
    // before "a" and "a" goes in twice, yet the list reads a, b, so adding both sorts and drops
    // duplicates.
    record = quick_stale::withChange(record, "o", 1, "b", false);
    record = quick_stale::withChange(record, "o", 1, "a", false);
    record = quick_stale::withChange(record, "o", 1, "a", false);
    EXPECT_EQ(quick_stale::idsOf(record, "o", 1), (QStringList{"a", "b"}));
    record = quick_stale::withChange(record, "o", 1, "a", true);
    record = quick_stale::withChange(record, "o", 1, "b", true);
    // Once its last id is gone the user's entry "1" goes too, which leaves an empty object under
    // the origin.
    EXPECT_EQ(record.value("o"), QJsonObject{}) << "the origin stays, empty";
    EXPECT_EQ(quick_stale::idsOf(record, "https://other.example", 1), QStringList{"z"});
}

// Follows a key id all the way: forgetting the card removes the device key and files the id as
// stale, and the user's next sign-in asks the server to delete it.
TEST(QuickKeys, ForgottenCardsKeysAreDeletedAtTheNextPasswordSignIn)
{
    struct Case {
        const char *name;
        int status;
        // Whether the id leaves the stale record after the server's answer.
        bool removed;
    };
    // A 404 means there is nothing left to delete, so it clears the id just like a 200. After a
    // 500 the id stays on record for another try.
    const QList<Case> cases{{"deleted", 200, true}, {"already gone", 404, true}, {"server error", 500, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AccountsFixture f;
        f.state->accounts()._remembered = {cardOf(5, 1, "key/5"), cardOf(6, 2)};
        await(f.state->accounts().forgetRemembered(5));
        // Polled because the stale record may be written after forgetRemembered has returned.
        ASSERT_TRUE(spinUntil([&] { return staleIds(f, 5) == QStringList{"key/5"}; }));
        EXPECT_EQ(f.keys.removed, QStringList{"zazazid.quick.key/5"});
        EXPECT_EQ(idsOf(f.state->accounts().remembered()), QList<qint64>{6});

        // The route is written with a plain slash and still answers the request for key%2F5: the
        // 500 case could not keep its id if the answer did not come from here.
        f.server.on("DELETE", "/api/v1/quick/keys/key/5").json(c.status, QJsonObject{});
        f.signIn(5);
        await(f.state->accounts()._dropStaleQuickKeys(5));
        // The one request is the delete, so the fixture's signIn sends nothing by itself.
        ASSERT_EQ(f.server.requests().size(), 1);
        EXPECT_EQ(f.server.last().target, "/api/v1/quick/keys/key%2F5") << "the id is one encoded segment";
        EXPECT_EQ(f.server.last().header("authorization"), "Bearer tok-5");
        EXPECT_EQ(staleIds(f, 5).isEmpty(), c.removed);

        // Another user's sign-in leaves this user's ids alone.
        f.server.clearRequests();
        // This matters most after the 500, when user 5's id is still on record: the clean-up for
        // user 6 must not send it with user 6's token.
        f.signIn(6);
        await(f.state->accounts()._dropStaleQuickKeys(6));
        EXPECT_TRUE(f.server.requests().isEmpty());
    }
}

TEST(QuickKeys, SigningOutStopsTheCleanUpBeforeTheNextDelete)
{
    AccountsFixture f;
    f.store.put(kStale, bookText({{f.origin(), QJsonObject{{"5", QJsonArray{"a", "b"}}}}}));
    // The first delete hangs, which leaves time to sign out while it is under way. Its answer is
    // still a success once released.
    f.server.on("DELETE", "/api/v1/quick/keys/a").stall(Reply::json(200, QJsonObject{}));
    f.server.on("DELETE", "/api/v1/quick/keys/b").json(200, QJsonObject{});
    f.signIn(5);
    bool done = false;
    auto run = [](AppState &s, bool &d) -> QCoro::Task<> {
        co_await s.accounts()._dropStaleQuickKeys(5);
        d = true;
    }(*f.state, done);
    ASSERT_TRUE(f.server.waitForRequests(1));
    // The clean-up is waiting for the answer about "a" here. When it resumes it records that
    // success, then finds the user gone and stops before "b".
    f.state->setUser(std::nullopt);
    f.server.release();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(f.server.requests().size(), 1);
    EXPECT_EQ(staleIds(f, 5), QStringList{"b"}) << "the deleted one still leaves the record";
}

TEST(QuickKeys, UnreadableStaleRecordIsLeftAlone)
{
    AccountsFixture f;
    f.store.put(kStale, "{broken");
    // Adding an id means rewriting the whole record. As the old text cannot be read, a rewrite
    // would lose whatever it held, so the text must stay as it is.
    await(f.state->accounts()._quickStale(5, "k"));
    EXPECT_EQ(f.store.value(kStale), "{broken");
}

TEST(QuickKeys, PasswordChangeClearsTheCardsKey)
{
    AccountsFixture f;
    // Answers are used up in order: the first change is refused, the second accepted.
    f.server.on("POST", "/api/v1/password").json(403, QJsonObject{{"error", "sai mật khẩu"}}).json(200, QJsonObject{});
    f.signIn(5);
    // The user's own card is second, so code that simply took the first card would clear k6 and
    // fail the checks below.
    f.state->accounts()._remembered = {cardOf(6, 2, "k6"), cardOf(5, 1, "k5")};
    f.store.put(RememberedBook::kKey, bookText({{f.origin(), cardsJson(f.state->accounts().remembered())}}));

    EXPECT_THROW(await(f.state->accounts().changePassword("wrong", "new")), ApiException);
    EXPECT_EQ(f.state->accounts()._remembered[1].quickKeyId, "k5");
    EXPECT_TRUE(f.keys.removed.isEmpty());

    int told = 0;
    // Connected after the refused attempt, so the count covers the accepted change alone, which
    // must report exactly once.
    QObject::connect(f.state.get(), &AppState::changed, [&] { ++told; });
    await(f.state->accounts().changePassword("old", "new"));
    EXPECT_EQ(f.server.last().json().toObject(), (QJsonObject{{"current", "old"}, {"new", "new"}}));
    EXPECT_EQ(f.keys.removed, QStringList{"zazazid.quick.k5"});
    ASSERT_EQ(f.state->accounts()._myCard()->quickKeyId, "");
    EXPECT_EQ(f.state->accounts()._remembered[0].quickKeyId, "k6");
    EXPECT_EQ(told, 1);
    // The size is checked before the index, since this is polled and the stored list could be
    // shorter at first. The write may land after changePassword has returned.
    ASSERT_TRUE(spinUntil([&] { return f.stored().size() == 2 && f.stored()[1].quickKeyId.isEmpty(); }));
    EXPECT_EQ(f.stored()[0].quickKeyId, "k6");
}
