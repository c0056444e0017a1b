/*
 * Drives looping animations, deferred callbacks and once-a-second callbacks from one timer that is
 * armed anew for each wake. Their state sits in one Shared object: adding or removing work leads
 * to schedule(), which picks the next wake, and fire() then steps the loops, serves the clock
 * entries, runs the deferred callbacks and plans again. Two repeating second clocks stand beside
 * that timer and obey the same foreground test. The builder classes tie widgets to these sources,
 * joining when the view is shown and leaving when it is hidden.
 */
#include "appearance/paced.h"

#include "appearance/ticker_mode.h"
#include "base/value_notifier.h"

#include "desktop/desktop_presence.h"

#include "engine/clock.h"
#include "base/debug_log.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include <cmath>
#include <optional>
#include <vector>

namespace doz {

namespace {

constexpr qint64 kBeatUs = 50'000;
constexpr qint64 kSecondUs = 1'000'000;

qint64 clockUs()
{
    return Clock::current().nowMs() * 1000;
}

// A monotonic-enough stopwatch on the engine clock, so tests can move it by hand.
struct Stopwatch {
    // Read on construction, so emplace() on the optional that holds a stopwatch starts the count
    // anew. elapsedUs() stops at zero in case the clock is moved back.
    qint64 startUs = clockUs();
    qint64 elapsedUs() const { return std::max<qint64>(0, clockUs() - startUs); }
};

// An entry with keepBeat set waits for a firing where a beat is due; one without it runs at the
// next firing of either kind.
struct Deferred {
    const void *key;
    PacedFn fn;
    bool keepBeat;
};

struct ClockEntry {
    const void *key;
    PacedFn fn;
    // Measured on clockWatch, not in paced time, so it keeps counting while no beat is planned.
    qint64 due;
    quint64 serial; // tells a re-added entry from the one seen in a snapshot
};

struct Shared {
    std::vector<PacedLoop *> live;
    std::vector<Deferred> pending;
    std::vector<ClockEntry> clocks;
    quint64 clockSerial = 0;
    // The time loops take their phase from. It advances only in fire() and cancelTimer(), and only
    // while a beat is planned, so after a stay in the background loops go on from where they
    // stopped.
    qint64 pacedTime = 0;
    // A point in paced time. Empty when no beat is wanted, even if the timer runs for clock
    // entries alone.
    std::optional<qint64> nextBeat;
    Timer beatTimer;
    std::optional<Stopwatch> beatWatch;
    qint64 plannedDelay = 0;
    // Must be set whenever clocks is not empty: schedule() and fire() dereference it without a
    // check.
    std::optional<Stopwatch> clockWatch;
    bool stepping = false;
    bool restartRequest = false;
    bool watchingLifecycle = false;
    // Empty until the first report; an empty optional equals neither true nor false, so that
    // report is never taken for a repeat.
    std::optional<bool> windowVisible;
    AppLifecycle lifecycle = AppLifecycle::unknown;
    bool animationsOff = false;
};

// Built on first use, so a loop that is itself a static object can reach it whatever the order of
// initialisation.
Shared &S()
{
    static Shared s;
    return s;
}

// The distance is the one at planning time, because pacedTime stands still while the timer runs. A
// beat planned 400 ms ahead does not count as near even 10 ms before it is due.
bool beatNear()
{
    auto &s = S();
    return s.beatTimer.isActive() && s.nextBeat && *s.nextBeat - s.pacedTime <= kBeatUs;
}

void schedule(bool clocksChanged = false, bool keepBeat = false, bool restart = false);
void onLifecycle(AppLifecycle state);

AppLifecycle fromQt(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return AppLifecycle::resumed;
    case Qt::ApplicationInactive:
        return AppLifecycle::inactive;
    case Qt::ApplicationHidden:
        return AppLifecycle::hidden;
    case Qt::ApplicationSuspended:
        return AppLifecycle::paused;
    }
    return AppLifecycle::unknown;
}

// Connects once per process. The test reset leaves the flag set, so the connection is not doubled.
void watchLifecycle()
{
    auto &s = S();
    if (s.watchingLifecycle)
        return;
    s.watchingLifecycle = true;
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
                         [](Qt::ApplicationState state) { onLifecycle(fromQt(state)); });
}

