#pragma once

#include "api/api.h"
#include "engine/clock.h"
#include "base/await_gate.h"
#include "cache/chat_cache_io.h"
#include "keyring/local_store.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/device_store.h"
#include "support/test_helpers.h"
#include "state/session_data.h"

#include <QHash>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {

// A secure store whose writes can be held (a keychain that hangs).
class BindingLocalStore : public LocalStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_return values.contains(key) ? std::optional<QString>(values.value(key)) : std::nullopt;
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        writes << key + "=" + value;
        if (holdWrites) {
            auto gate = std::make_shared<Gate>();
            held.push_back(gate);
            auto wait = gate->wait();
            co_await wait;
        }
        if (value.isEmpty())
            values.remove(key);
        else
            values.insert(key, value);
    }
    QCoro::Task<> removeLegacyUploads() override { co_return; }

    bool holdWrites = false;
    QHash<QString, QString> values;
    QStringList writes;
    std::vector<std::shared_ptr<Gate>> held;
};

// A device store the test drives: opens when told, keeps the batches it was sent.
class FakeDeviceStore : public store::DeviceStore {
public:
    QCoro::Task<std::optional<store::StoreBoot>> open(std::optional<QString> legacy, QString origin,
        qint64 userId) override
    {
        opens << QStringLiteral("%1 %2 %3").arg(legacy.value_or(QString()), origin).arg(userId);
        setState(store::StoreState::opening);
        if (holdOpen) {
            auto gate = std::make_shared<Gate>();
            openGate = gate;
            auto wait = gate->wait();
            co_await wait;
        }
        if (!boot) {
            setState(store::StoreState::unavailable);
            co_return std::nullopt;
        }
        setState(store::StoreState::open);
        co_return boot;
    }
    QCoro::Task<std::optional<store::StoreBoot>> reopen() override { co_return std::nullopt; }
    void send(store::StoreBatch batch) override { batches.push_back(std::move(batch)); }
    QCoro::Task<std::optional<store::StoreWindow>> openNewest(qint64, QString) override { co_return window; }
    QCoro::Task<std::optional<store::StoreWindow>> readBefore(qint64, QString, qint64) override { co_return window; }
    QCoro::Task<std::optional<store::StoreWindow>> readAfter(qint64, QString, qint64) override { co_return window; }
    QCoro::Task<std::optional<store::StoreWindow>> readAround(qint64, QString, qint64) override { co_return window; }
    QCoro::Task<store::StoreStats> stats() override { co_return store::StoreStats{}; }
    QCoro::Task<> setLimit(std::optional<qint64> bytes) override
    {
        limits.push_back(bytes);
        co_return;
    }
    QCoro::Task<> checkpoint() override
    {
        ++checkpoints;
        co_return;
    }
    QCoro::Task<> clearAll() override { co_return; }
    QCoro::Task<> wipe() override
    {
        ++wipes;
        setState(store::StoreState::off);
        co_return;
    }
    QCoro::Task<> drop() override
    {
        ++drops;
        setState(store::StoreState::off);
        co_return;
    }
    void letOpen()
    {
        if (auto gate = std::exchange(openGate, nullptr))
            gate->open();
    }
    void full() { setDiskFull(true); }
    void evict(QList<qint64> chats) { setEvictedChats(std::move(chats)); }

    std::optional<store::StoreBoot> boot = store::StoreBoot{};
    std::optional<store::StoreWindow> window;
    bool holdOpen = false;
    std::shared_ptr<Gate> openGate;
    QStringList opens;
    std::vector<store::StoreBatch> batches;
    std::vector<std::optional<qint64>> limits;
    int checkpoints = 0;
    int wipes = 0;
    int drops = 0;
};

inline Account bindingAccount(qint64 id, bool storeOff = false)
{
    Account a;
    a.id = id;
    a.username = QStringLiteral("user%1").arg(id);
    a.name = QStringLiteral("Người %1").arg(id);
    if (storeOff)
        a.features.raw.insert(QStringLiteral("device_store_off"), true);
    return a;
}

inline ChatMessage message(qint64 chat, qint64 id, bool pending = false)
{
    ChatMessage m;
    m.id = id;
    m.botId = chat;
    m.text = QStringLiteral("m%1").arg(id);
    m.pending = pending;
    m.date = json::timeFromMs(1'700'000'000'000 + id * 1000);
    return m;
}

inline ChatSummary summary(qint64 chat, std::optional<ChatMessage> last = {})
{
    ChatSummary s;
    s.chat.id = chat;
    s.chat.username = QStringLiteral("bot%1").arg(chat);
    s.lastMessage = std::move(last);
    return s;
}

// Op names of a batch, space separated ("ChatRowOp PutOp").
inline QString opNames(const store::StoreBatch &batch)
{
    QStringList names;
    for (const auto &op : batch.ops)
        names << QString::fromLatin1(store::opName(op));
    return names.join(QLatin1Char(' '));
}

// A state object over a fake device store and an in-memory snapshot cache, on a manual clock.
class BindingTest : public ::testing::Test {
protected:
    static constexpr qint64 kUser = 42;

    BindingTest()
    {
        auto device = std::make_unique<FakeDeviceStore>();
        fake = device.get();
        auto cache = std::make_unique<MemoryChatCache>();
        snapshots = cache.get();
        state->storeBinding()._useStores(std::move(device), std::move(cache));
    }

    // Signs the test account in and enters the session the way the session code does.
    void enter(bool storeOff = false)
    {
        api->token = QStringLiteral("tok-1");
        state->storeBinding()._sawStoreFlag(bindingAccount(kUser, storeOff));
        state->setUser(bindingAccount(kUser, storeOff));
        state->_session().store._entered = true;
        state->storeBinding()._cachedUserId = kUser;
        await(state->storeBinding()._openStore());
    }

    std::optional<ChatCacheData> snapshot() { return await(snapshots->read(kUser, api->origin.toString())); }

    ManualClock clock;
    ScopedClock scoped{clock};
    BindingLocalStore local;
    std::unique_ptr<Api> api = std::make_unique<Api>(QUrl(QStringLiteral("http://127.0.0.1:9")));
    std::unique_ptr<AppState> state = std::make_unique<AppState>(api.get(), &local, nullptr);
    FakeDeviceStore *fake = nullptr;
    MemoryChatCache *snapshots = nullptr;
};

} // namespace doz::test
