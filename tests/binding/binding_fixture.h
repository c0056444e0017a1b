#pragma once

#include "api/api.h"
#include "engine/clock.h"
#include "base/await_gate.h"
#include "cache/chat_cache_io.h"
#include "keyring/local_store.h"
#include "state/state.h"
#include "state/session_state.h"
#include "state/store_binding.h"
#include "store/device_store.h"
#include "support/fake_device_store.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "state/chats_state.h"

#include <QHash>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {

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

    // Signs the test account in and enters its session as the session check does once the
    // server confirmed it; the closed origin answers nothing, so only the device side runs.
    void enter(bool storeOff = false)
    {
        api->token = QStringLiteral("tok-1");
        state->storeBinding()._sawStoreFlag(bindingAccount(kUser, storeOff));
        state->setUser(bindingAccount(kUser, storeOff));
        await(state->session()._enter());
    }

    std::optional<ChatCacheData> snapshot() { return await(snapshots->read(kUser, api->origin.toString())); }

    ManualClock clock;
    ScopedClock scoped{clock};
    StateParts parts;
    TestKeyring &local = parts.store;
    std::unique_ptr<Api> &api = parts.api;
    std::unique_ptr<AppState> &state = parts.state;
    FakeDeviceStore *fake = nullptr;
    MemoryChatCache *snapshots = nullptr;
};

} // namespace doz::test
