#include "widgets/frame_clock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace doz {

namespace {

const QEvent::Type kFrameEvent = QEvent::Type(QEvent::registerEventType());

// The refresh interval of the primary screen, in whole ms; 60 Hz when nothing tells.
int screenInterval()
{
    const QScreen *screen = qobject_cast<QGuiApplication *>(QCoreApplication::instance())
                                ? QGuiApplication::primaryScreen()
                                : nullptr;
    const double rate = screen && screen->refreshRate() >= 1 ? screen->refreshRate() : 60.0;
    return std::max(1, int(std::floor(1000.0 / rate)));
}

} // namespace

FrameClock::FrameClock() : _interval(screenInterval())
{
    _pace.setSingleShot(true);
    _pace.setTimerType(Qt::PreciseTimer);
    connect(&_pace, &QTimer::timeout, this,
            [this] { QCoreApplication::postEvent(this, new QEvent(kFrameEvent), Qt::LowEventPriority); });
}

void FrameClock::setInterval(int ms)
{
    _interval = std::max(0, ms);
}

FrameClock &FrameClock::instance()
{
    static FrameClock clock;
    return clock;
}

void FrameClock::afterFrame(QObject *context, std::function<void()> fn)
{
    if (!fn)
        return;
    _queued.push_back({context, context != nullptr, std::move(fn)});
    _schedule();
}

void FrameClock::_schedule()
{
    if (_posted)
        return;
    _posted = true;
    const qint64 since = _sinceFrame.isValid() ? _sinceFrame.elapsed() : _interval;
    if (since < _interval) {
        _pace.start(int(_interval - since));
        return;
    }
    // Low priority: the frame comes after the layout and paint requests already posted.
    QCoreApplication::postEvent(this, new QEvent(kFrameEvent), Qt::LowEventPriority);
}

void FrameClock::customEvent(QEvent *event)
{
    if (event->type() != kFrameEvent)
        return;
    _posted = false;
    runFrame();
}

void FrameClock::pumpFrame()
{
    FrameClock &clock = instance();
    QCoreApplication::removePostedEvents(&clock, kFrameEvent);
    clock._pace.stop();
    clock._posted = false;
    // What the event loop would deliver before the frame (queued shows, posted layouts).
    QCoreApplication::sendPostedEvents();
    clock.runFrame();
}

void FrameClock::runFrame()
{
    _sinceFrame.start();
    // Layout first (it may ask for paints), then the paints.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    ++_frames;
    std::vector<Entry> due;
    due.swap(_queued);
    for (Entry &entry : due) {
        if (entry.hasContext && !entry.context)
            continue;
        entry.fn();
    }
}

} // namespace doz
