/*
 * Supplies time and timers through one replaceable clock, either real time on Qt timers or time
 * moved by hand with advance(). A clock enters itself with a serial in a mutex-guarded table, and
 * Timer asks that table whether the clock it armed on still exists before touching it. Timer and
 * sleepFor() both work on the given clock or else the current one.
 */
#include "engine/clock.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <limits>

namespace doz {

namespace {
QMutex g_liveLock;
quint64 g_lastSerial = 0;

// Built on first use inside a Clock constructor, so it is complete before the static system clock
// is and outlives it at exit, when ~Clock still needs it.
QHash<const Clock *, quint64> &liveClocks()
{
    static QHash<const Clock *, quint64> clocks;
    return clocks;
}
} // namespace

Clock::Clock()
{
    QMutexLocker lock(&g_liveLock);
    _serial = ++g_lastSerial;
    liveClocks().insert(this, _serial);
}

Clock::~Clock()
{
    QMutexLocker lock(&g_liveLock);
    liveClocks().remove(this);
}

// The address alone is not enough, as a new clock may reuse it. Serials start at 1, so the 0
// looked up for an absent clock matches no clock's serial.
bool Clock::alive(const Clock *clock, quint64 serial)
{
    QMutexLocker lock(&g_liveLock);
    return clock && liveClocks().value(clock) == serial;
}

namespace {
Clock *g_current = nullptr;

SystemClock &systemClock()
{
    static SystemClock clock;
    return clock;
}
} // namespace

Clock &Clock::current()
{
    return g_current ? *g_current : systemClock();
}

// The clock is not owned: it must outlive its time as the current one. Null goes back to the
// system clock.
void Clock::setCurrent(Clock *clock)
{
    g_current = clock;
}

// ---- SystemClock ----

struct SystemClock::Impl {
    TimerId nextId = 1;
    QHash<TimerId, QTimer *> timers;
};

SystemClock::SystemClock() : d(new Impl) {}

SystemClock::~SystemClock()
{
    // The timers belong to the application object or their contexts; at exit they may be gone already.
    delete d;
}

qint64 SystemClock::nowMs() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

TimerId SystemClock::start(qint64 ms, bool repeat, QObject *context, std::function<void()> fn)
{
    const TimerId id = d->nextId++;
    // As a child of the context the timer dies with it, so fn cannot run afterwards.
    auto *timer = new QTimer(context ? context : QCoreApplication::instance());
    timer->setSingleShot(!repeat);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
    // Drops the entry when a context takes its timer along, which would otherwise leave a dangling
    // pointer in the table.
    QObject::connect(timer, &QTimer::destroyed, [this, id] { d->timers.remove(id); });
    QObject::connect(timer, &QTimer::timeout, [this, id, repeat, timer, fn = std::move(fn)] {
        // A single shot is forgotten before fn runs, so fn already sees it as inactive. The timer
        // is still emitting its signal, hence deleteLater() and not delete.
        if (!repeat) {
            d->timers.remove(id);
            timer->deleteLater();
        }
        fn();
    });
    d->timers.insert(id, timer);
    timer->start();
    return id;
}

TimerId SystemClock::singleShot(qint64 ms, QObject *context, std::function<void()> fn)
{
    return start(ms, false, context, std::move(fn));
}

TimerId SystemClock::repeating(qint64 ms, QObject *context, std::function<void()> fn)
{
    return start(std::max<qint64>(ms, 1), true, context, std::move(fn));
}

void SystemClock::cancel(TimerId id)
{
    // take() gives null for an unknown id. Deletion is deferred because a callback may cancel its
    // own timer.
    if (QTimer *timer = d->timers.take(id)) {
        timer->stop();
        timer->deleteLater();
    }
}

bool SystemClock::isActive(TimerId id) const
{
    return d->timers.contains(id);
}

int SystemClock::armedCount() const
{
    return int(d->timers.size());
}

QList<TimerId> SystemClock::armedIds() const
{
    QList<TimerId> ids = d->timers.keys();
    // QHash keys come in no set order; ids only count up, so sorting puts the oldest first.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// ---- ManualClock ----

ManualClock::ManualClock(qint64 startMs) : _now(startMs) {}

TimerId ManualClock::arm(qint64 ms, qint64 interval, QObject *context, std::function<void()> fn)
{
    const TimerId id = _nextId++;
    // A QPointer turns null when its object dies, so hasContext is kept to tell a dead context
    // from none given.
    _timers.emplace(id, Entry{_now + std::max<qint64>(ms, 0), interval, context, context != nullptr, std::move(fn)});
    return id;
}

TimerId ManualClock::singleShot(qint64 ms, QObject *context, std::function<void()> fn)
{
    return arm(ms, 0, context, std::move(fn));
}

TimerId ManualClock::repeating(qint64 ms, QObject *context, std::function<void()> fn)
{
    // An interval of 0 marks a single shot, so a repeating timer needs at least 1.
    ms = std::max<qint64>(ms, 1);
    return arm(ms, ms, context, std::move(fn));
}

void ManualClock::cancel(TimerId id)
{
    _timers.erase(id);
}

bool ManualClock::isActive(TimerId id) const
{
    return _timers.count(id) != 0;
}

int ManualClock::armedCount() const
{
    int n = 0;
    for (const auto &[id, e] : _timers) {
        // Entries whose context has died stay in the map until advance() or cancel() removes them,
        // so they are left out here.
        if (!e.hasContext || e.context)
            ++n;
    }
    return n;
}

QList<TimerId> ManualClock::armedIds() const
{
    QList<TimerId> ids;
    for (const auto &[id, e] : _timers) {
        if (!e.hasContext || e.context)
            ids.append(id);
    }
    return ids;
}

std::optional<std::pair<qint64, qint64>> ManualClock::dueAndInterval(TimerId id) const
{
    const auto found = _timers.find(id);
    if (found == _timers.end())
        return std::nullopt;
    return std::pair{found->second.due, found->second.interval};
}

qint64 ManualClock::nextDue() const
{
    qint64 best = -1;
    for (const auto &[id, e] : _timers) {
        if (best < 0 || e.due < best)
            best = e.due;
    }
    return best;
}

int ManualClock::advance(qint64 ms)
{
    const qint64 target = _now + std::max<qint64>(ms, 0);
    int count = 0;
    for (;;) {
        // Earliest due first; among equals the lowest id, which was armed first.
        auto next = _timers.end();
        for (auto it = _timers.begin(); it != _timers.end(); ++it) {
            if (it->second.due <= target && (next == _timers.end() || it->second.due < next->second.due))
                next = it;
        }
        if (next == _timers.end())
            break;
        const TimerId id = next->first;
        Entry &e = next->second;
        // After setNow() has jumped ahead a timer can be overdue; time then stays put and does not
        // run backwards.
        _now = std::max(_now, e.due);
        if (e.hasContext && !e.context) {
            _timers.erase(next);
            continue;
        }
        // Copied out because the entry may vanish before or during the call, by the erase below or
        // by fn cancelling itself.
        std::function<void()> fn = e.fn;
        // Stepping from the due time avoids drift: armed at 0 with interval 100, advance(250)
        // fires at 100 and 200 and leaves 300 due. This happens before fn() so that fn can cancel
        // the repeat.
        if (e.interval > 0)
            e.due += e.interval;
        else
            _timers.erase(next);
        ++count;
        ++_fired;
        fn();
        (void)id;
    }
    _now = target;
    return count;
}

// ---- Timer ----

void Timer::start(qint64 ms, std::function<void()> fn)
{
    cancel();
    Clock &c = clock();
    // Remembered because clock() may name another clock by the time of cancel().
    _armedOn = &c;
    _armedSerial = c.serial();
    _id = c.singleShot(ms, nullptr, [this, fn = std::move(fn)] {
        // Cleared before fn runs, so that fn can start this timer again without its new id being
        // lost.
        _id = 0;
        fn();
    });
}

void Timer::startRepeating(qint64 ms, std::function<void()> fn)
{
    cancel();
    _armedOn = &clock();
    _armedSerial = _armedOn->serial();
    _id = _armedOn->repeating(ms, nullptr, std::move(fn));
}

void Timer::cancel()
{
    if (_id && Clock::alive(_armedOn, _armedSerial)) {
        _armedOn->cancel(_id);
    }
    _id = 0;
}

bool Timer::isActive() const
{
    return _id && Clock::alive(_armedOn, _armedSerial) && _armedOn->isActive(_id);
}

// ---- sleepFor ----

namespace {
struct SleepAwaiter {
    Clock &clock;
    qint64 ms;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const
    {
        // Even a wait of 0 goes through the clock; on a ManualClock the coroutine resumes inside
        // advance().
        clock.singleShot(ms, nullptr, [h]() mutable { h.resume(); });
    }
    void await_resume() const noexcept {}
};
} // namespace

QCoro::Task<> sleepFor(qint64 ms, Clock *clock)
{
    Clock &c = clock ? *clock : Clock::current();
    co_await SleepAwaiter{c, ms};
}

} // namespace doz
