#pragma once

// The store's size report and one eviction step's progress.

#include <QList>

namespace doz::store {

struct StoreChatSize {
    qint64 chat = 0;
    qint64 count = 0;
    // The chat's share of the store's bytes, in proportion to its accounted message bytes.
    qint64 bytes = 0;
};

struct StoreStats {
    qint64 bytes = 0;
    // Chats that hold messages, largest first.
    QList<StoreChatSize> chats;
    bool running = false;
    qint64 deleted = 0;
    qint64 estimate = 0;
};

struct EvictStep {
    // Messages deleted so far by this eviction, this step included.
    qint64 deleted = 0;
    // Never below `deleted`; equal to it once the target is reached.
    qint64 estimate = 0;
    // Chats this step left without any stored message.
    QList<qint64> emptied;
};

} // namespace doz::store
