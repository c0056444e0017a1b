#include "search/quiet_timer.h"

namespace doz {

QuietTimer::QuietTimer(qint64 delayMs)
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
    emit elapsed(); // last: the listener may drop this timer
}

} // namespace doz
