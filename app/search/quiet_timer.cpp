#include "search/quiet_timer.h"

namespace doz {

QuietTimer::QuietTimer(qint64 delayMs, std::function<void()> action) : _action(std::move(action))
{
    _arm(delayMs);
}

void QuietTimer::_arm(qint64 delayMs)
{
    _dueMs = Clock::current().nowMs() + delayMs;
    _timer.start(delayMs, [this] { _fired(); });
}

void QuietTimer::_fired()
{
    if (Clock::current().nowMs() - _dueMs > kLateMs && _rearms < kMaxRearms) {
        ++_rearms;
        _arm(kRearmMs);
        return;
    }
    // The action may drop this timer: nothing of it is touched afterwards.
    const std::function<void()> action = _action;
    action();
}

} // namespace doz
