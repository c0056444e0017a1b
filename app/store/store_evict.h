#pragma once

// Size accounting and eviction: keeps the store file under its size limit by deleting the oldest
// messages of the least recently used chats in small committed steps.

#include "store/store_stats.h"

#include <QString>

#include <memory>
#include <optional>

namespace doz::store {

class Db;

// The first figures of an eviction: the target (90 % of the limit) and how many messages it is
// expected to delete.
struct EvictPlan {
    qint64 target = 0;
    qint64 estimate = 0;
};
EvictPlan evictPlan(qint64 limit, qint64 used, qint64 total);

class StoreEvictor {
public:
    // One running eviction: each next() performs and commits one step; none once it is over.
    class Run {
    public:
        std::optional<EvictStep> next();

    private:
        friend class StoreEvictor;
        Run(StoreEvictor *evictor, qint64 limit) : _evictor(evictor), _limit(limit) {}
        StoreEvictor *_evictor;
        qint64 _limit;
        bool _started = false;
        bool _done = false;
        qint64 _used = 0;
        qint64 _target = 0;
        qint64 _estimate = 0;
        qint64 _deleted = 0;
    };

    StoreEvictor(std::shared_ptr<Db> db, QString path);

    // Pages in use plus the current write-ahead log.
    qint64 usedBytes();
    // Lazily evaluated: nothing happens until the first next().
    Run evict(qint64 limit);
    void walCheckpointIfOver();
    // Returns free pages to the file system.
    void shrink();
    StoreStats stats();
    // Empties the store but keeps chat rows, homes, marks and meta; returns the new connection.
    std::shared_ptr<Db> recreate();
    // Deletes the chat's messages with their content overwritten in the file, then compacts.
    void secureWipeChat(qint64 chat);

    std::shared_ptr<Db> db() const { return _db; }

private:
    struct Victim {
        qint64 chat = 0;
        qint64 home = 0;
        std::vector<qint64> rids;
        qint64 last = 0;
    };
    std::optional<Victim> _next();
    qint64 _length(const QString &suffix) const;

    std::shared_ptr<Db> _db;
    QString _path;
};

} // namespace doz::store
