#pragma once

// A store connection that fails on demand: the next tries to apply a batch, or the next reads,
// throw the SQLite result codes queued here; a named request kills the worker. Thread-safe, since
// the worker calls it on its own thread.

#include "store/store_host.h"
#include "store/store_sql.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace doz::store::test {

class FakeFaults : public StoreFaults {
public:
    // Codes for the next tries to apply; 0 lets one try through.
    void failApplies(std::initializer_list<int> codes)
    {
        std::lock_guard lock(_m);
        _apply.insert(_apply.end(), codes);
    }
    void failReads(std::initializer_list<int> codes)
    {
        std::lock_guard lock(_m);
        _read.insert(_read.end(), codes);
    }
    void killOn(const QString &op)
    {
        std::lock_guard lock(_m);
        _kill = op;
    }
    std::vector<StoreBatch> applied()
    {
        std::lock_guard lock(_m);
        return _applied;
    }
    int tries()
    {
        std::lock_guard lock(_m);
        return _tries;
    }
    std::vector<StoreRead> reads()
    {
        std::lock_guard lock(_m);
        return _reads;
    }
    std::vector<std::pair<qint64, bool>> evictions()
    {
        std::lock_guard lock(_m);
        return _evictions;
    }

    // While held, a try to apply waits on the worker thread until released (a statement that does
    // not end).
    void holdApplies(bool held)
    {
        std::lock_guard lock(_m);
        _held = held;
        _changed.notify_all();
    }
    bool holding()
    {
        std::lock_guard lock(_m);
        return _holding;
    }

    void request(const QString &op) override
    {
        std::lock_guard lock(_m);
        if (!_kill.isEmpty() && op == _kill)
            throw std::runtime_error("worker killed");
    }
    void apply(const StoreBatch &batch) override
    {
        std::unique_lock lock(_m);
        _holding = _held;
        _changed.wait(lock, [this] { return !_held; });
        _holding = false;
        ++_tries;
        if (!_apply.empty()) {
            const int code = _apply.front();
            _apply.pop_front();
            if (code)
                throw SqliteException(code, "injected failure");
        }
        _applied.push_back(batch);
    }
    void read(const StoreRead &read) override
    {
        std::lock_guard lock(_m);
        _reads.push_back(read);
        if (!_read.empty()) {
            const int code = _read.front();
            _read.pop_front();
            if (code)
                throw SqliteException(code, "injected failure");
        }
    }
    void evicting(qint64 limit, bool forSpace) override
    {
        std::lock_guard lock(_m);
        _evictions.emplace_back(limit, forSpace);
    }

private:
    std::mutex _m;
    std::condition_variable _changed;
    bool _held = false, _holding = false;
    std::deque<int> _apply, _read;
    QString _kill;
    std::vector<StoreBatch> _applied;
    std::vector<StoreRead> _reads;
    std::vector<std::pair<qint64, bool>> _evictions;
    int _tries = 0;
};

} // namespace doz::store::test
