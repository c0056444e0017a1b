#pragma once

// One page of an origin's catch-up difference: the mark it brings the account to, whether more
// pages follow, and whether the origin asks for a full refetch instead. The rest of the page is
// read by the step that applies it.

#include "sync/sync_mark.h"

#include <QJsonObject>

namespace doz {

struct Difference {
    SyncMark mark;
    bool more = false;
    bool reset = false;
    QJsonObject body; // the answer as it came
    bool operator==(const Difference &) const = default;
};

} // namespace doz
