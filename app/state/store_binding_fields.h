#pragma once

// The session part of the store binding, shared by its sources.

#include "engine/clock.h"
#include "state/store_binding.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>

namespace doz {

struct StoreBinding::Fields {
    bool _storeOpening = false;          // an open was started in this session (kept whatever its outcome)
    bool _storeBooted = false;           // the store holds this session's data: no snapshot is written
    std::optional<QString> _storeDigest; // the session digest last written to the cache-session record
    bool _diskFullTold = false;
    QList<qint64> _dirtySummaries; // summaries to record at the next flush, in the order they changed
    QSet<qint64> _dirtySet;
    bool _homesDirty = false;
    Timer _flushTimer;
    bool _entered = false;    // the signed-in session was entered; cache writes are allowed
    bool _cacheBound = false; // the chats of this session may be written to the device
    // (chat, message) pairs being removed with an animation and pairs known deleted: never stored.
    QSet<std::pair<qint64, qint64>> _vanishedKeys;
    QSet<std::pair<qint64, qint64>> deletedPairs;
};

} // namespace doz
