#include "api/pong_watch.h"

namespace doz {

PongWatch::PongWatch(qint64 lostAfterMs, Clock *clock)
    : _lostAfterMs(lostAfterMs), _lostTimer(clock), _suspectTimer(clock)
{
}

void PongWatch::asked()
{
    if (_lostTimer.isActive())
        return; // the deadlines of the first unanswered ping hold
    _suspectTimer.start(kSuspectAfterMs, [this] {
        _suspect = true;
        emit suspectChanged(true);
    });
    _lostTimer.start(_lostAfterMs, [this] {
        heard();
        emit lost(); // last: the owner may drop this watch from inside
    });
}

void PongWatch::heard()
{
    _lostTimer.cancel();
    _suspectTimer.cancel();
    if (_suspect) {
        _suspect = false;
        emit suspectChanged(false);
    }
}

} // namespace doz
