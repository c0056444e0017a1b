#pragma once

// A signed-in state object against the stand-in server, over a secure store the test can slow
// down, and a device key store that records what it was asked to delete.

#include "api/api.h"
#include "base/await_gate.h"
#include "keyring/local_store.h"
#include "state/state.h"
#include "state/accounts_state.h"

#include "support/stand_in.h"
#include "support/stand_in_routes.h"
#include "support/test_helpers.h"
#include "accounts/remembered_book.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <memory>
#include <vector>

namespace doz::test {

// A memory store whose reads or writes of chosen keys wait until the test lets them through.
class SlowStore : public MemoryStore {
public:
    QSet<QString> holdReads;
    QSet<QString> holdWrites;
    QStringList writes; // "key=value" in order

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (holdReads.contains(key)) {
            auto gate = std::make_shared<Gate>();
            _held.push_back(gate);
            auto wait = gate->wait();
            co_await wait;
        }
        co_return value(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        if (holdWrites.contains(key)) {
            auto gate = std::make_shared<Gate>();
            _held.push_back(gate);
            auto wait = gate->wait();
            co_await wait;
        }
        writes << key + "=" + value;
        put(key, value);
    }
    int heldCount() const { return int(_held.size()); }
    void release()
    {
        auto held = std::move(_held);
        _held.clear();
        for (auto &gate : held)
            gate->open();
    }

    QJsonObject object(const QString &key) const
    {
        return QJsonDocument::fromJson(value(key).value_or(QString()).toUtf8()).object();
    }

private:
    std::vector<std::shared_ptr<Gate>> _held;
};

class RecordingKeys : public NoQuickKey {
public:
    QStringList removed;
    QCoro::Task<> remove(QString alias) override
    {
        removed << alias;
        co_return;
    }
};

inline Account accountOf(qint64 id, const QString &name = {})
{
    Account a;
    a.id = id;
    a.username = QStringLiteral("user%1").arg(id);
    a.name = name.isEmpty() ? a.username : name;
    return a;
}

inline RememberedAccount cardOf(qint64 id, double usedAt, const QString &keyId = {})
{
    RememberedAccount c;
    c.userId = id;
    c.username = QStringLiteral("user%1").arg(id);
    c.displayName = c.username;
    c.quickKeyId = keyId;
    c.lastUsedAt = usedAt;
    return c;
}

inline QString bookText(const QJsonObject &book)
{
    return QString::fromUtf8(QJsonDocument(book).toJson(QJsonDocument::Compact));
}

inline QJsonArray cardsJson(const QList<RememberedAccount> &cards)
{
    QJsonArray list;
    for (const auto &c : cards)
        list.append(c.toJson());
    return list;
}

inline QList<qint64> idsOf(const QList<RememberedAccount> &cards)
{
    QList<qint64> ids;
    for (const auto &c : cards)
        ids << c.userId;
    return ids;
}

struct AccountsFixture {
    StandIn server;
    SlowStore store;
    RecordingKeys keys;
    std::unique_ptr<Api> api = std::make_unique<Api>(QUrl(server.origin()));
    std::unique_ptr<AppState> state = std::make_unique<AppState>(api.get(), &store, nullptr);

    AccountsFixture() { state->accounts()._quickKeys = &keys; }

    QString origin() const { return server.origin(); }

    // Signed in without the sign-in flow: the user set and the client holding a token.
    void signIn(qint64 id)
    {
        state->setUser(accountOf(id));
        api->token = QStringLiteral("tok-%1").arg(id);
    }
    QList<RememberedAccount> stored()
    {
        return RememberedBook::_parse(store.object(RememberedBook::kKey).value(origin()));
    }
};

} // namespace doz::test
