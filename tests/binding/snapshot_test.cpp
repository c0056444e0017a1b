// The chat snapshot written while the store is not in use, and the cache-session record.

#include "binding/binding_fixture.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/sync_state.h"
#include "state/session_state.h"
#include "state/store_binding.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace doz::test {
namespace {

// Drives a signed-in binding until it saves, then reads back what reached local storage: a small
// session record and a snapshot of chats, messages, marks and homes. The snapshot is written just
// while the store is not in use and someone is signed in; the record is also kept up when the
// store is on. Writes are delayed and finish asynchronously, so the tests advance the manual clock
// and spin until the pending write is gone. The digest computed here is how the record ties itself
// to a token without containing it.
QString digestOf(const QString &token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

class SnapshotTest : public BindingTest {
protected:
    // A missing record reads as an empty string here, so a test that must prove absence asks
    // local.holds() instead.
    QString record() const { return local.value(state->storeBinding()._cacheSessionKey()).value_or(QString()); }
};

TEST_F(SnapshotTest, TheStoreOffSessionWritesRecordAndSnapshot)
{
    enter(true);
    state->chatsState().setChats({summary(5, message(5, 3, true)), summary(6, message(6, 9))});
    state->chatsState().putWindow(5, {message(5, 1), message(5, 2), message(5, 3, true)}, true);
    // Unlike chat 5's window, this one does not reach the newest messages, so saving it would
    // leave a gap.
    state->chatsState()._showAround(6, {message(6, 8), message(6, 9)}, true, true); // opened around an older message
    state->origins().recordHome(6, QStringLiteral("https://node.example"));
    state->sync()._syncFor(QString())._setMark(SyncMark{QStringLiteral("e"), 4});
    // Asking for an origin creates its sync entry, but with no mark set it must stay out of the
    // saved marks.
    state->sync()._syncFor(QStringLiteral("https://node.example")); // no mark yet
    // Of messages 1, 2 and 3 in chat 5, 2 is now vanishing and 3 is pending, so just 1 may be
    // saved and it also replaces 3 as the chat's last message.
    state->storeBinding().markVanishing({5, 2});

    state->storeBinding()._scheduleCacheWrite();
    clock.advance(1000);
    ASSERT_TRUE(spinUntil([&] { return !state->storeBinding()._cacheWrite; }));

    EXPECT_EQ(record(), QStringLiteral("{\"user\":42,\"session\":\"%1\",\"username\":\"user42\",\"name\":\"Người 42\"}")
                            .arg(digestOf(QStringLiteral("tok-1"))));
    const auto data = snapshot();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->chats.size(), 2);
    const auto five = std::find_if(data->chats.cbegin(), data->chats.cend(),
                                   [](const ChatSummary &c) { return c.chat.id == 5; });
    ASSERT_NE(five, data->chats.cend());
    EXPECT_EQ(five->lastMessage->id, 1) << "pending and vanishing messages are not kept";
    ASSERT_EQ(data->messages.value(5).size(), 1);
    EXPECT_FALSE(data->messages.contains(6)) << "a detached window has no messages entry";
    EXPECT_EQ(data->hasOlder.value(5), false);
    EXPECT_EQ(data->marks.keys(), QList<QString>{QString()});
    EXPECT_EQ(data->homes.value(6), QStringLiteral("https://node.example"));
    EXPECT_EQ(state->storeBinding().cachedUserId(), kUser);
}

TEST_F(SnapshotTest, AnEmptyTokenWritesNoRecordButTheSnapshot)
{
    enter(true);
    // Cleared after entering, so the session exists but there is no token to take a digest of.
    api->token.clear();
    state->chatsState().setChats({summary(5)});
    await(state->storeBinding().flushChatCache());
    EXPECT_FALSE(local.holds(state->storeBinding()._cacheSessionKey()));
    EXPECT_TRUE(snapshot());
}

TEST_F(SnapshotTest, NoSnapshotWhileTheStoreIsLoadedOrAfterSignOut)
{
    enter();
    ASSERT_TRUE(state->storeBinding().booted());
    state->chatsState().setChats({summary(5)});
    await(state->storeBinding().flushChatCache());
    clock.advance(1000);
    EXPECT_FALSE(snapshot());

    // The store stopped (disk full): flushes throw the queue away and still write nothing.
    fake->drops = 0;
    await(fake->drop());
    // Something has to be queued for the check on queued() to show that the flush emptied it.
    state->storeBinding().recorder().put(5, QString(), message(5, 1).toJson(), 1);
    clock.advance(1000);
    EXPECT_FALSE(snapshot());
    EXPECT_EQ(state->storeBinding().recorder().queued(), 0);

    await(state->session()._forget());
    await(state->storeBinding().flushChatCache());
    EXPECT_FALSE(snapshot());
}

TEST_F(SnapshotTest, TheRecordFollowsANewTokenWhileTheStoreIsOn)
{
    enter();
    ASSERT_EQ(local.writes.filter(QStringLiteral("chat-cache-session:")).size(), 1);
    state->storeBinding()._flushStore();
    EXPECT_EQ(local.writes.filter(QStringLiteral("chat-cache-session:")).size(), 1) << "same digest, no write";
    api->token = QStringLiteral("tok-2");
    state->storeBinding()._flushStore();
    // The changed digest starts an asynchronous write, so the record can be read once that write
    // has finished.
    ASSERT_TRUE(spinUntil([&] { return !state->storeBinding()._cacheWrite; }));
    EXPECT_TRUE(record().contains(digestOf(QStringLiteral("tok-2"))));
}

TEST_F(SnapshotTest, TwoFlushesWriteInOrder)
{
    enter(true);
    // Holding the writes keeps the first flush unfinished while the second is asked for, which is
    // the overlap under test.
    local.holdWrites = true;
    state->chatsState().setChats({summary(5)});
    auto first = state->storeBinding().flushChatCache();
    state->chatsState().setChats({summary(5), summary(6)});
    auto second = state->storeBinding().flushChatCache();
    local.holdWrites = false;
    while (local.releaseOne()) {
        spinOnce();
    }
    await(std::move(first));
    await(std::move(second));
    const auto data = snapshot();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->chats.size(), 2) << "the later snapshot lands last";
}

} // namespace
} // namespace doz::test
