#pragma once

#include <QString>

#include <optional>

namespace doz::store {

// The device store's size limit from its stored setting ("zazazid.device-cache.limit-bytes"):
// "0" is no limit; one of the offered sizes (100, 200, 500 or 1024 MiB) is itself; anything else,
// or nothing, is the default of 200 MiB.
std::optional<qint64> storeLimitFrom(const std::optional<QString> &stored);

} // namespace doz::store
