// Opening, flushing and dropping the device store from the state object.

#include "binding/binding_fixture.h"

#include "base/debug_log.h"

#include "store/device_store_ops.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/sync_state.h"
#include "state/session_state.h"
#include "state/store_binding.h"

namespace doz::test {
namespace {

using store::StoreState;

// The helpers outside the fixture class cannot use its protected kUser. The static_assert in the
// boot test keeps the two equal.
constexpr qint64 kUserForBoot = 42;

// Gives a boot that knows these chats but has no summaries for them. A chat known from the boot
// needs no row of its own before its messages, so tests can count exactly the ops they record.
store::StoreBoot bootWith(const QList<qint64> &chats)
{
    store::StoreBoot boot;
    for (qint64 chat : chats)
        boot.chats.append(store::StoreChat{chat, QString(), std::nullopt, false});
    return boot;
}

TEST_F(BindingTest, FiftyChangesMakeOneBatchAboutASecondAfterTheFirst)
{
    fake->boot = bootWith({5});
    enter();
    ASSERT_EQ(state->storeBinding().deviceStore().state(), StoreState::open);
    // Opening the store schedules a flush of its own. It is run and its batches are cleared here,
    // so that the timing below starts from the first recorded change.
    clock.advance(1000); // the flush the open scheduled
    fake->batches.clear();

    // The puts come at 0, 10, up to 490 ms, and the loop ends at 500. Later changes must not push
    // the flush back: it stays due at 1000, one second after the first put.
    for (int i = 1; i <= 50; ++i) {
        state->storeBinding().recorder().put(5, QString(), message(5, i).toJson(), i);
        clock.advance(10);
    }
    EXPECT_TRUE(fake->batches.empty());
    // This brings the clock to 999 ms, the last moment without a batch; the next single
    // millisecond releases it.
    clock.advance(1000 - 500 - 1);
    EXPECT_TRUE(fake->batches.empty()) << "the flush runs one second after the first change";
    clock.advance(1);
    ASSERT_EQ(fake->batches.size(), 1u);
    EXPECT_EQ(fake->batches[0].ops.size(), 50u);
    // A batch carries the state's generation, which ties it to the session it was recorded in.
    EXPECT_EQ(fake->batches[0].epoch, state->generation());

    clock.advance(5000);
    EXPECT_EQ(fake->batches.size(), 1u) << "no change, no batch";
}

TEST_F(BindingTest, OpsRecordedWhileOpeningArriveInTheFirstBatch)
{
    fake->boot = bootWith({5});
    // The fake stays in its opening state until letOpen(). The steps of enter() are done by hand
    // here, so that the test keeps the task of the open and can act while it is running.
    fake->holdOpen = true;
    api->token = QStringLiteral("tok-1");
    state->setUser(bindingAccount(kUser));
    state->storeBinding().setEntered(true);
    auto opening = state->storeBinding()._openStore();
    ASSERT_EQ(state->storeBinding().deviceStore().state(), StoreState::opening);

    state->storeBinding().recorder().put(5, QString(), message(5, 1).toJson(), 1);
    state->storeBinding().recorder().put(5, QString(), message(5, 2).toJson(), 2);
    clock.advance(1000); // the flush finds the store opening and keeps everything
    EXPECT_TRUE(fake->batches.empty());
    EXPECT_FALSE(snapshot()) << "no snapshot while the store opens";

    fake->letOpen();
    await(std::move(opening));
    clock.advance(1000);
    ASSERT_EQ(fake->batches.size(), 1u);
    // The chat's row goes ahead of its messages. It is needed here because the puts were recorded
    // before the boot had told the recorder about chat 5.
    EXPECT_EQ(opNames(fake->batches[0]), QStringLiteral("ChatRowOp PutOp PutOp"));
    EXPECT_EQ(fake->opens, QStringList{QStringLiteral("42.json http://127.0.0.1:9 42")});
}

// A stored 0 means no limit, which is why the result is optional. Text, an empty or missing value,
// a negative number and an odd one such as 300 all fall back to 209715200 bytes, which is 200 MiB.
TEST(StoreLimit, FromTheStoredSetting)
{
    const struct {
        std::optional<QString> stored;
        std::optional<qint64> limit;
    } cases[] = {
        {QStringLiteral("0"), std::nullopt},
        {QStringLiteral("300"), 209715200},
        {QStringLiteral("abc"), 209715200},
        {std::nullopt, 209715200},
        {QString(), 209715200},
        {QStringLiteral("104857600"), 104857600},
        {QStringLiteral("524288000"), 524288000},
        {QStringLiteral("1073741824"), 1073741824},
        {QStringLiteral("-1"), 209715200},
    };
    for (const auto &c : cases)
        EXPECT_EQ(store::storeLimitFrom(c.stored), c.limit)
            << c.stored.value_or(QStringLiteral("<missing>")).toStdString();
}

TEST_F(BindingTest, OpenAppliesTheStoredLimit)
{
    // The setting has to be in place before the session is entered, because the limit is read and
    // passed on as part of opening.
    local.put(QStringLiteral("zazazid.device-cache.limit-bytes"), QStringLiteral("0"));
    enter();
    ASSERT_EQ(fake->limits.size(), 1u);
    EXPECT_EQ(fake->limits[0], std::nullopt);
}

TEST_F(BindingTest, SwitchingTheStoreOffDropsItAndWritesTheSnapshot)
{
    fake->boot = bootWith({5});
    enter();
    clock.advance(1000);
    fake->batches.clear();
    // Two things are set up: a chat list whose last message is 9, and a queued change. Switching
    // off must discard the queue, while the chat list lives on in the snapshot.
    state->chatsState().setChats({summary(5, message(5, 9))});
    state->storeBinding().recorder().put(5, QString(), message(5, 9).toJson(), 9);

    state->storeBinding()._sawStoreFlag(bindingAccount(kUser, true));
    EXPECT_TRUE(state->storeBinding().storeOff());
    EXPECT_EQ(fake->drops, 1);
    EXPECT_TRUE(local.writes.contains(QStringLiteral("zazazid.device-store-off=1")));
    EXPECT_EQ(state->storeBinding().recorder().queued(), 0);
    EXPECT_FALSE(state->storeBinding().booted());

    // With the store off, a put leads to no batch. Message 10 went only to the recorder and not to
    // the chat list, so the snapshot written after a second still ends with message 9.
    state->storeBinding().recorder().put(5, QString(), message(5, 10).toJson(), 10);
    clock.advance(1000);
    EXPECT_TRUE(fake->batches.empty());
    const auto data = snapshot();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->chats.size(), 1);
    EXPECT_EQ(data->chats[0].lastMessage->id, 9);

