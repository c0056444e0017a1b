// Remembered accounts: the book record shared by all origins and the state object's memory list.
#include "accounts_fixture.h"

#include "engine/clock.h"
#include "state/accounts_state.h"
#include "accounts/remembered_book.h"
#include "state/session_state.h"

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::test;

namespace {

const QString kOther = QStringLiteral("https://other.example");

} // namespace

// Separates what makes a card unusable, a bad id or username, from what is merely replaced by a
// default, such as a name or time of the wrong type.
TEST(RememberedAccount, ReadsOnlyCardsAndTitlesBlankNames)
{
    struct Case {
        const char *name;
        QJsonValue value;
        bool card;
    };
    // A card needs a positive whole number as its id and a username with text in it. The id is not
    // converted: "3" as text and 3.5 are both refused.
    const QList<Case> cases{
        {"full", QJsonObject{{"userId", 3}, {"username", "an"}, {"lastUsedAt", 1.5}}, true},
        {"zero id", QJsonObject{{"userId", 0}, {"username", "an"}}, false},
        {"fraction id", QJsonObject{{"userId", 3.5}, {"username", "an"}}, false},
        {"text id", QJsonObject{{"userId", "3"}, {"username", "an"}}, false},
        {"empty username", QJsonObject{{"userId", 3}, {"username", ""}}, false},
        {"not an object", QJsonArray{}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RememberedAccount::fromJson(c.value).has_value(), c.card);
    }
    // Wrong types in the other fields do not cost the user the card; the time falls back to 0.
    auto loose = RememberedAccount::fromJson(
        QJsonObject{{"userId", 3}, {"username", "an"}, {"displayName", 5}, {"lastUsedAt", "x"}});
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->displayName, "");
    EXPECT_EQ(loose->lastUsedAt, 0);

    // 1.25 has an exact binary form, so the comparison after the round trip and the text below do
    // not depend on rounding.
    RememberedAccount card = cardOf(3, 1.25, "k");
    EXPECT_EQ(RememberedAccount::fromJson(card.toJson()), card);
    // Pins the order of the keys as well. QJsonObject sorts its keys, so this order has to be
    // written out by jsonText itself.
    EXPECT_EQ(
        card.jsonText(),
        R"({"userId":3,"username":"user3","displayName":"user3","avatarKey":"","quickKeyId":"k","lastUsedAt":1.25})");
    // A name of spaces alone counts as blank, so the title falls back to the username.
    card.displayName = "  ";
    EXPECT_EQ(card.title(), "user3");
    card.displayName = "An";
    EXPECT_EQ(card.title(), "An");
}

TEST(RememberedBook, ChangesKeepFiveNewestAndLeaveOtherOrigins)
{
    MemoryStore store;
    const QString here = QStringLiteral("http://a.example:8080");
    store.put(RememberedBook::kKey,
              bookText({{kOther, cardsJson({cardOf(9, 9)})},
                        // two cards of user 1: the first one wins; junk entries are skipped
                        {here, QJsonArray{cardOf(1, 10, "first").toJson(), cardOf(1, 50, "second").toJson(), 7,
                                          QJsonObject{{"userId", -1}, {"username", "x"}}}}}));
    RememberedBook book(store, here);
    auto loaded = await(book.load());
    ASSERT_EQ(idsOf(loaded), QList<qint64>{1});
    EXPECT_EQ(loaded[0].quickKeyId, "first");

    // Users 2 to 6 come in with times 20 to 60. User 1 counts with the 10 of its first card; had
    // the second card's 50 won, user 2 would be the oldest and would go instead.
    for (qint64 id = 2; id <= 6; ++id)
        await(book.keep(cardOf(id, double(id) * 10)));
    // Six users met on this origin: the one used longest ago (user 1, at 10) went.
    EXPECT_EQ(idsOf(await(book.load())), (QList<qint64>{6, 5, 4, 3, 2}));
    // Looks at the raw record, because load shows one origin and could not prove that the other
    // origin's cards survived the rewrites.
    const QJsonObject stored = QJsonDocument::fromJson(store.value(RememberedBook::kKey)->toUtf8()).object();
    EXPECT_EQ(stored.value(here).toArray().size(), 5);
    EXPECT_EQ(RememberedBook(store, kOther)._parse(stored.value(kOther)), QList<RememberedAccount>{cardOf(9, 9)});

    await(book.setQuickKey(4, "k4"));
    // Index 2 is user 4 in the order 6, 5, 4, 3, 2: setting a key id does not move the card.
    EXPECT_EQ(await(book.load())[2].quickKeyId, "k4");

    for (qint64 id = 2; id <= 6; ++id)
        await(book.forget(id));
    // When an origin's last card goes, its entry goes with it and leaves no empty array behind.
    EXPECT_FALSE(QJsonDocument::fromJson(store.value(RememberedBook::kKey)->toUtf8()).object().contains(here));
    await(RememberedBook(store, kOther).forget(9));
    EXPECT_EQ(store.value(RememberedBook::kKey), "") << "a book with no origin left clears the key";
}

