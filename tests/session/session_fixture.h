#pragma once

// A state object over a real client of the stand-in's account service, a secure store the test
// can hold, a snapshot cache that counts its wipes, and the manual clock.

#include "state/state_fixture.h"

#include "engine/clock.h"
#include "cache/chat_cache_io.h"
#include "keyring/session_token_store.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "state/store_binding.h"
#include "support/seam_log.h"

#include <QCryptographicHash>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace doz::test {

// The snapshot cache in memory, counting wipes; a wipe may be told to fail, and a hook sees each.
class CountingCache : public ChatCacheIdentity {
public:
    QCoro::Task<std::optional<ChatCacheData>> read(qint64 user, QString origin) override
    {
        auto task = inner.read(user, std::move(origin));
        auto data = co_await task;
        co_return data;
    }
    QCoro::Task<> write(ChatCacheData data) override { return inner.write(std::move(data)); }
    QCoro::Task<> wipe() override
    {
        ++wipes;
        if (onWipe)
            onWipe();
        if (failWipe)
            throw ChatCacheWipeFailed("refused");
        return inner.wipe();
    }
    QCoro::Task<std::optional<qint64>> lastUserId(QString origin) override
    {
        return inner.lastUserId(std::move(origin));
    }

    MemoryChatCache inner;
    int wipes = 0;
    bool failWipe = false;
    std::function<void()> onWipe;
};

inline QString digestOf(const QString &token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

class SessionTest : public ::testing::Test {
protected:
    SessionTest()
    {
        // The token store keeps a process-wide copy in memory: start every test without one.
        await(clearSession(store, origin()));
        store.writes.clear();
        state->storeBinding()._chatCache = cache;
    }

    QString origin() const { return api->origin.toString(); }
    QString sessionKey() const { return sessionKeyFor(origin()); }
    QString signedInKey() const { return QStringLiteral("zazazid.signed_in.") + origin(); }
    QString cacheSessionKey() const { return QStringLiteral("chat-cache-session:") + origin(); }
    bool wrote(const QString &key, const QString &value) const { return store.writes.contains(key + "=" + value); }
    bool wroteKey(const QString &key) const
    {
        for (const QString &w : store.writes)
            if (w.startsWith(key + "="))
                return true;
        return false;
    }

    // A signed-in record and a cache-session record for the account under the token, and a
    // snapshot of its chats.
    void cacheSession(qint64 id, const QString &token, const QList<ChatSummary> &chats)
    {
        store.put(sessionKey(), token);
        store.put(cacheSessionKey(), QString::fromUtf8(QJsonDocument(QJsonObject{{"user", id},
                                                                                 {"session", digestOf(token)},
                                                                                 {"username", "cached"},
                                                                                 {"name", "Cached"}})
                                                           .toJson(QJsonDocument::Compact)));
        ChatCacheData data;
        data.user = id;
        data.origin = origin();
        data.chats = chats;
        await(cache->write(data));
    }

    int requests(const QByteArray &method, const QString &path) const
    {
        return int(server.requests(method, path).size());
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInAccounts accounts{server};
    TestKeyring store;
    std::shared_ptr<CountingCache> cache = std::make_shared<CountingCache>();
    std::unique_ptr<Api> api = std::make_unique<Api>(QUrl(server.origin()));
    std::unique_ptr<AppState> state = std::make_unique<AppState>(api.get(), &store, nullptr);
    SeamLogs *seamLogs = &seams(*state);
};

inline ChatSummary chatRow(qint64 id, const QString &title)
{
    ChatSummary row;
    row.chat.id = id;
    row.chat.username = QStringLiteral("chat%1").arg(id);
    row.chat.storedName = title;
    return row;
}

} // namespace doz::test