    // Back on: the entered session opens the store again.
    state->storeBinding()._sawStoreFlag(bindingAccount(kUser));
    EXPECT_TRUE(local.writes.contains(QStringLiteral("zazazid.device-store-off=")));
    // Reopening runs as a task of its own, started by the flag, so the test waits for the boot
    // rather than reading it at once.
    EXPECT_TRUE(spinUntil([&] { return state->storeBinding().booted(); }));
    EXPECT_EQ(fake->opens.size(), 2);
}

TEST_F(BindingTest, AnOpenStillRunningWhenTheStoreTurnsOffIsDroppedAgain)
{
    fake->holdOpen = true;
    api->token = QStringLiteral("tok-1");
    state->setUser(bindingAccount(kUser));
    state->storeBinding().setEntered(true);
    auto opening = state->storeBinding()._openStore();

    // The flag drops the store at once, though the open has not finished. An open that completes
    // later could leave a store behind, so its end brings the second drop and never counts as
    // booted.
    state->storeBinding()._sawStoreFlag(bindingAccount(kUser, true));
    EXPECT_EQ(fake->drops, 1);
    fake->letOpen();
    await(std::move(opening));
    EXPECT_EQ(fake->drops, 2);
    EXPECT_FALSE(state->storeBinding().booted());

    state->chatsState().setChats({summary(5)});
    // The snapshot is written one second after it is scheduled, on the same manual clock as the
    // flushes.
    state->storeBinding()._scheduleCacheWrite();
    clock.advance(1000);
    ASSERT_TRUE(snapshot()) << "the session goes on with the snapshot";
}

TEST_F(BindingTest, OpenRunsOncePerSessionAndWaitsForTheSnapshotWrite)
{
    // A snapshot write that hangs in the keychain holds the open back.
    api->token = QStringLiteral("tok-1");
    state->setUser(bindingAccount(kUser));
    state->storeBinding().setEntered(true);
    // The order matters: the write must already hang in the keyring when the open is asked for. As
    // long as it does, the open waits and the fake sees no call.
    local.holdWrites = true;
    auto write = state->storeBinding().flushChatCache();
    auto opening = state->storeBinding()._openStore();
    EXPECT_TRUE(fake->opens.isEmpty());
    // A second request while the first still waits must not lead to a second open, yet its task
    // has to finish too.
    auto again = state->storeBinding()._openStore();
    // Holding is switched off before the release, so that writes made while the open goes on do
    // not hang as well.
    local.holdWrites = false;
    local.release();
    await(std::move(write));
    await(std::move(opening));
    await(std::move(again));
    EXPECT_EQ(fake->opens.size(), 1);
    EXPECT_TRUE(state->storeBinding().booted());

    // Forgetting the session also clears the mark that it has opened its store. Without that the
    // next sign-in would never open one.
    await(state->session()._forget());
    state->setUser(bindingAccount(kUser));
    state->storeBinding().setEntered(true);
    await(state->storeBinding()._openStore());
    EXPECT_EQ(fake->opens.size(), 2) << "the next session opens again";
}

TEST_F(BindingTest, BackgroundFlushesAtOnceThenCheckpoints)
{
    fake->boot = bootWith({5});
    enter();
    clock.advance(1000);
    fake->batches.clear();
    state->storeBinding().recorder().put(5, QString(), message(5, 1).toJson(), 1);
    // The clock is not moved, so the batch comes from this call and not from the timer. The flush
    // that the put had scheduled must be cancelled, or it would run again later for nothing.
    await(state->storeBinding()._flushNow());
    EXPECT_EQ(fake->batches.size(), 1u);
    EXPECT_EQ(fake->checkpoints, 1);
    EXPECT_FALSE(state->storeBinding().flushPending()) << "no flush left for later";
}

namespace {
// Kept at file level so that the print sink needs no captures. It outlives the test, which
// therefore clears it before use.
QStringList g_printed;
} // namespace

TEST_F(BindingTest, AFailedCheckpointIsLoggedAndTheFlushStillEnds)
{
    fake->boot = bootWith({5});
    enter();
    clock.advance(1000);
    fake->batches.clear();
    fake->checkpointFails = true;
    g_printed.clear();
    setDebugPrintSink([](const QString &line) { g_printed << line; });
    state->storeBinding().recorder().put(5, QString(), message(5, 1).toJson(), 1);
    await(state->storeBinding()._flushNow());
    // Printing may be buffered, so it is flushed while the sink is still set. The sink is then
    // removed, to keep later output from landing in this list.
    flushDebugPrint();
    setDebugPrintSink(nullptr);
    EXPECT_EQ(fake->batches.size(), 1u) << "the changes went out before the checkpoint";
    EXPECT_EQ(fake->checkpoints, 1);
    ASSERT_EQ(g_printed.size(), 1);
    EXPECT_TRUE(g_printed[0].startsWith(QStringLiteral("zazazid: store checkpoint: "))) << g_printed[0].toStdString();
}

TEST_F(BindingTest, AFlushWithTheStoreOffWritesTheSnapshotInstead)
{
    fake->boot = bootWith({5});
    enter();
    clock.advance(1000);
    state->storeBinding()._sawStoreFlag(bindingAccount(kUser, true));
    ASSERT_TRUE(state->storeBinding().storeOff());
    // The count is compared with its value from before the flush rather than with 0, because
    // entering the session may already have made checkpoints.
    const int checkpoints = fake->checkpoints;
    state->chatsState().setChats({summary(5, message(5, 11))});
    // The flush writes the snapshot before its task ends, again without the clock moving. Message
    // 11 in it proves that it was made from the present chat list.
    await(state->storeBinding()._flushNow());
    EXPECT_EQ(fake->checkpoints, checkpoints);
    const auto data = snapshot();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->chats.size(), 1);
    EXPECT_EQ(data->chats[0].lastMessage->id, 11);
}