// A change reads the whole record, edits it and writes it back, so two changes that overlap could
// each overwrite the other's work. Held writes stretch that gap to make an overlap visible.
TEST(RememberedBook, QuickChangesNeverLoseEachOther)
{
    TestKeyring store;
    store.holdWrites.insert(RememberedBook::kKey);
    RememberedBook book(store, "http://a.example");
    // Started together from two book objects: each reads the record only after the last write.
    auto keep = book.keep(cardOf(1, 1));
    // A separate book object on the same store, so taking turns cannot rest on something each
    // object keeps for itself. The object is a temporary and is gone while its keep still waits.
    auto keepOther = RememberedBook(store, "http://a.example").keep(cardOf(2, 2));
    auto forget = book.forget(1);
    // One round for each change, in the order they were started: the record holds user 1, then
    // users 2 and 1, then user 2 alone. If all had read the empty record at the start, the last
    // write would have lost user 2.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(spinUntil([&] { return store.heldCount() == 1; }));
        // Lets a second write show up, if one was wrongly started, before the count is checked
        // again.
        spinOnce();
        EXPECT_EQ(store.heldCount(), 1) << "one write at a time";
        store.release();
    }
    await(std::move(forget));
    EXPECT_EQ(idsOf(await(book.load())), QList<qint64>{2});
}

