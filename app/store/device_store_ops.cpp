/*
 * Turns the stored limit setting into a byte count, where nullopt means no limit; a missing or
 * unusable setting gives the default, so it can't lift the limit.
 */
#include "store/device_store_ops.h"

#include "store/device_store.h"

namespace doz::store {

std::optional<qint64> storeLimitFrom(const std::optional<QString> &stored)
{
    if (!stored)
        return kDefaultStoreLimit;
    bool ok = false;
    const qint64 value = stored->toLongLong(&ok);
    if (!ok)
        return kDefaultStoreLimit;
    if (value == 0)
        return std::nullopt;
    switch (value) {
    case 104857600:
    case 209715200:
    case 524288000:
    case 1073741824:
        return value;
    default:
        return kDefaultStoreLimit;
    }
}

} // namespace doz::store
