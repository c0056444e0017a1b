/*
 * Times the start by watching paint events through a filter on the application. Each milestone has
 * a flag, set at its first matching paint, which also queues the line to write. Once all three
 * flags are set the filter takes itself off; until then it sees every event but consumes none.
 */
#include "host/start_trace.h"

#include "host/first_frame.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace doz::host {

namespace {

// The chat lists of the home sections are named by this prefix.
const QLatin1String kChatListPrefix("folder-list-");

bool isChatList(const QWidget *widget)
{
    // A scroll area's content is painted on its viewport, so the name is looked up on the parent.
    const auto *area = widget ? qobject_cast<const QAbstractScrollArea *>(widget->parentWidget()) : nullptr;
    return area && area->viewport() == widget && area->objectName().startsWith(kChatListPrefix);
}

} // namespace

StartTrace::StartTrace(QWidget *window) : QObject(window), _window(window) {}

void StartTrace::followIfAsked(QWidget *window)
{
    if (qEnvironmentVariable("ZAZAZID_TRACE_START") != QLatin1String("1"))
        return;
    // The window owns the trace, which therefore ends with it.
    qApp->installEventFilter(new StartTrace(window));
}

std::int64_t StartTrace::monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying: 2 s and 5 ns give 2000000005.
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool StartTrace::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Paint || !watched->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    if (widget->window() != _window)
        return false;
    // One paint can pass several milestones: a chat list painted first sets all three flags.
    if (!_framed) {
        _framed = true;
        _writeAfterPaint("first-frame-at");
    }
    // Any widget but the window and its first frame's fill belongs to the App's first screen.
    if (!_screened && widget != _window && widget->objectName() != QLatin1String(kFirstFrameFillName)) {
        _screened = true;
        _writeAfterPaint("screen-at");
    }
    if (!_listed && isChatList(widget)) {
        _listed = true;
        _writeAfterPaint("chat-list-at");
    }
    if (_framed && _screened && _listed)
        qApp->removeEventFilter(this);
    return false;
}

// The pointer is read later, so pass a literal.
void StartTrace::_writeAfterPaint(const char *what)
{
    QTimer::singleShot(0, this, [what] {
        std::fprintf(stderr, "%s %lld\n", what, static_cast<long long>(monotonicNs()));
        std::fflush(stderr);
    });
}

} // namespace doz::host
