// The device cache model: the limit's checks, persistence and load, its notifications, the model
// that keeps nothing, and the three operations against the real worker-thread store.
#include "cache/chat_cache_io.h"
#include "engine/clock.h"
#include "keyring/local_store.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "state/device_cache.h"
#include "store/device_store.h"
#include "store/store_batch.h"
#include "support/fake_device_store.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "support/test_keyring.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using namespace doz;
using namespace doz::test;

namespace {

// The limit is stored as bytes in decimal text, with "0" standing for no limit, which the code
// holds as nullopt.
const QString kKey = QStringLiteral("zazazid.device-cache.limit-bytes");

// A fake store whose state the test sets.
class StateStore : public FakeDeviceStore {
public:
    using store::DeviceStore::setState;
};

// Operations that finish at once, for tests about the limit and the notifications, which never
// look at what a clear or a rebuild does.
StoreDeviceCache::Operations noOperations()
{
    return {.clear = []() -> QCoro::Task<> { co_return; },
            .clearChat = [](qint64) -> QCoro::Task<> { co_return; },
            .rebuild = []() -> QCoro::Task<> { co_return; }};
}

} // namespace

// A stored text counts only if it is one of the offered sizes or "0". "300" is a number but not
// offered, so it ends like "abc" or a missing entry, at 200 MB: 200 × 1024 × 1024 = 209'715'200.
TEST(DeviceCache, TheStoredLimitIsReadOnceAndAnUnlistedValueGivesTheDefault)
{
    const struct {
        std::optional<QString> stored;
        std::optional<qint64> limit;
    } cases[] = {
        {std::nullopt, 209'715'200},
        {QStringLiteral("300"), 209'715'200},
        {QStringLiteral("abc"), 209'715'200},
        {QStringLiteral("-5"), 209'715'200},
        {QStringLiteral("0"), std::nullopt},
        {QStringLiteral("1073741824"), 1'073'741'824},
        {QStringLiteral("524288000"), 524'288'000},
    };
    for (const auto &c : cases) {
        TestKeyring local;
        if (c.stored)
            local.put(kKey, *c.stored);
        // The limit works without a store, so the model that keeps nothing is enough here. Its
        // value is compared only after ready(), since the keyring is read asynchronously.
        NoDeviceCache cache(&local);
        await(cache.ready());
        EXPECT_EQ(cache.limitBytes(), c.limit) << c.stored.value_or("(none)").toStdString();
    }
}

// A refused limit throws at once and leaves the keyring, the store and the value in memory as they
// were; an accepted one reaches all three.
TEST(DeviceCache, OnlyTheOfferedLimitsAreTakenWrittenInOrderAndToldToTheStore)
{
    TestKeyring local;
    StateStore device;
    StoreDeviceCache cache(&local, &device, noOperations());
    await(cache.ready());
    // 0 is only the stored form of no limit; a caller has to pass nullopt. 100'000'000 is near 100
    // MB but not it, as that is 100 × 1024 × 1024 = 104'857'600.
    for (const std::optional<qint64> wrong : {std::optional<qint64>(0), std::optional<qint64>(100'000'000)}) {
        try {
            cache.setLimitBytes(wrong);
            ADD_FAILURE() << "no error for " << *wrong;
        } catch (const DeviceCacheLimitError &error) {
            EXPECT_STREQ(error.what(), "Expected 100 MB, 200 MB, 500 MB, 1 GB, or null");
            EXPECT_EQ(error.name(), "limitBytes");
            EXPECT_EQ(error.value, wrong);
        }
    }
    EXPECT_TRUE(local.writes.isEmpty());
    EXPECT_TRUE(device.limits.empty());
    EXPECT_EQ(cache.limitBytes(), 209'715'200);

    // Two quick changes: written in call order, the last one stays; the store hears both.
    local.holdWrites = true;
    // With writes held, both changes are made before the first is stored. Were they not kept in
    // order, the "0" could land last and undo the newer limit.
    cache.setLimitBytes(std::nullopt);
    cache.setLimitBytes(524'288'000);
    // Holding ends before the release, so a second write that begins only after the first has
    // finished is not held again.
    local.holdWrites = false;
    local.release();
    await(cache.written());
    EXPECT_EQ(local.writes, QStringList({kKey + "=0", kKey + "=524288000"}));
    EXPECT_EQ(local.value(kKey), "524288000");
    // written() is about the keyring. The store is told separately, so the test waits for it on
    // its own.
    spinUntil([&] { return device.limits.size() == 2; }, 1'000);
    EXPECT_EQ(device.limits, (std::vector<std::optional<qint64>>{std::nullopt, 524'288'000}));
}

// The read is held while a limit is set, so the stored "0" arrives late. It must not replace the
// newer value in memory, and the keyring must end with the newer value too.
TEST(DeviceCache, AValueSetBeforeTheLoadWins)
{
    TestKeyring local;
    local.put(kKey, "0");
    local.holdReads = true;
    NoDeviceCache cache(&local);
    EXPECT_FALSE(cache.isReady());
    cache.setLimitBytes(104'857'600);
    local.release();
    await(cache.ready());
    await(cache.written());
    EXPECT_EQ(cache.limitBytes(), 104'857'600);
    EXPECT_EQ(local.value(kKey), "104857600");
}

// The model compares the store's state with the one it last saw: a repeated signal with the same
// state is swallowed, and a changed limit does not notify either. Hence the count stays at 2 from
// the second state on.
TEST(DeviceCache, OnlyAStoreStateChangeNotifies)
{
    TestKeyring local;
    StateStore device;
    StoreDeviceCache cache(&local, &device, noOperations());
    QSignalSpy changes(&cache, &DeviceCache::changed);
    device.setState(store::StoreState::opening);
    device.setState(store::StoreState::open);
    EXPECT_EQ(changes.count(), 2);
    emit device.stateChanged(); // told, though the state is the same
    cache.setLimitBytes(std::nullopt);
    EXPECT_EQ(changes.count(), 2);
    // After dispose() the model no longer passes on what the store signals, although the store
    // itself lives on.
    cache.dispose();
    device.setState(store::StoreState::unavailable);
    EXPECT_EQ(changes.count(), 2);

    // The model that keeps nothing: no figures, no effect, no notification.
    NoDeviceCache none(&local);
    QSignalSpy quiet(&none, &DeviceCache::changed);
    EXPECT_FALSE(none.observable());
    EXPECT_EQ(none.store(), nullptr);
    EXPECT_EQ(await(none.messagesBytes()), 0);
    EXPECT_TRUE(await(none.chatSizes()).isEmpty());
    // These calls have to finish rather than wait for a store that is not there.
    await(none.clear());
    await(none.clearChat(5));
    await(none.rebuild());
    EXPECT_EQ(quiet.count(), 0);
}

// A state starts with the model that keeps nothing and changes to the store's model when it is
// given stores.
TEST(DeviceCache, TheStateMakesTheModelOfItsStore)
{
    StateParts parts;
    EXPECT_NE(dynamic_cast<NoDeviceCache *>(&parts.state->deviceCache()), nullptr);
    QTemporaryDir root;
    parts.state->storeBinding()._useStores(std::make_unique<store::IsolateDeviceStore>(root.path()),
                                           std::make_unique<MemoryChatCache>());
    // Fetched anew after the stores are set, because the earlier model has been replaced.
    DeviceCache &cache = parts.state->deviceCache();
    ASSERT_NE(dynamic_cast<StoreDeviceCache *>(&cache), nullptr);
    // A worker that never ran: nothing stored.
    EXPECT_EQ(await(cache.messagesBytes()), 0);
    EXPECT_TRUE(await(cache.chatSizes()).isEmpty());
}

// Enters a session so that the store opens, records messages for two chats, then removes one chat,
// then everything, and at last rebuilds.
TEST(DeviceCache, OnTheRealStoreAChatOrEverythingGoesAndARebuildAppliesTheStoredLimit)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    StateParts parts;
    QTemporaryDir root;
    auto device = std::make_unique<store::IsolateDeviceStore>(root.path());
    // Ownership moves to the binding below; this plain pointer is kept to look at the store's
    // state and limit after the rebuild.
    store::IsolateDeviceStore *store = device.get();
    AppState &state = *parts.state;
    state.storeBinding()._useStores(std::move(device), std::make_unique<MemoryChatCache>());
    Account account;
    account.id = 42;
    account.username = QStringLiteral("an");
    parts.api->token = QStringLiteral("tok-1");
    // The account's store flag, the user and the token are all in place before _enter(), as the
    // session is entered with them.
    state.storeBinding()._sawStoreFlag(account);
    state.setUser(account);
    await(state.session()._enter());
    // The store opens on its worker thread, so the test waits in real time; the manual clock has
    // no part in it.
    ASSERT_TRUE(spinUntil([&] { return state.storeBinding()._storeOn(); }, 10'000));

    store::StoreRecorder &recorder = state.storeBinding().recorder();
    for (const qint64 chat : {5, 6}) {
        recorder.chatRow(chat, 1'700'000'000'000 + chat, std::nullopt, QString());
        for (qint64 id = 1; id <= 3; ++id)
            recorder.put(chat, QString(), QJsonObject{{"id", id}, {"text", QStringLiteral("tin %1").arg(id)}},
                         1'700'000'000'000 + id);
    }
    // Passes the recorded rows on now, so that the sizes asked for next include them.
    state.storeBinding()._flushStore();
    DeviceCache &cache = state.deviceCache();
    // Sorted, so that the comparisons do not depend on the order in which the store lists its
    // chats.
    const auto chats = [&] {
        QList<qint64> out;
        for (const store::StoreChatSize &size : await(cache.chatSizes()))
            out.append(size.chat);
        std::sort(out.begin(), out.end());
        return out;
    };
    ASSERT_EQ(chats(), QList<qint64>({5, 6}));
    EXPECT_GT(await(cache.messagesBytes()), 0);

    await(cache.clearChat(5));
    EXPECT_EQ(chats(), QList<qint64>{6});
    await(cache.clear());
    EXPECT_TRUE(chats().isEmpty());

    // A rebuild reopens the store and gives it the stored limit again.
    parts.store.put(QStringLiteral("zazazid.device-cache.limit-bytes"), QStringLiteral("524288000"));
    // The new limit was put straight into the keyring, past setLimitBytes, so the model has not
    // heard of it. The store can get 500 × 1024 × 1024 = 524'288'000 only if the rebuild reads the
    // entry again.
    await(cache.rebuild());
    EXPECT_EQ(store->state(), store::StoreState::open);
    ASSERT_TRUE(spinUntil([&] { return store->limit() == 524'288'000; }, 5'000));
}
