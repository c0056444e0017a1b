/*
 * Moves a number between 0 and 1 with two timers: a repeating one that recomputes it from elapsed
 * clock time and a single one that lands it on the target. A new run, a set value and a stop each
 * go through halt first, so one run at most is pending. Signals can run listeners on the spot, and
 * these may start or stop a run before the emitting method returns.
 */
#include "widgets/controls/motion.h"

#include "appearance/ticker_mode.h"
#include "engine/clock.h"

#include <algorithm>

namespace doz {

double easeOutCubic(double t)
{
    const double u = 1.0 - t;
    return 1.0 - u * u * u;
}

double easeInCubic(double t)
{
    return t * t * t;
}

namespace {
constexpr qint64 kFrameMs = 16;
}

Motion::Motion(qint64 durationMs, QObject *parent)
    : QObject(parent), _duration(durationMs), _frames(std::make_unique<Timer>()), _end(std::make_unique<Timer>())
{
}

Motion::~Motion() = default;

double Motion::value() const
{
    return _value;
}

bool Motion::isRunning() const
{
    return _running;
}

void Motion::setValue(double value)
{
    halt();
    _value = std::clamp(value, 0.0, 1.0);
    emit changed(_value);
    updateStatus();
}

void Motion::stop()
{
    halt();
    updateStatus();
}

void Motion::halt()
{
    _running = false;
    // Dropping the callback here is why a replaced or stopped run ends without calling it.
    _done = {};
    _frames->cancel();
    _end->cancel();
}

void Motion::updateStatus()
{
    Status status;
    if (_running)
        status = _direction > 0 ? Status::forward : Status::reverse;
    else if (_value <= 0.0)
        status = Status::dismissed;
    else if (_value >= 1.0)
        status = Status::completed;
    else
        status = _direction < 0 ? Status::reverse : Status::forward;
    if (status == _status)
        return;
    _status = status;
    emit statusChanged(status);
}

void Motion::animateTo(double target, qint64 ms, std::function<double(double)> curve, std::function<void()> done)
{
    halt();
    _from = _value;
    _target = std::clamp(target, 0.0, 1.0);
    _direction = _target >= _from ? 1 : -1;
    _curve = std::move(curve);
    _done = std::move(done);
    _runMs = std::max<qint64>(0, ms);
    _startMs = Clock::current().nowMs();
    _running = true;
    updateStatus();
    if (!_running)
        return; // a listener of the status replaced or stopped the run
    // Landing at once also keeps frame from dividing by a zero _runMs.
    if (_runMs == 0) {
        finish();
        return;
    }
    _frames->startRepeating(kFrameMs, [this] { frame(); });
    _end->start(_runMs, [this] { finish(); });
}

void Motion::frame()
{
    // Under a switched-off subtree the frames stand still; the end still lands on time.
    if (!_running || !TickerMode::tickersOn(parent()))
        return;
    // Elapsed time, not a frame count: 50 ms into a 200 ms run gives t = 0.25, which easeOutCubic
    // turns into about 0.58.
    const double t = std::clamp(double(Clock::current().nowMs() - _startMs) / double(_runMs), 0.0, 1.0);
    const double c = _curve ? _curve(t) : t;
    _value = _from + (_target - _from) * c;
    emit changed(_value);
}

void Motion::finish()
{
    _frames->cancel();
    _end->cancel();
    _running = false;
    _value = _target;
    // Moved to a local first, so a listener that starts another run can store its own _done
    // without losing this one.
    auto done = std::move(_done);
    _done = {};
    emit changed(_value);
    updateStatus();
    emit finished();
    if (done)
        done();
}

} // namespace doz