TEST_F(BindingTest, ClosingStoreGetsTheLastChanges)
{
    fake->boot = bootWith({5});
    enter();
    clock.advance(1000);
    fake->batches.clear();
    state->storeBinding().recorder().put(5, QString(), message(5, 1).toJson(), 1);
    // The batch must be handed over inside the signal itself, as the store is about to close and a
    // scheduled flush would come too late.
    emit fake->closing();
    EXPECT_EQ(fake->batches.size(), 1u);
}

TEST_F(BindingTest, DiskFullNoticeOncePerSessionAndEvictionFences)
{
    // The spy is connected before the session starts, so that a notice given while opening would
    // be counted as well.
    QSignalSpy warned(state.get(), &AppState::warnings);
    fake->boot = bootWith({5});
    enter();
    fake->full();
    EXPECT_EQ(warned.count(), 1);

    // The number marks the moment a request was made. Evicting chat 5 after that makes an answer
    // to the request too old to write, as it would bring back part of a chat the store has just
    // removed. settle() then ends the request.
    const qint64 asked = state->storeBinding().recorder().ask();
    fake->evict({5});
    EXPECT_FALSE(state->storeBinding().recorder().mayWrite(5, asked));
    state->storeBinding().recorder().settle(asked);
}

// --- booting from the store ---

