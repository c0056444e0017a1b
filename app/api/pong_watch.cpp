#include "api/pong_watch.h"

namespace doz {

PongWatch::PongWatch(qint64 lostAfterMs, std::function<void()> onLost, std::function<void(bool)> onSuspect,
                     Clock *clock)
    : _lostAfterMs(lostAfterMs), _onLost(std::move(onLost)), _onSuspect(std::move(onSuspect)), _lostTimer(clock),
      _suspectTimer(clock)
{
}

void PongWatch::asked()
{
    if (_lostTimer.isActive())
        return; // the deadlines of the first unanswered ping hold
    _suspectTimer.start(kSuspectAfterMs, [this] {
        _suspect = true;
        if (_onSuspect)
            _onSuspect(true);
    });
    _lostTimer.start(_lostAfterMs, [this] {
        // Copied first: the owner may drop this watch from inside the callback.
        auto lost = _onLost;
        heard();
        if (lost)
            lost();
    });
}

void PongWatch::heard()
{
    _lostTimer.cancel();
    _suspectTimer.cancel();
    if (_suspect) {
        _suspect = false;
        if (_onSuspect)
            _onSuspect(false);
    }
}

} // namespace doz