void cancelTimer()
{
    auto &s = S();
    if (!s.beatTimer.isActive())
        return;
    // Banks the part of the wait already spent: 20 ms into a 50 ms wait, paced time gains 20 ms
    // and a beat that is kept is 30 ms away. This needs nextBeat, so schedule() clears it only
    // after this call.
    if (s.nextBeat && s.beatWatch)
        s.pacedTime += s.beatWatch->elapsedUs();
    s.beatWatch.reset();
    s.beatTimer.cancel();
}

void fire();

// Plans the next wake. restart works out the beat afresh, clocksChanged keeps the beat but sets
// the timer again, and keepBeat asks for a beat though nothing waits for one. With none of them, a
// running timer is left alone as long as a beat is needed.
void schedule(bool clocksChanged, bool keepBeat, bool restart)
{
    auto &s = S();
    // A firing plans once, at its end; until then changes made by its callbacks leave at most a
    // restart request.
    if (s.stepping) {
        if (restart)
            s.restartRequest = true;
        return;
    }
    restart = restart || s.restartRequest;
    s.restartRequest = false;
    const bool needBeat = (!s.live.empty() || !s.pending.empty()) ? true : keepBeat;
    // With work waiting in the background the timer stops, but the lifecycle is still watched,
    // since the return to the foreground is what plans again.
    if ((!needBeat && s.clocks.empty()) || !pacedForeground()) {
        cancelTimer();
        s.nextBeat.reset();
        if (needBeat || !s.clocks.empty())
            watchLifecycle();
        return;
    }
    watchLifecycle();
    if (s.beatTimer.isActive() && !restart && !clocksChanged && needBeat)
        return;
    cancelTimer();
    std::optional<qint64> delay;
    if (needBeat) {
        if (restart || !s.nextBeat) {
            std::optional<qint64> candidate;
            if (!s.pending.empty() || keepBeat)
                candidate = kBeatUs;
            for (PacedLoop *loop : s.live) {
                // Asks how long the loop rests, counted from the earliest possible beat. With a
                // period of 1 s, a still range of 0.5 to 0.75 and paced time 575,000, that beat
                // has phase 0.625; untilMoving() gives 125,001 and the beat is set at 750,001.
                const qint64 e = loop->untilMoving(s.pacedTime + kBeatUs) + kBeatUs;
                if (!candidate || e < *candidate)
                    candidate = e;
            }
            s.nextBeat = s.pacedTime + *candidate;
        }
        delay = *s.nextBeat - s.pacedTime;
    } else {
        s.nextBeat.reset();
    }
    if (!s.clocks.empty()) {
        qint64 earliest = s.clocks.front().due;
        for (const auto &c : s.clocks)
            earliest = std::min(earliest, c.due);
        qint64 c = earliest - s.clockWatch->elapsedUs();
        if (c <= 0)
            c = kBeatUs;
        // A clock entry gets its own wake only when it is due more than 50 ms before the beat. Due
        // in 300 ms with the beat in 340 ms, it waits for the beat; with the beat in 400 ms, the
        // timer wakes at 300 ms.
        if (!delay || c + kBeatUs < *delay)
            delay = (c + 999) / 1000 * 1000;
    }
    s.plannedDelay = *delay;
    s.beatWatch.emplace();
    // The engine's timers count whole milliseconds; the paced time keeps microseconds and
    // advances by at least the planned delay, so waking a little late never loses time.
    const qint64 ms = std::max<qint64>(0, (*delay + 999) / 1000);
    s.beatTimer.start(ms, [] { fire(); });
}

// stepping is cleared first, or schedule() would merely note the request. A wake for clock entries
// can leave a distant beat planned for resting loops; if callbacks are pending by then, the
// restart pulls that beat in to 50 ms.
void replanAfterFiring(bool ranKeepBeat)
{
    auto &s = S();
    s.stepping = false;
    const bool restart = !s.pending.empty() && s.nextBeat && *s.nextBeat - s.pacedTime > kBeatUs;
    schedule(false, ranKeepBeat, restart);
}