store::StoreBoot storedChats()
{
    // The first chat has the user's own id and is the Saved chat. Chat 7 has another home, two
    // stored messages and a history that reaches its start, so every part of the boot has
    // something to restore; chat 8 is an ordinary one.
    store::StoreBoot boot;
    boot.chats.append({kUserForBoot, QString(), summary(kUserForBoot).toJson(), false});
    boot.chats.append({7, QStringLiteral("https://node.example"), summary(7, message(7, 3)).toJson(), true});
    boot.chats.append({8, QString(), summary(8, message(8, 2)).toJson(), false});
    boot.homes = {{7, QStringLiteral("https://node.example")}};
    boot.marks = {{QString(), store::StoreMark{QStringLiteral("e1"), 17}}};
    boot.messages = {{7, {message(7, 1).toJson(), message(7, 3).toJson()}}};
    boot.reachesStart = {{7, true}};
    return boot;
}

TEST_F(BindingTest, BootFillsTheStateFromTheStoreWithoutTheSavedRow)
{
    static_assert(kUser == kUserForBoot);
    fake->boot = storedChats();
    api->token = QStringLiteral("tok-1");
    // The name is a number on purpose. A field of the wrong type must be read as empty and not
    // make the boot fail.
    const QJsonObject record{{"user", kUser}, {"username", "an"}, {"name", 5}};
    ASSERT_TRUE(await(state->storeBinding()._bootStoreFor(kUser, record)));

    ASSERT_EQ(state->chatsState().chats().size(), 2) << "the Saved chat is not listed";
    EXPECT_EQ(state->chatsState().chats()[0].chat.id, 7);
    EXPECT_EQ(state->chatsState().chats()[1].chat.id, 8);
    ASSERT_TRUE(state->user());
    EXPECT_EQ(state->user()->id, kUser);
    EXPECT_EQ(state->user()->username, QStringLiteral("an"));
    EXPECT_EQ(state->user()->name, QString()) << "a name that is not text is empty";
    // The record holds no limits, so the default applies: 52428800 bytes, which is 50 MiB.
    EXPECT_EQ(state->user()->limits.fileBytes, 52428800);
    EXPECT_EQ(state->chatsState().window(7).size(), 2);
    EXPECT_TRUE(state->chatsState().isAtStart(7));
    EXPECT_EQ(state->origins().homes().value(7), QStringLiteral("https://node.example"));
    EXPECT_EQ(state->sync()._syncFor(QString()).mark(), (SyncMark{QStringLiteral("e1"), 17}));
    EXPECT_TRUE(state->storeBinding().entered());
    EXPECT_TRUE(state->storeBinding().booted());
    EXPECT_FALSE(state->session().booting);
    EXPECT_EQ(state->storeBinding().recorder().storeHome(7), QStringLiteral("https://node.example"));
    // Filling the state from the store must not count as a change. Each marked chat would be
    // written back to the store it had just been read from.
    EXPECT_TRUE(state->storeBinding().dirtySummaries().isEmpty()) << "the replay marks nothing changed";
}

