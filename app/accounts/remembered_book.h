#pragma once

// The remembered accounts of every origin, kept in one secure-store record:
// "zazazid.remembered.v1" = {origin: [card, ...]}, each list newest first and at most five long.
// A book object serves one origin and leaves the others' lists as they are. Changes on one store
// run one after another, each reading the record afresh, whichever book object asked for them.

#include "accounts/remembered_account.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

class LocalStore;

class RememberedBook {
public:
    static constexpr const char *kKey = "zazazid.remembered.v1";
    static constexpr int kPerOrigin = 5;

    using Rule = std::function<QList<RememberedAccount>(QList<RememberedAccount>)>;

    RememberedBook(LocalStore &store, QString origin) : _store(&store), _origin(std::move(origin)) {}

    const QString &origin() const { return _origin; }

    // This origin's cards, newest first, once the pending change of the store is done.
    QCoro::Task<QList<RememberedAccount>> load();
    // Puts the card first; other cards of its user go.
    QCoro::Task<> keep(RememberedAccount card);
    QCoro::Task<> forget(qint64 userId);
    // Replaces the quick key id in the user's cards; nothing else changes.
    QCoro::Task<> setQuickKey(qint64 userId, QString keyId);

    // One change: waits for the store's pending change, applies the rule to this origin's list
    // afresh and writes the record. Never fails.
    QCoro::Task<> _change(Rule rule);
    // The whole record; empty when it cannot be read or is no JSON object.
    QCoro::Task<QJsonObject> _all();
    // A stored list: no cards unless it is a list; no-cards and repeated user ids (after the
    // first) skipped; newest first.
    static QList<RememberedAccount> _parse(const QJsonValue &value);

private:
    LocalStore *_store;
    QString _origin;
};

} // namespace doz