TEST(RememberedState, SignInsKeepTheCardAsTheFlagSays)
{
    // The clock counts milliseconds while cards keep seconds: 1'700'000'000'123 becomes
    // 1'700'000'000.123 on the card below.
    ManualClock clock(1'700'000'000'123);
    ScopedClock scoped(clock);
    AccountsFixture f;
    f.state->accounts()._remembered = {cardOf(7, 100, "key7"), cardOf(8, 50)};

    // User 8 already has the second card. It is updated in place of adding another, gets the
    // current time and so moves ahead of user 7.
    f.state->accounts()._remember(accountOf(8, "Tám"));
    ASSERT_EQ(idsOf(f.state->accounts().remembered()), (QList<qint64>{8, 7}));
    EXPECT_EQ(f.state->accounts()._remembered[0].lastUsedAt, 1'700'000'000.123);
    EXPECT_EQ(f.state->accounts()._remembered[0].title(), "Tám");

    // Without this second, users 7 and 8 would have the same time and the order would not be
    // settled by the time used.
    clock.advance(1000);
    f.state->accounts()._remember(accountOf(7));
    EXPECT_EQ(idsOf(f.state->accounts().remembered()), (QList<qint64>{7, 8}));
    EXPECT_EQ(f.state->accounts()._remembered[0].quickKeyId, "key7") << "signing in again keeps the card's key id";
    // The list in memory changes at once, but the store follows later and has to be polled.
    ASSERT_TRUE(spinUntil([&] { return idsOf(f.stored()) == QList<qint64>{7, 8}; }));
    EXPECT_EQ(f.stored()[0].quickKeyId, "key7");

    // With the flag off, a sign-in does more than skip the card: it takes the existing one out of
    // memory and store.
    f.state->session().setRememberNext(false);
    f.state->accounts()._remember(accountOf(7));
    EXPECT_EQ(idsOf(f.state->accounts().remembered()), QList<qint64>{8});
    ASSERT_TRUE(spinUntil([&] { return idsOf(f.stored()) == QList<qint64>{8}; }));
}

TEST(RememberedState, LoadingWaitsThreeSecondsAtMost)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    AccountsFixture f;
    // Stored oldest first on purpose; the list must come back as 2, 1, newest first.
    f.store.put(RememberedBook::kKey, bookText({{f.origin(), cardsJson({cardOf(1, 1), cardOf(2, 2)})}}));
    int told = 0;
    QObject::connect(f.state.get(), &AppState::changed, [&] { ++told; });
    await(f.state->accounts().loadRemembered());
    EXPECT_EQ(idsOf(f.state->accounts().remembered()), (QList<qint64>{2, 1}));
    EXPECT_EQ(told, 1);

    // A keychain that does not answer: after 3 s the list stays as it was.
    AccountsFixture slow;
    slow.store.put(RememberedBook::kKey, f.store.value(RememberedBook::kKey).value());
    slow.store.holdReads.insert(RememberedBook::kKey);
    bool done = false;
    auto run = [](AppState &s, bool &d) -> QCoro::Task<> {
        co_await s.accounts().loadRemembered();
        d = true;
    }(*slow.state, done);
    // One millisecond short of the limit the load must still be waiting, and the next advance of 1
    // reaches exactly 3000.
    clock.advance(2999);
    spinOnce();
    EXPECT_FALSE(done);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(slow.state->accounts().remembered().isEmpty());
    // The read finishes now, after the load has given up, and its card for users 1 and 2 must not
    // appear in the list.
    slow.store.release();
    spinOnce();
    EXPECT_TRUE(slow.state->accounts().remembered().isEmpty()) << "a late answer is dropped";
}

TEST(RememberedState, ProfileChangesFollowOnTheCard)
{
    AccountsFixture f;
    f.state->accounts()._remembered = {cardOf(7, 100, "k")};
    Account changed = accountOf(7, "Bảy");
    changed.avatar = "av1";
    // Takes over the name and avatar but keeps the time used and the key id, since a profile
    // change is not a sign-in.
    await(f.state->accounts()._rememberChanged(changed));
    ASSERT_EQ(f.stored().size(), 1);
    EXPECT_EQ(f.stored()[0].displayName, "Bảy");
    EXPECT_EQ(f.stored()[0].avatarKey, "av1");
    EXPECT_EQ(f.stored()[0].lastUsedAt, 100);
    EXPECT_EQ(f.stored()[0].quickKeyId, "k");

    // The count before two calls that must not write: one with the same profile again, one for a
    // user without a card.
    const int writes = f.store.writes.size();
    await(f.state->accounts()._rememberChanged(changed));       // nothing changed
    await(f.state->accounts()._rememberChanged(accountOf(99))); // no card
    EXPECT_EQ(f.store.writes.size(), writes);
}

TEST(RememberedState, ForgettingTheLastCardClearsTheRecord)
{
    AccountsFixture f;
    f.store.put(RememberedBook::kKey, bookText({{f.origin(), cardsJson({cardOf(1, 1)})}}));
    await(f.state->accounts().loadRemembered());
    await(f.state->accounts().forgetRemembered(1));
    EXPECT_TRUE(f.state->accounts().remembered().isEmpty());
    EXPECT_EQ(f.store.value(RememberedBook::kKey), "");
    EXPECT_TRUE(f.keys.removed.isEmpty()) << "a card without a key id deletes no device key";
}
