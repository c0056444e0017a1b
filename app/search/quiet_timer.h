#pragma once

// A debounce on the engine clock: runs its action once the delay has passed without being
// cancelled. When its timer fires late (a busy event loop), it waits up to three more short steps
// so that typing which the loop could not take in yet is not overtaken.

#include "engine/clock.h"

#include <functional>

namespace doz {

class QuietTimer {
public:
    static constexpr qint64 kLateMs = 50;
    static constexpr qint64 kRearmMs = 100;
    static constexpr int kMaxRearms = 3;

    // Arms itself at once.
    QuietTimer(qint64 delayMs, std::function<void()> action);
    QuietTimer(const QuietTimer &) = delete;
    QuietTimer &operator=(const QuietTimer &) = delete;

    void cancel() { _timer.cancel(); }
    bool isActive() const { return _timer.isActive(); }
    int rearms() const { return _rearms; }

private:
    void _arm(qint64 delayMs);
    void _fired();

    std::function<void()> _action;
    Timer _timer;
    qint64 _dueMs = 0;
    int _rearms = 0;
};

} // namespace doz
