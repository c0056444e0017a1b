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
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "accounts/remembered_book.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <memory>
#include <vector>

namespace doz::test {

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
    RecordingKeys keys;
    StateParts parts{server.origin()};
    TestKeyring &store = parts.store;
    std::unique_ptr<Api> &api = parts.api;
    std::unique_ptr<AppState> &state = parts.state;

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
