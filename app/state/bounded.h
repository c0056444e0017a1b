#pragma once

// Waits on the device's account records with a limit: a keychain that hangs on a prompt or fails
// must not hold up the screens. The task runs on after losing; its late result is dropped.

#include "api/api_race.h"
#include "state/state_guard.h"

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// The device's account records are waited for at most this long.
inline constexpr qint64 kAccountRecordWaitMs = 3000;

struct RecordWaitOver {};

// The task's value within ms on the engine clock; none after a failure or a time-out.
template<typename T>
QCoro::Task<std::optional<T>> bounded(QCoro::Task<T> task, qint64 ms = kAccountRecordWaitMs)
{
    std::optional<T> out;
    try {
        auto raced = endpoint::withDeadline(std::move(task), ms, [] { return RecordWaitOver{}; });
        T value = co_await raced;
        out.emplace(std::move(value));
    } catch (...) {
    }
    co_return out;
}

inline QCoro::Task<Done> asDone(QCoro::Task<> task)
{
    co_await task;
    co_return Done{};
}

// True when the task completed within ms; false after a failure or a time-out.
inline QCoro::Task<bool> boundedDone(QCoro::Task<> task, qint64 ms = kAccountRecordWaitMs)
{
    auto done = asDone(std::move(task));
    auto raced = bounded(std::move(done), ms);
    std::optional<Done> out = co_await raced;
    co_return out.has_value();
}

} // namespace doz
