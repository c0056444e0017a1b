#include "accounts/remembered_book.h"

#include "keyring/local_store.h"
#include "base/serial_chain.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <memory>

namespace doz {

namespace {

// The pending changes of each store, shared by every book on it, so that two books (or two
// quick changes) never read the record before the other's write landed.
std::shared_ptr<SerialChain> writesOf(LocalStore *store)
{
    static QHash<LocalStore *, std::shared_ptr<SerialChain>> writes;
    auto &chain = writes[store];
    if (!chain)
        chain = std::make_shared<SerialChain>();
    return chain;
}

} // namespace

QList<RememberedAccount> RememberedBook::_parse(const QJsonValue &value)
{
    QList<RememberedAccount> cards;
    if (!value.isArray())
        return cards;
    QSet<qint64> seen;
    for (const QJsonValue &entry : value.toArray()) {
        auto card = RememberedAccount::fromJson(entry);
        if (!card || seen.contains(card->userId))
            continue;
        seen.insert(card->userId);
        cards.append(*card);
    }
    sortNewestFirst(cards);
    return cards;
}

QCoro::Task<QJsonObject> RememberedBook::_all()
{
    LocalStore *store = _store; // the book object may be a temporary
    std::optional<QString> text;
    try {
        auto read = store->read(QString::fromLatin1(kKey));
        text = co_await read;
    } catch (...) {
        co_return QJsonObject{};
    }
    if (!text || text->isEmpty())
        co_return QJsonObject{};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
    // JSON object keys are always texts once parsed, so nothing further is dropped here.
    co_return error.error == QJsonParseError::NoError &&doc.isObject() ? doc.object() : QJsonObject{};
}

QCoro::Task<QList<RememberedAccount>> RememberedBook::load()
{
    RememberedBook self = *this;
    auto pending = writesOf(self._store)->idle();
    co_await pending;
    auto read = self._all();
    const QJsonObject book = co_await read;
    co_return _parse(book.value(self._origin));
}

QCoro::Task<> RememberedBook::_change(Rule rule)
{
    RememberedBook self = *this;
    SerialChain::Turn turn = writesOf(self._store)->take();
    auto previous = turn.wait();
    co_await previous;
    try {
        auto read = self._all();
        QJsonObject book = co_await read;
        QList<RememberedAccount> cards = rule(_parse(book.value(self._origin)));
        sortNewestFirst(cards);
        if (cards.size() > kPerOrigin)
            cards.resize(kPerOrigin);
        if (cards.isEmpty()) {
            book.remove(self._origin);
        } else {
            QJsonArray list;
            for (const RememberedAccount &card : cards)
                list.append(card.toJson());
            book.insert(self._origin, list);
        }
        // A book with no origin left is stored as the empty text, which clears the key.
        const QString text = book.isEmpty() ? QString()
                                            : QString::fromUtf8(QJsonDocument(book).toJson(QJsonDocument::Compact));
        auto write = self._store->write(QString::fromLatin1(kKey), text);
        co_await write;
    } catch (...) {
        // The memory list already shows the change; the next change rewrites the record.
    }
}

QCoro::Task<> RememberedBook::keep(RememberedAccount card)
{
    return _change([card](QList<RememberedAccount> cards) {
        QList<RememberedAccount> out{card};
        for (const RememberedAccount &other : cards) {
            if (other.userId != card.userId)
                out.append(other);
        }
        return out;
    });
}

QCoro::Task<> RememberedBook::forget(qint64 userId)
{
    return _change([userId](QList<RememberedAccount> cards) {
        cards.removeIf([userId](const RememberedAccount &c) { return c.userId == userId; });
        return cards;
    });
}

QCoro::Task<> RememberedBook::setQuickKey(qint64 userId, QString keyId)
{
    return _change([userId, keyId](QList<RememberedAccount> cards) {
        for (RememberedAccount &c : cards) {
            if (c.userId == userId)
                c = c.copyWith(std::nullopt, std::nullopt, std::nullopt, keyId);
        }
        return cards;
    });
}

} // namespace doz
