#include "widgets/frame_clock.h"

#include <QCoreApplication>
#include <QEvent>

namespace doz {

namespace {

const QEvent::Type kFrameEvent = QEvent::Type(QEvent::registerEventType());

} // namespace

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
    if (!_posted) {
        _posted = true;
        // Low priority: the frame comes after the layout and paint requests already posted.
        QCoreApplication::postEvent(this, new QEvent(kFrameEvent), Qt::LowEventPriority);
    }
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
    clock._posted = false;
    // What the event loop would deliver before the frame (queued shows, posted layouts).
    QCoreApplication::sendPostedEvents();
    clock.runFrame();
}

void FrameClock::runFrame()
{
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