// Loops come first, then clock entries, then deferred callbacks, so what the first two defer can
// still run in this firing. What a deferred callback defers waits for a later one.
void fire()
{
    auto &s = S();
    const qint64 elapsed = s.beatWatch ? s.beatWatch->elapsedUs() : 0;
    s.beatWatch.reset();
    // With a planned delay of 50 ms and 57 ms elapsed, paced time gains 57 ms. With no beat
    // planned it does not move.
    if (s.nextBeat)
        s.pacedTime += std::max(s.plannedDelay, elapsed);
    // False when the timer woke early for a clock entry; nextBeat then stays as planned.
    const bool beatDue = s.nextBeat && s.pacedTime >= *s.nextBeat;
    if (beatDue)
        s.nextBeat.reset();
    s.stepping = true;
    bool ranKeepBeat = false;
    try {
        if (beatDue) {
            const auto snapshot = s.live;
            for (PacedLoop *loop : snapshot) {
                // A loop destroyed by an earlier listener of this beat is gone from the live set.
                if (std::find(s.live.begin(), s.live.end(), loop) != s.live.end())
                    loop->step();
            }
        }
        if (!s.clocks.empty()) {
            const qint64 now = s.clockWatch->elapsedUs();
            const auto snapshot = s.clocks;
            for (const auto &entry : snapshot) {
                if (entry.due > now)
                    continue;
                // Found again by serial, because an earlier callback may have removed this entry,
                // or removed its key and added it anew.
                auto it = std::find_if(s.clocks.begin(), s.clocks.end(),
                                       [&](const ClockEntry &c) { return c.serial == entry.serial; });
                if (it == s.clocks.end() || it->due != entry.due)
                    continue;
                // Keeps the entry on its own one-second grid: due at 1.0 s and served at 3.2 s, it
                // is next due at 1.0 + (2 + 1) = 4.0 s.
                it->due = entry.due + ((now - entry.due) / kSecondUs + 1) * kSecondUs;
                // Copied, since the callback may remove its own entry and would otherwise destroy
                // the function while it runs.
                PacedFn fn = it->fn;
                fn();
            }
        }
        std::vector<Deferred> taken;
        std::vector<Deferred> kept;
        // The queue is settled before the calls below, so a callback can defer or cancel without
        // changing the list being walked.
        for (auto &d : s.pending)
            (beatDue || !d.keepBeat ? taken : kept).push_back(std::move(d));
        s.pending = std::move(kept);
        for (const auto &d : taken)
            ranKeepBeat = ranKeepBeat || d.keepBeat;
        for (const auto &d : taken)
            d.fn();
    } catch (const std::exception &e) {
        zlog(QStringLiteral("paced"), QStringLiteral("listener failed: ") + QString::fromUtf8(typeid(e).name()));
    } catch (...) {
        zlog(QStringLiteral("paced"), QStringLiteral("listener failed"));
    }
    // Reached after an exception too; otherwise stepping would stay set and no further wake would
    // be planned.
    replanAfterFiring(ranKeepBeat);
}

// The minute clock notifies at once on resuming, since its next tick may be up to 60 s away; the
// second clock just starts again.
void onLifecycle(AppLifecycle state)
{
    auto &s = S();
    s.lifecycle = state;
    schedule();
    SecondClock::instance().schedule(false);
    SecondClock::minute().schedule(state == AppLifecycle::resumed);
}

} // namespace

void followWindowPresence(DesktopPresence &presence)
{
    QObject::connect(&presence, &DesktopPresence::visibilityTold, &presence,
                     [](bool visible) { setPacedWindowVisible(visible); });
}

// Repeated reports are dropped, so the refresh of both second clocks happens on a real change to
// visible.
void setPacedWindowVisible(bool visible)
{
    auto &s = S();
    if (s.windowVisible == visible)
        return;
    s.windowVisible = visible;
    schedule();
    SecondClock::instance().schedule(visible);
    SecondClock::minute().schedule(visible);
}

void setPacedLifecycle(AppLifecycle state)
{
    onLifecycle(state);
}

AppLifecycle pacedLifecycle()
{
    return S().lifecycle;
}

bool pacedForeground()
{
    const auto &s = S();
    if (s.windowVisible == false)
        return false;
    switch (s.lifecycle) {
    case AppLifecycle::unknown:
    case AppLifecycle::resumed:
    case AppLifecycle::inactive:
        return true;
    default:
        return false;
    }
}

bool animationsDisabled()
{
    return S().animationsOff;
}

// Stores the flag and tells nobody: phase() sees it at once, but a PacedLoopBuilder starts or
// stops listening at its next sync().
void setAnimationsDisabled(bool disabled)
{
    S().animationsOff = disabled;
}

PacedLoop::PacedLoop(qint64 periodUs, QList<Range> still) : _period(periodUs), _still(std::move(still))
{
    Q_ASSERT(periodUs > 0);
    if (_period <= 0)
        _period = 1; // a zero period is a programming error; keep the arithmetic defined
}

PacedLoop::~PacedLoop()
{
    auto &live = S().live;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    // While other loops stay live the planned beat can stand; at worst it comes earlier than they
    // need.
    if (live.empty())
        schedule();
}

