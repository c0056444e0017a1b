#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace doz {

class Timer;

// Easing curves the shared controls use.
double easeOutCubic(double t);
double easeInCubic(double t);

// A value that moves between 0 and 1 over a fixed time, on Clock::current() so tests drive it
// with the manual clock. It repaints its owner at about 60 frames a second while running and
// lands exactly on its target when the duration has passed.
class Motion : public QObject {
    Q_OBJECT
public:
    explicit Motion(qint64 durationMs, QObject *parent = nullptr);
    ~Motion() override;

    // Raw value, 0..1.
    double value() const;
    void setValue(double value); // stops any run
    bool isRunning() const;
    // +1 while running forward, -1 in reverse, 0 at rest.
    int direction() const { return _running ? _direction : 0; }

    // Where the value stands: at 0, heading up, heading down, or at 1. A run stopped halfway
    // keeps the status of its direction.
    enum class Status { dismissed, forward, reverse, completed };
    Status status() const { return _status; }

    void forward() { animateTo(1.0, _duration); }
    void reverse() { animateTo(0.0, _duration); }
    // Runs to target over ms along curve (linear when empty); done runs once at the end unless
    // the run is replaced or stopped.
    void animateTo(double target, qint64 ms, std::function<double(double)> curve = {}, std::function<void()> done = {});
    void stop();

    qint64 duration() const { return _duration; }

signals:
    void changed(double value);
    void finished();
    void statusChanged(Motion::Status status);

private:
    void frame();
    void finish();
    void halt();
    void updateStatus();

    qint64 _duration;
    double _value = 0.0;
    double _from = 0.0;
    double _target = 0.0;
    qint64 _startMs = 0;
    qint64 _runMs = 0;
    int _direction = 0;
    bool _running = false;
    Status _status = Status::dismissed;
    std::function<double(double)> _curve;
    std::function<void()> _done;
    std::unique_ptr<Timer> _frames;
    std::unique_ptr<Timer> _end;
};

} // namespace doz
