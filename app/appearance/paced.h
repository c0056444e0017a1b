#pragma once

#include <QList>
#include <QPair>
#include <QtGlobal>

#include <functional>
#include <memory>

class QWidget;

namespace doz {

class DesktopPresence;

void resetPacedClockForTests();

using PacedFn = std::function<void()>;

// The application's lifecycle as the paced clock sees it. `unknown` until something reports it.
enum class AppLifecycle { unknown, resumed, inactive, hidden, paused, detached };

// Window presence: the desktop integration reports false while the main window is hidden or
// minimised and true otherwise. Until the first report the window counts as visible.
void setPacedWindowVisible(bool visible);
// Lets the window record drive the clock: a hidden or minimised window stops it.
void followWindowPresence(DesktopPresence &presence);
// The lifecycle, reported by the host (the Qt application state is followed as well once the
// clock is in use).
void setPacedLifecycle(AppLifecycle state);
// The lifecycle last reported (`unknown` until the first report).
AppLifecycle pacedLifecycle();
// True while the window is visible and the lifecycle is unknown, resumed or inactive.
bool pacedForeground();

// The platform's accessibility request to show no animations.
bool animationsDisabled();
void setAnimationsDisabled(bool disabled);

// A looping animation driven by the one shared 50 ms beat. The loop is live while it has
// listeners; every live loop's phase comes from the shared paced time, so two loops of equal
// period are always in step. Phases inside a still range show no motion: the loop is not
// notified there and, while every live loop rests, no beat is planned at all.
class PacedLoop {
public:
    using Range = QPair<double, double>; // inclusive ends within 0..1
    using ListenerId = quint64;

    explicit PacedLoop(qint64 periodUs, QList<Range> still = {});
    ~PacedLoop();
    PacedLoop(const PacedLoop &) = delete;
    PacedLoop &operator=(const PacedLoop &) = delete;

    qint64 periodUs() const { return _period; }
    const QList<Range> &still() const { return _still; }
    // The phase published at the last beat that moved the loop.
    double value() const { return _phase; }
    bool isLive() const;

    ListenerId addListener(PacedFn listener);
    void removeListener(ListenerId id);

    // Runs fn once at the next firing of the paced clock. The key names the callback: deferring
    // the same key again before it runs keeps one entry. With keepBeat false it runs at once
    // when in the foreground, outside a firing and with no beat near.
    static void defer(const void *key, PacedFn fn, bool keepBeat = true);
    static void cancel(const void *key);
    // Once-a-second callbacks served by the same timer; missed seconds are skipped.
    static void addClockListener(const void *key, PacedFn fn);
    static void removeClockListener(const void *key);

    // For diagnostics and tests.
    static qint64 pacedTimeUs();
    static bool beatArmed();

    // The paced clock's step for one loop at a beat.
    void step();
    bool isStill(double phase) const;
    qint64 untilMoving(qint64 pacedUs) const;

private:
    struct Listener {
        ListenerId id;
        PacedFn fn;
    };
    qint64 _period;
    QList<Range> _still;
    double _phase = 0.0;
    QList<Listener> _listeners;
    ListenerId _nextId = 1;
};

// A shared ticker for views that show running time: one per second and one per minute, each
// with its own repeating timer that runs only while it has listeners in the foreground.
class SecondClock {
public:
    using ListenerId = quint64;

    static SecondClock &instance(); // every second
    static SecondClock &minute();   // every 60 seconds, counted from when its timer starts

    ListenerId addListener(PacedFn listener);
    void removeListener(ListenerId id);
    bool hasListeners() const { return !_listeners.isEmpty(); }
    bool timerRunning() const;

    void schedule(bool refresh = false);

private:
    friend void resetPacedClockForTests();
    explicit SecondClock(qint64 periodMs);
    ~SecondClock();
    void notify();
    struct Listener {
        ListenerId id;
        PacedFn fn;
    };
    qint64 _period;
    QList<Listener> _listeners;
    ListenerId _nextId = 1;
    struct TimerBox;
    std::unique_ptr<TimerBox> _timer;
};

// Repaints a widget at every beat that moves its loop, while the widget is shown and
// animations are allowed; phase() is what to paint (0 with animations off).
class PacedLoopBuilder {
public:
    PacedLoopBuilder(QWidget *view, PacedLoop *loop);
    ~PacedLoopBuilder();
    PacedLoopBuilder(const PacedLoopBuilder &) = delete;
    PacedLoopBuilder &operator=(const PacedLoopBuilder &) = delete;

    double phase() const;
    // Starts or stops listening after the view was shown or hidden, or animations changed.
    void sync();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Rebuilds a view after what it shows changed, no earlier than the next paced beat: several
// changes between two beats give one rebuild. It listens while the view is shown; changes made
// while the application is in the background wait for its return. Callers connect the signals
// of what the view follows to changed().
class PacedListenableBuilder {
public:
    PacedListenableBuilder(QWidget *view, std::function<void()> rebuild);
    ~PacedListenableBuilder();
    PacedListenableBuilder(const PacedListenableBuilder &) = delete;
    PacedListenableBuilder &operator=(const PacedListenableBuilder &) = delete;

    // What the view shows changed.
    void changed();
    // The view was rebuilt for another reason: it shows the change already.
    void built();
    bool listening() const;
    // A rebuild waits for the next beat.
    bool pending() const;
    // Starts or stops listening after the view was shown or hidden.
    void sync();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Redraws a view on the shared second clock (or, for EveryMinute, the minute clock) while the
// view is shown; tick runs at each notification (the view's update() when none is given).
class EverySecond {
public:
    EverySecond(QWidget *view, std::function<void()> tick = {}, bool perMinute = false);
    virtual ~EverySecond();
    EverySecond(const EverySecond &) = delete;
    EverySecond &operator=(const EverySecond &) = delete;

    bool listening() const;
    // Starts or stops listening after the view was shown or hidden.
    void sync();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

class EveryMinute : public EverySecond {
public:
    explicit EveryMinute(QWidget *view, std::function<void()> tick = {}) : EverySecond(view, std::move(tick), true) {}
};

// Forgets the shared clock state (loops, deferred callbacks, clock listeners, second-clock
// listeners, window presence) and cancels every timer; tests call it between cases so no timer
// outlives its clock.
void resetPacedClockForTests();

} // namespace doz