bool PacedLoop::isLive() const
{
    const auto &live = S().live;
    return std::find(live.begin(), live.end(), this) != live.end();
}

// The first listener makes the loop live. If a beat is near, the loop joins it; otherwise the plan
// is made afresh, because the current beat may be set far ahead for resting loops.
PacedLoop::ListenerId PacedLoop::addListener(PacedFn listener)
{
    const ListenerId id = _nextId++;
    _listeners.append({id, std::move(listener)});
    if (isLive())
        return id;
    S().live.push_back(this);
    if (!beatNear())
        schedule(false, false, true);
    return id;
}

void PacedLoop::removeListener(ListenerId id)
{
    _listeners.removeIf([id](const Listener &l) { return l.id == id; });
    if (!_listeners.isEmpty())
        return;
    auto &live = S().live;
    const bool wasLive = isLive();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    if (wasLive && live.empty())
        schedule();
}

// In the background the entry is kept and the timer stays off, so it runs after the return to the
// foreground.
void PacedLoop::defer(const void *key, PacedFn fn, bool keepBeat)
{
    auto &s = S();
    auto it = std::find_if(s.pending.begin(), s.pending.end(), [key](const Deferred &d) { return d.key == key; });
    if (!keepBeat && it == s.pending.end() && pacedForeground() && !s.stepping && !beatNear()) {
        fn();
        return;
    }
    if (it == s.pending.end())
        s.pending.push_back({key, std::move(fn), keepBeat});
    else {
        // The latest function wins and the entry keeps its place in the queue. Once keepBeat has
        // been asked for, a later call without it does not take it back.
        it->fn = std::move(fn);
        it->keepBeat = it->keepBeat || keepBeat;
    }
    if (s.stepping || beatNear())
        return;
    schedule(false, false, true);
}

void PacedLoop::cancel(const void *key)
{
    auto &s = S();
    std::erase_if(s.pending, [key](const Deferred &d) { return d.key == key; });
    if (s.pending.empty() && s.live.empty())
        schedule();
}

// Unlike defer(), a key already present keeps its first function. The first call comes one second
// after adding, so entries are not aligned with one another.
void PacedLoop::addClockListener(const void *key, PacedFn fn)
{
    auto &s = S();
    if (std::any_of(s.clocks.begin(), s.clocks.end(), [key](const ClockEntry &c) { return c.key == key; }))
        return;
    if (!s.clockWatch)
        s.clockWatch.emplace();
    s.clocks.push_back({key, std::move(fn), s.clockWatch->elapsedUs() + kSecondUs, ++s.clockSerial});
    schedule(true);
}

void PacedLoop::removeClockListener(const void *key)
{
    auto &s = S();
    const auto before = s.clocks.size();
    std::erase_if(s.clocks, [key](const ClockEntry &c) { return c.key == key; });
    if (s.clocks.size() == before)
        return;
    // Due times are relative to this watch, so it may be reset only when no entry is left.
    if (s.clocks.empty())
        s.clockWatch.reset();
    schedule(true);
}

// The value at the last firing or cancelled wait; the wait now running is not included.
qint64 PacedLoop::pacedTimeUs()
{
    return S().pacedTime;
}

// Also true when the timer is set for clock entries alone.
bool PacedLoop::beatArmed()
{
    return S().beatTimer.isActive();
}

bool PacedLoop::isStill(double phase) const
{
    return std::any_of(_still.begin(), _still.end(),
                       [phase](const Range &r) { return r.first <= phase && phase <= r.second; });
}

// Returns 0 when t already falls outside the still ranges. Each pass leaves one range, so
// adjoining ranges are crossed in turn, and the limit on passes ends the search when the ranges
// cover the whole period.
qint64 PacedLoop::untilMoving(qint64 t) const
{
    qint64 b = t;
    for (int pass = 0; pass <= _still.size(); ++pass) {
        // In C++ the remainder takes the sign of the dividend; adding the period keeps it within
        // the period for a negative time.
        const qint64 mod = ((b % _period) + _period) % _period;
        const double phase = double(mod) / double(_period);
        const auto range = std::find_if(_still.begin(), _still.end(),
                                        [phase](const Range &r) { return r.first <= phase && phase <= r.second; });
        if (range == _still.end())
            break;
        // Range ends are inclusive, so the extra microsecond is what gets past the end.
        b += qint64(std::ceil((range->second - phase) * double(_period))) + 1;
    }
    return b - t;
}

