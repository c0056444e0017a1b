/*
 * Wraps a message group in a margin-free frame whose paint event reports to the start-up trace;
 * without a running trace no frame is made at all.
 */
#include "ui/first_message_paint.h"

#include "base/first_message_trace.h"

#include <QVBoxLayout>

namespace doz {

FirstMessagePaint::FirstMessagePaint(QWidget *child, FirstMessageTrace *trace, QWidget *parent)
    : QWidget(parent), _child(child), _trace(trace)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The layout makes the frame the child's parent, so deleting the frame deletes the child too.
    if (child)
        layout->addWidget(child);
}

void FirstMessagePaint::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    // The child paints right after its frame, in the same pass.
    if (_trace && _child && width() > 0 && height() > 0)
        _trace->painted();
}

QWidget *traceFirstMessagePaint(QWidget *child)
{
    FirstMessageTrace *trace = firstMessageTrace();
    if (!trace)
        return child;
    return new FirstMessagePaint(child, trace);
}

} // namespace doz
