/*
 * Stores the entries and their ids in two parallel lists, with a hash from id to list position.
 * Lookups go through the hash, while iteration follows the lists and so keeps insertion order. A
 * change has to leave the three in step.
 */
#include "people/chat_bots.h"

namespace doz {

std::optional<BotInfo> ChatBots::get(qint64 id) const
{
    const auto at = _at.constFind(id);
    if (at == _at.cend())
        return std::nullopt;
    return _entries.at(*at);
}

BotInfo ChatBots::value(qint64 id) const
{
    return get(id).value_or(BotInfo{});
}

void ChatBots::insert(qint64 id, const BotInfo &info)
{
    // Done before the lookup, so replacing an entry with a person also records the id.
    if (info.isPerson && _people)
        _people->insert(id);
    const auto at = _at.constFind(id);
    if (at != _at.cend()) {
        _entries[*at] = info;
        return;
    }
    _at.insert(id, _entries.size());
    _entries.append(info);
    _keys.append(id);
}

std::optional<BotInfo> ChatBots::remove(qint64 id)
{
    const auto at = _at.constFind(id);
    if (at == _at.cend())
        return std::nullopt;
    const qsizetype index = *at;
    _at.erase(at);
    BotInfo removed = _entries.takeAt(index);
    _keys.removeAt(index);
    // Later entries moved down one: removing index 1 of 4 turns positions 2 and 3 into 1 and 2.
    for (qsizetype i = index; i < _keys.size(); ++i)
        _at[_keys.at(i)] = i;
    return removed;
}

void ChatBots::clear()
{
    _entries.clear();
    _keys.clear();
    _at.clear();
    if (_people)
        _people->clear();
}

ChatBots::const_iterator ChatBots::constFind(qint64 id) const
{
    const auto at = _at.constFind(id);
    return at == _at.cend() ? _entries.cend() : _entries.cbegin() + *at;
}

} // namespace doz