void PacedLoop::step()
{
    const qint64 mod = ((S().pacedTime % _period) + _period) % _period;
    const double phase = double(mod) / double(_period);
    // The first beat inside a still range is still published, so the view settles on a resting
    // phase. With a range of 0.5 to 0.75, going from 0.45 to 0.5 notifies; going on to 0.55 does
    // not, and value() stays 0.5.
    if (isStill(phase) && isStill(_phase))
        return;
    _phase = phase;
    const auto snapshot = _listeners;
    for (const auto &l : snapshot) {
        // A listener removed by an earlier one in this step must not be called.
        const bool stillThere = std::any_of(_listeners.begin(), _listeners.end(),
                                            [&](const Listener &x) { return x.id == l.id; });
        if (stillThere)
            l.fn();
    }
    if (_listeners.isEmpty()) {
        auto &live = S().live;
        live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
}

// ---- second clocks

struct SecondClock::TimerBox {
    Timer timer;
};

SecondClock::SecondClock(qint64 periodMs) : _period(periodMs), _timer(std::make_unique<TimerBox>()) {}

// Defined here because the unique_ptr needs the complete TimerBox to destroy it.
SecondClock::~SecondClock() = default;

SecondClock &SecondClock::instance()
{
    static auto *clock = new SecondClock(1000); // lives as long as the process
    return *clock;
}

SecondClock &SecondClock::minute()
{
    static auto *clock = new SecondClock(60'000);
    return *clock;
}

SecondClock::ListenerId SecondClock::addListener(PacedFn listener)
{
    const ListenerId id = _nextId++;
    _listeners.append({id, std::move(listener)});
    schedule();
    return id;
}

void SecondClock::removeListener(ListenerId id)
{
    _listeners.removeIf([id](const Listener &l) { return l.id == id; });
    if (_listeners.isEmpty())
        schedule();
}

bool SecondClock::timerRunning() const
{
    return _timer->timer.isActive();
}

void SecondClock::notify()
{
    const auto snapshot = _listeners;
    for (const auto &l : snapshot)
        l.fn();
}

// Brings the timer in line with the listeners and the foreground. A running timer is not
// restarted, so a new listener does not put off the next tick for the others.
void SecondClock::schedule(bool refresh)
{
    if (!_listeners.isEmpty() && pacedForeground()) {
        watchLifecycle();
        if (!_timer->timer.isActive())
            _timer->timer.startRepeating(_period, [this] { notify(); });
        if (refresh)
            notify();
        return;
    }
    _timer->timer.cancel();
    // Listeners still waiting need the lifecycle signal to get their timer back.
    if (!_listeners.isEmpty())
        watchLifecycle();
}

// ---- views

struct PacedLoopBuilder::Impl : QObject {
    QPointer<QWidget> view;
    PacedLoop *loop;
    std::optional<PacedLoop::ListenerId> listening;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == view && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
            sync();
        return false;
    }

    // Compares what is wanted with what is registered, so repeated calls neither add a second
    // listener nor remove one twice.
    void sync()
    {
        const bool want = view && view->isVisible() && !animationsDisabled() && TickerMode::tickersOn(view);
        if (want == listening.has_value())
            return;
        if (want) {
            listening = loop->addListener([this] {
                if (view)
                    view->update();
            });
            view->update();
        } else {
            loop->removeListener(*listening);
            listening.reset();
        }
    }
};

// The loop is held as a plain pointer and must outlive this object, whose destructor may still
// call it. The widget may go first, since the QPointer then turns null.
PacedLoopBuilder::PacedLoopBuilder(QWidget *view, PacedLoop *loop) : d(std::make_unique<Impl>())
{
    d->view = view;
    d->loop = loop;
    view->installEventFilter(d.get());
    QObject::connect(&TickerMode::markers(), &ValueSignal::changed, d.get(), [impl = d.get()] { impl->sync(); });
    d->sync();
}

PacedLoopBuilder::~PacedLoopBuilder()
{
    if (d->listening)
        d->loop->removeListener(*d->listening);
    if (d->view)
        d->view->removeEventFilter(d.get());
}

double PacedLoopBuilder::phase() const
{
    return animationsDisabled() ? 0.0 : d->loop->value();
}

void PacedLoopBuilder::sync()
{
    d->sync();
}

struct PacedListenableBuilder::Impl : QObject {
    QPointer<QWidget> view;
    std::function<void()> rebuild;
    bool listening = false;
    bool pending = false;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == view && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
            sync();
        return false;
    }

    void sync()
    {
        const bool want = view && view->isVisible() && TickerMode::tickersOn(view);
        if (want == listening)
            return;
        // Set before changed(), which ignores calls while not listening. On hiding, drop()
        // withdraws a rebuild still in the queue.
        listening = want;
        drop();
        if (want)
            changed(); // what changed while hidden shows at the next beat
    }

    void changed()
    {
        if (!listening)
            return;
        pending = true;
        // The address of this object is the key, so several changes before the beat share one
        // entry.
        PacedLoop::defer(this, [this] { tick(); });
    }

    void tick()
    {
        // Cleared before the rebuild, so a change reported during it queues another one.
        pending = false;
        if (view && listening && rebuild)
            rebuild();
    }

    void drop()
    {
        if (!pending)
            return;
        pending = false;
        PacedLoop::cancel(this);
    }
};

