/*
 * Holds the in-memory store, a plain hash table whose coroutines finish without waiting, and the
 * prefix test that marks upload keys for removal.
 */
#include "net/local_store.h"

namespace doz {

LocalStore::~LocalStore() = default;

bool LocalStore::isLegacyUploadKey(const QString &key)
{
    return key.startsWith(QLatin1String("zazazid.store_upload."));
}

QCoro::Task<std::optional<QString>> MemoryStore::read(QString key)
{
    const auto it = _values.constFind(key);
    if (it == _values.cend())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<> MemoryStore::write(QString key, QString value)
{
    if (value.isEmpty())
        _values.remove(key);
    else
        _values.insert(key, value);
    co_return;
}

QCoro::Task<> MemoryStore::removeLegacyUploads()
{
    // erase() already returns the next entry, so only the other branch advances; advancing in both
    // would skip entries.
    for (auto it = _values.begin(); it != _values.end();) {
        if (isLegacyUploadKey(it.key()))
            it = _values.erase(it);
        else
            ++it;
    }
    co_return;
}

} // namespace doz
