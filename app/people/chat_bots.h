#pragma once

// The book of the account's chat partners: bots, groups and persons, each as a BotInfo under its
// chat id, in the order they were first stored. It keeps the person-chat set of the account's own
// client (shared with the node clients) in step: storing a person adds the id there, removing an
// entry leaves the set alone (the chat is still a person chat), clearing empties both.

#include "models/chat_summary.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <memory>
#include <optional>

namespace doz {

class ChatBots {
public:
    using const_iterator = QList<BotInfo>::const_iterator;

    ChatBots() = default;
    explicit ChatBots(std::shared_ptr<QSet<qint64>> people) : _people(std::move(people)) {}

    // The person-chat set this book keeps in step; an unbound book keeps none.
    void bind(std::shared_ptr<QSet<qint64>> people) { _people = std::move(people); }

    std::optional<BotInfo> get(qint64 id) const;
    // The entry, or an empty record when the chat is unknown.
    BotInfo value(qint64 id) const;
    bool contains(qint64 id) const { return _at.contains(id); }
    // A chat already in the book keeps its place.
    void insert(qint64 id, const BotInfo &info);
    std::optional<BotInfo> remove(qint64 id);
    void clear();
    QList<qint64> keys() const { return _keys; }
    qsizetype size() const { return _entries.size(); }
    qsizetype length() const { return _entries.size(); }
    bool isEmpty() const { return _entries.isEmpty(); }

    const_iterator constFind(qint64 id) const;
    const_iterator begin() const { return _entries.cbegin(); }
    const_iterator end() const { return _entries.cend(); }
    const_iterator cbegin() const { return _entries.cbegin(); }
    const_iterator cend() const { return _entries.cend(); }
    const_iterator constEnd() const { return _entries.cend(); }

    // Two books are equal by their entries; the set they are bound to is not compared.
    bool operator==(const ChatBots &other) const { return _keys == other._keys && _entries == other._entries; }

private:
    QList<BotInfo> _entries;      // in insertion order
    QList<qint64> _keys;          // the chat id of each entry
    QHash<qint64, qsizetype> _at; // chat id -> position in _entries
    std::shared_ptr<QSet<qint64>> _people;
};

} // namespace doz
