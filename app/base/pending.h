#pragma once

// A future of nothing that many may wait for: the pending sign-out, the teardown's slow part, the
// last session-token write. The task behind it runs on by itself; waiters see its end, and with
// `wait` also its failure.

#include "base/await_gate.h"

#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace doz {

// A bounded wait ran out.
class WaitTimedOut : public std::runtime_error {
public:
    WaitTimedOut() : std::runtime_error("timed out") {}
};

class Pending {
public:
    Pending() = default; // none

    // Starts driving the task; its outcome is kept for every waiter.
    static Pending of(QCoro::Task<> task);
    // Already completed.
    static Pending completed();

    bool isNull() const { return !_outcome; }
    explicit operator bool() const { return bool(_outcome); }
    bool done() const { return !_outcome || _outcome->done(); }
    bool operator==(const Pending &other) const { return _outcome == other._outcome; }

    // Completes with the task; rethrows its failure. A none completes at once.
    QCoro::Task<> wait() const;
    // The same, failing with WaitTimedOut once ms pass first (the task runs on).
    QCoro::Task<> within(qint64 ms) const;
    // Never fails: completes when the task ended either way, or after ms when a limit is given.
    QCoro::Task<> settled(std::optional<qint64> ms = std::nullopt) const;

private:
    struct Nothing {};
    std::shared_ptr<SharedOutcome<Nothing>> _outcome;
};

// The type name of a failure, for the one debug line that reports it.
QString failureTypeName(const std::exception_ptr &failure);

} // namespace doz