TEST_F(BindingTest, ABrokenBootSummaryDropsTheStore)
{
    auto boot = storedChats();
    QJsonObject broken = summary(9).toJson();
    // Text where a number belongs makes this one summary unreadable. The other three are good, but
    // a boot is all or nothing: the store is dropped and neither chats nor user are left half
    // filled.
    broken.insert(QStringLiteral("unread"), QStringLiteral("many"));
    boot.chats.append({9, QString(), broken, false});
    fake->boot = boot;
    api->token = QStringLiteral("tok-1");
    EXPECT_FALSE(await(state->storeBinding()._bootStoreFor(kUser, {})));
    EXPECT_EQ(fake->drops, 1);
    EXPECT_TRUE(state->chatsState().chats().isEmpty());
    EXPECT_FALSE(state->user());
    EXPECT_FALSE(state->storeBinding().booted());
}

// --- wiping ---

TEST_F(BindingTest, WipeEndsWithinThreeSecondsWhenAWriteHangs)
{
    enter(true); // store off: the session keeps a snapshot
    state->chatsState().setChats({summary(5)});
    local.holdWrites = true;
    auto pending = state->storeBinding().flushChatCache();
    // The write is under way and hangs in the keyring, which is what the wipe will have to wait
    // for.
    ASSERT_TRUE(state->storeBinding()._cacheWrite);

    bool done = false;
    // State and flag are parameters, not captures. The lambda is a temporary that is gone after
    // this statement, while the coroutine goes on; its parameters live in its own frame.
    auto wipe = [](AppState &s, bool &d) -> QCoro::Task<> {
        auto w = s.storeBinding()._wipeChatCache();
        co_await w;
        d = true;
    }(*state, done);
    spinOnce();
    EXPECT_FALSE(done);
    // The session counts as left from the start of the wipe, not from its end, so nothing new is
    // written while it waits.
    EXPECT_FALSE(state->storeBinding().entered());
    // The wait lasts 3000 ms on the manual clock: at 2999 the wipe is still held, and one more
    // millisecond lets it go on although the write never ended.
    clock.advance(2999);
    EXPECT_FALSE(done);
    clock.advance(1);
    EXPECT_TRUE(spinUntil([&] { return done; }));
    // The wipe does its full work after giving up on the write: the store is wiped, the cached
    // user forgotten and the session key emptied in the keyring.
    EXPECT_EQ(fake->wipes, 1);
    EXPECT_FALSE(state->storeBinding().cachedUserId());
    EXPECT_TRUE(local.writes.contains(state->storeBinding()._cacheSessionKey() + "="));

    // The hung write finally ends, so that its waiting frames do not outlive the test as leaks.
    local.release();
    spinOnce();
}

TEST_F(BindingTest, TeardownForgetsTheSessionsBinding)
{
    fake->boot = bootWith({5});
    enter();
    // Each of these calls leaves a trace in a different place: a changed summary, a chat with
    // several homes, and a queued op with its scheduled flush. The checks after the teardown then
    // have something that must have gone.
    state->storeBinding()._summaryChanged(5);
    state->origins().markMultiHome(5);
    state->storeBinding().recorder().put(5, QString(), message(5, 1).toJson(), 1);
    await(state->session()._forget());
    EXPECT_FALSE(state->storeBinding().opening());
    EXPECT_FALSE(state->storeBinding().booted());
    EXPECT_FALSE(state->storeBinding().digest());
    EXPECT_FALSE(state->storeBinding().entered());
    EXPECT_TRUE(state->storeBinding().dirtySummaries().isEmpty());
    EXPECT_TRUE(state->origins().multiHome().isEmpty());
    EXPECT_EQ(state->storeBinding().recorder().queued(), 0);
    EXPECT_FALSE(state->storeBinding().recorder().storeHome(5));
    // A flush left over would fire on the clock after the session it belonged to had ended.
    EXPECT_FALSE(state->storeBinding().flushPending());
}

} // namespace
} // namespace doz::test
