// The book of avatar keys seen since sign-in, and how the state records a new key: the live
// "avatar" frame, the signed-in account's own picture, and the sign-out that empties the book.
#include "avatars/avatar_book.h"

#include "session/session_fixture.h"
#include "state/live_events.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "state/state_fixture.h"
#include "support/stand_in_avatars.h"

#include <QSignalSpy>

using namespace doz;
using namespace doz::test;

namespace {

class AvatarBookTest : public ::testing::Test {
protected:
    // The book is shared by the whole process, so it is emptied on both sides of a test. The spies
    // are members and already listen when this body runs; they stay at zero because clearing an
    // empty book sends nothing.
    AvatarBookTest() { AvatarBook::instance().clear(); }
    ~AvatarBookTest() override { AvatarBook::instance().clear(); }

    AvatarBook &book = AvatarBook::instance();
    QSignalSpy learned{&book, &AvatarBook::learned};
    QSignalSpy cleared{&book, &AvatarBook::cleared};
};

} // namespace

TEST_F(AvatarBookTest, OnlyANewKeyOrANonEmptyClearNotifies)
{
    book.learn(5, "a");
    book.learn(5, "a");
    book.learn(6, "");
    book.learn(5, "b");
    // The three are 5 with "a", 6 with the empty key and 5 with "b". The repeated "a" is silent,
    // while an empty key for an unknown account counts as news.
    ASSERT_EQ(learned.count(), 3);
    EXPECT_EQ(learned.at(0).at(0).toLongLong(), 5);
    EXPECT_EQ(learned.at(1).at(0).toLongLong(), 6);
    EXPECT_EQ(book.of(5), "b");
    // A recorded empty key means "no picture" and wins over the fallback, which serves only
    // accounts the book has not seen.
    EXPECT_EQ(book.of(6, "fallback"), "");
    EXPECT_EQ(book.of(7, "fallback"), "fallback");

    book.clear();
    book.clear();
    EXPECT_EQ(cleared.count(), 1);
    EXPECT_EQ(book.of(5, "fallback"), "fallback");
    EXPECT_EQ(learned.count(), 3);
}

TEST_F(AvatarBookTest, TheStateTakesANewKeyOnlyForItsOwnAccount)
{
    StateFixture f;
    Account own = account(7);
    own.avatar = "old";
    f.state->setUser(own);
    int changes = 0;
    QObject::connect(f.state.get(), &AppState::changed, [&changes] { ++changes; });

    // Another account's key goes into the book alone; the signed-in user stays as it was and no
    // change is announced.
    f.state->_sawAvatar(8, "other");
    EXPECT_EQ(f.state->user()->avatar, "old");
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(book.of(8), "other");

    f.state->_sawAvatar(7, "new");
    EXPECT_EQ(f.state->user()->avatar, "new");
    EXPECT_EQ(f.state->user()->username, own.username);
    EXPECT_EQ(changes, 1);
    f.state->_sawAvatar(7, "new");
    EXPECT_EQ(changes, 1);
    // One for account 8 and one for account 7; the repeated "new" adds none.
    EXPECT_EQ(learned.count(), 2);
}

TEST_F(AvatarBookTest, AnAvatarFrameWithoutKeyRecordsTheEmptyKey)
{
    StateFixture f;
    f.state->setUser(account(7));
    book.learn(9, "had");
    f.state->live().onEvent(QJsonObject{{"type", "avatar"}, {"id", 9}});
    // The missing key replaces "had" instead of leaving it in place.
    EXPECT_EQ(book.of(9, "fallback"), "");
    f.state->live().onEvent(QJsonObject{{"type", "avatar"}, {"id", 9}, {"avatar", "K"}});
    EXPECT_EQ(book.of(9), "K");
    // An id sent as text is not taken as account 9, so "K" stands.
    f.state->live().onEvent(QJsonObject{{"type", "avatar"}, {"id", "9"}, {"avatar", "X"}});
    EXPECT_EQ(book.of(9), "K");
}

class AvatarLiveTest : public SessionTest {
protected:
    AvatarLiveTest() { AvatarBook::instance().clear(); }
    ~AvatarLiveTest() override { AvatarBook::instance().clear(); }
    StandInAvatars avatars{server};
};

TEST_F(AvatarLiveTest, TheLiveFrameReachesTheBookAndTheAccountAndSignOutEmptiesTheBook)
{
    signInTestState(*state, accounts, "an", "secret");
    ASSERT_TRUE(server.ws().waitForConnections(1));
    // The server seeing the connection is not enough: the client must also count its socket as up
    // before frames are pushed.
    ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
    const qint64 own = state->user()->id;

    avatars.pushAvatar(own, QString("mine"));
    avatars.pushAvatar(4242, std::nullopt);
    // Frames on one socket arrive in order, so once the second has been recorded the first has
    // been handled too, and the checks below need no wait of their own.
    ASSERT_TRUE(spinUntil([&] { return AvatarBook::instance().of(4242, "none") == ""; }));
    EXPECT_EQ(state->user()->avatar, "mine");
    EXPECT_EQ(AvatarBook::instance().of(own), "mine");

    await(state->session().signOut());
    EXPECT_EQ(AvatarBook::instance().of(own, "none"), "none");
}
