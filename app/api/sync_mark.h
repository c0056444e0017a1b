#pragma once

// A position in an origin's numbering of changes for the account: positions of different epochs
// are not comparable.

#include <QString>

namespace doz {

struct SyncMark {
    QString epoch;
    qint64 pts = 0;
    bool operator==(const SyncMark &) const = default;
};

} // namespace doz
