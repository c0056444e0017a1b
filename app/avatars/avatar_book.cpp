/*
 * Keeps an in-memory map from id to avatar key and signals its changes; the map is updated before
 * either signal goes out, so a listener that calls of() reads the new state.
 */
#include "avatars/avatar_book.h"

namespace doz {

AvatarBook &AvatarBook::instance()
{
    static AvatarBook *book = new AvatarBook(); // lives as long as the process
    return *book;
}

void AvatarBook::learn(qint64 id, const QString &key)
{
    const auto held = _keys.constFind(id);
    if (held != _keys.cend() && *held == key)
        return;
    _keys.insert(id, key);
    emit learned(id);
}

QString AvatarBook::of(qint64 id, const QString &fallback) const
{
    return _keys.value(id, fallback);
}

void AvatarBook::clear()
{
    if (_keys.isEmpty())
        return;
    _keys.clear();
    emit cleared();
}

} // namespace doz
