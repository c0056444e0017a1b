#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

using TimerId = quint64;

// The one source of time and timers. Everything whose delay a test must pin down asks this
// instead of the wall clock or a raw QTimer, so tests can swap in ManualClock and advance time.
class Clock {
public:
    Clock();
    virtual ~Clock();

    // Wall time in milliseconds since the Unix epoch.
    virtual qint64 nowMs() const = 0;
    QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(nowMs()); }

    // Runs fn once after ms. When context is given and destroyed first, fn never runs.
    virtual TimerId singleShot(qint64 ms, QObject *context, std::function<void()> fn) = 0;
    // Runs fn every ms until cancelled (or context is destroyed).
    virtual TimerId repeating(qint64 ms, QObject *context, std::function<void()> fn) = 0;
    // Cancelling an unknown or finished timer is harmless.
    virtual void cancel(TimerId id) = 0;
    virtual bool isActive(TimerId id) const = 0;
    // Timers armed right now; idle code should leave this at zero.
    virtual int armedCount() const = 0;
    // The ids of the timers armed right now, oldest first (the ones armedCount counts).
    virtual QList<TimerId> armedIds() const = 0;

    // The clock in force for the process (the system clock unless a test set another).
    static Clock &current();
    static void setCurrent(Clock *clock);

    // Each clock made in the process has a serial of its own; a timer checks with it that the clock
    // it was armed on still exists before it cancels there (a test's clock can die before a widget
    // deleted later cancels its timer).
    quint64 serial() const { return _serial; }
    static bool alive(const Clock *clock, quint64 serial);

private:
    quint64 _serial;
};

// Real time on the Qt event loop.
class SystemClock final : public Clock {
public:
    SystemClock();
    ~SystemClock() override;
    qint64 nowMs() const override;
    TimerId singleShot(qint64 ms, QObject *context, std::function<void()> fn) override;
    TimerId repeating(qint64 ms, QObject *context, std::function<void()> fn) override;
    void cancel(TimerId id) override;
    bool isActive(TimerId id) const override;
    int armedCount() const override;
    QList<TimerId> armedIds() const override;

private:
    TimerId start(qint64 ms, bool repeat, QObject *context, std::function<void()> fn);
    struct Impl;
    Impl *d;
};

// Test time: nothing moves until advance(); due timers fire in order of their due time, and
// timers due at the same moment in the order they were armed.
class ManualClock final : public Clock {
public:
    explicit ManualClock(qint64 startMs = 1'700'000'000'000);
    qint64 nowMs() const override { return _now; }
    TimerId singleShot(qint64 ms, QObject *context, std::function<void()> fn) override;
    TimerId repeating(qint64 ms, QObject *context, std::function<void()> fn) override;
    void cancel(TimerId id) override;
    bool isActive(TimerId id) const override;
    int armedCount() const override;
    QList<TimerId> armedIds() const override;
    // When an armed timer fires next and its interval (0 for a single shot); none for an unknown id.
    std::optional<std::pair<qint64, qint64>> dueAndInterval(TimerId id) const;

    // Moves time forward by ms, firing every timer that falls due on the way (also timers armed
    // by the ones that fire, when they fall due within the span). Returns how many fired.
    int advance(qint64 ms);
    // Sets the wall time without firing anything (a jump of the system clock).
    void setNow(qint64 ms) { _now = ms; }
    // Due time of the next armed timer, or -1.
    qint64 nextDue() const;
    // How many timers have fired since the clock was made.
    quint64 fired() const { return _fired; }

private:
    struct Entry {
        qint64 due;
        qint64 interval; // 0 for single shot
        QPointer<QObject> context;
        bool hasContext;
        std::function<void()> fn;
    };
    TimerId arm(qint64 ms, qint64 interval, QObject *context, std::function<void()> fn);

    qint64 _now;
    TimerId _nextId = 1;
    quint64 _fired = 0;
    std::map<TimerId, Entry> _timers;
};

// Makes a clock current for a scope (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock &clock) : _previous(&Clock::current()) { Clock::setCurrent(&clock); }
    ~ScopedClock() { Clock::setCurrent(_previous); }
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;

private:
    Clock *_previous;
};

// A timer handle that cancels its timer when it goes away or is re-armed.
class Timer {
public:
    explicit Timer(Clock *clock = nullptr) : _clock(clock) {}
    ~Timer() { cancel(); }
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    void start(qint64 ms, std::function<void()> fn);
    void startRepeating(qint64 ms, std::function<void()> fn);
    void cancel();
    bool isActive() const;
    // Two timers compare by whether they are armed (a fresh session holds none armed).
    bool operator==(const Timer &other) const { return isActive() == other.isActive(); }

private:
    Clock &clock() const { return _clock ? *_clock : Clock::current(); }
    Clock *_clock;
    Clock *_armedOn = nullptr; // the clock the running timer lives on
    quint64 _armedSerial = 0;
    TimerId _id = 0;
};

// Suspends the calling coroutine for ms on the given clock (the current one by default).
QCoro::Task<> sleepFor(qint64 ms, Clock *clock = nullptr);

} // namespace doz