PacedListenableBuilder::PacedListenableBuilder(QWidget *view, std::function<void()> rebuild)
    : d(std::make_unique<Impl>())
{
    d->view = view;
    d->rebuild = std::move(rebuild);
    view->installEventFilter(d.get());
    QObject::connect(&TickerMode::markers(), &ValueSignal::changed, d.get(), [impl = d.get()] { impl->sync(); });
    // Set directly rather than through sync(), which would queue a rebuild for a view that is
    // already visible.
    d->listening = view->isVisible() && TickerMode::tickersOn(view);
}

PacedListenableBuilder::~PacedListenableBuilder()
{
    // The queued callback captures the Impl, so it has to be withdrawn before the Impl is
    // destroyed.
    d->drop();
    if (d->view)
        d->view->removeEventFilter(d.get());
}

void PacedListenableBuilder::changed()
{
    d->changed();
}

void PacedListenableBuilder::built()
{
    d->drop();
}

bool PacedListenableBuilder::listening() const
{
    return d->listening;
}

bool PacedListenableBuilder::pending() const
{
    return d->pending;
}

void PacedListenableBuilder::sync()
{
    d->sync();
}

struct EverySecond::Impl : QObject {
    QPointer<QWidget> view;
    std::function<void()> tick;
    SecondClock *clock = nullptr;
    std::optional<SecondClock::ListenerId> listening;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == view && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
            sync();
        return false;
    }

    void sync()
    {
        const bool want = view && view->isVisible() && TickerMode::tickersOn(view);
        if (want == listening.has_value())
            return;
        if (want) {
            listening = clock->addListener([this] { fire(); });
            fire(); // what was drawn while hidden is out of date
        } else {
            clock->removeListener(*listening);
            listening.reset();
        }
    }

    void fire()
    {
        if (!view)
            return;
        if (tick)
            tick();
        else
            view->update();
    }
};

// For a view already visible, sync() runs tick before the constructor returns, so what tick uses
// must be ready by then.
EverySecond::EverySecond(QWidget *view, std::function<void()> tick, bool perMinute) : d(std::make_unique<Impl>())
{
    d->view = view;
    d->tick = std::move(tick);
    d->clock = perMinute ? &SecondClock::minute() : &SecondClock::instance();
    view->installEventFilter(d.get());
    QObject::connect(&TickerMode::markers(), &ValueSignal::changed, d.get(), [impl = d.get()] { impl->sync(); });
    d->sync();
}

EverySecond::~EverySecond()
{
    if (d->listening)
        d->clock->removeListener(*d->listening);
    if (d->view)
        d->view->removeEventFilter(d.get());
}

bool EverySecond::listening() const
{
    return d->listening.has_value();
}

void EverySecond::sync()
{
    d->sync();
}

// Paced time, the serial counter and the lifecycle connection carry over. Loops keep their own
// listeners but are no longer live until another is added. Listener ids are not reused, so a late
// removal with an old id finds nothing.
void resetPacedClockForTests()
{
    auto &s = S();
    s.beatTimer.cancel();
    s.beatWatch.reset();
    s.live.clear();
    s.pending.clear();
    s.clocks.clear();
    s.clockWatch.reset();
    s.nextBeat.reset();
    s.stepping = false;
    s.restartRequest = false;
    s.windowVisible.reset();
    s.lifecycle = AppLifecycle::unknown;
    s.animationsOff = false;
    for (SecondClock *c : {&SecondClock::instance(), &SecondClock::minute()}) {
        c->_listeners.clear();
        c->_timer->timer.cancel();
    }
}

} // namespace doz
