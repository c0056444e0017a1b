// Signing out leaves nothing of the account behind for the next one.

#include "session_fixture.h"

#include "accounts/consent_records.h"
#include "api/live_socket.h"
#include "state/accounts_state.h"
#include "state/blocks_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/prefs_state.h"
#include "state/session.h"
#include "state/origins_state.h"
#include "state/store_binding.h"
#include "state/session_state.h"

#include <QPointer>

namespace doz::test {

namespace {

// Fills a signed-in session with data for chat 41, signs out, then signs in as a second account
// and asks for the same things again. fillSession writes into the concerns the test reads back,
// and chatsAsNew tells whether the chats concern is empty. That check runs before sign-out as
// well, so the test cannot pass on a session that was never filled. Chat id 41 is used throughout,
// so anything kept by chat rather than by account would turn up for the second one.
class SwitchTest : public SessionTest {};

// Turns an exception from the task into false, so a failing sign-out is reported by EXPECT_TRUE
// and the checks after it still run. The task is moved in and can be awaited only once.
bool finishes(QCoro::Task<> task)
{
    try {
        await(std::move(task));
    } catch (...) {
        return false;
    }
    return true;
}

ChatMessage messageIn(qint64 id)
{
    ChatMessage message;
    message.id = id;
    message.text = QStringLiteral("private to A");
    return message;
}

// Fills every concern of the running session the way a busy session would.
void fillSession(AppState &state)
{
    ChatsState &chats = state.chatsState();
    chats.setChats({chatRow(41, "A's chat")});
    chats.putWindow(41, {messageIn(1)}, true);
    chats._sawReads(41, ReadState{1, 1, 3});
    Prefs prefs = state.preferences().prefs();
    prefs.settings.language = QStringLiteral("en");
    prefs.drafts.insert(41, QStringLiteral("half a sentence"));
    state.preferences().setPrefs(std::move(prefs));
    state.preferences().setPrefsLoaded(true);
    state.home().setTab(HomeTab::people);
    state.home().requestOpen(41, 1);
    state.blocks().putBlockList({Member{}});
    state.accounts()._consents().consented.insert(41);
    state.origins().recordHome(41, QStringLiteral("https://node.example"));
    state.origins().setKnownOrigins({QStringLiteral("https://node.example")});
    state.storeBinding()._summaryChanged(41);
    state.storeBinding().markDeleted(41, 1);
}

// The chats concern holds nothing of a session: no rows, windows, counts, marks or partners.
bool chatsAsNew(const ChatsState &chats)
{
    return chats.chats().isEmpty() && chats.windowChats().isEmpty() && chats.unreadCounts().isEmpty()
           && chats.readId(41) == 0 && chats.peerReadId(41) == 0 && !chats.windowLoaded(41) && chats.bots().isEmpty()
           && !chats.saved();
}

} // namespace

TEST_F(SwitchTest, SigningOutLeavesAFreshSessionAndTheNextAccountFindsNothingOfTheLast)
{
    signInTestState(*state, accounts, "alice", "password-a");
    const qint64 alice = state->user()->id;
    fillSession(*state);
    ASSERT_FALSE(chatsAsNew(state->chatsState()));
    // Must be taken before sign-out, while current() still gives the session that is about to end.
    // QPointer turns null when its object is destroyed, so the later check tests the object's
    // lifetime and not just its contents.
    const QPointer<Session> ended(&state->current());

    EXPECT_TRUE(finishes(state->session().signOut()));
    EXPECT_TRUE(ended.isNull()) << "the ended session went whole";
    EXPECT_TRUE(chatsAsNew(state->chatsState())) << "every concern of the session is as new";

    signInTestState(*state, accounts, "bob", "password-b");
    ASSERT_NE(state->user()->id, alice);
    EXPECT_FALSE(state->chatsState().hasWindow(41));
    EXPECT_EQ(state->chatsState().unread(41), 0);
    EXPECT_EQ(state->chatsState().peerReadId(41), 0);
    EXPECT_TRUE(state->preferences().prefs().drafts.isEmpty());
    // fillSession left the tab on people, so finding bot here shows that the choice did not carry
    // over.
    EXPECT_EQ(state->home().tab(), HomeTab::bot);
    EXPECT_FALSE(state->home().takePendingOpen());
    EXPECT_TRUE(state->blocks().blockList().isEmpty());
    EXPECT_TRUE(state->accounts()._consents() == ConsentRecords{});
    EXPECT_FALSE(state->origins().homes().contains(41));
    EXPECT_FALSE(state->storeBinding().isDeleted(41, 1));
    EXPECT_FALSE(state->storeBinding().dirtySummaries().contains(41));
}

} // namespace doz::test
