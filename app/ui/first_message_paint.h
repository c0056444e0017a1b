#pragma once

#include <QWidget>

namespace doz {

class FirstMessageTrace;

// A pass-through frame around a message group that tells the start-up trace when it is painted
// with a size that is not empty.
class FirstMessagePaint : public QWidget {
    Q_OBJECT
public:
    FirstMessagePaint(QWidget *child, FirstMessageTrace *trace, QWidget *parent = nullptr);

    QWidget *child() const { return _child; }
    void setTrace(FirstMessageTrace *trace) { _trace = trace; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *_child;
    FirstMessageTrace *_trace;
};

// With the start-up trace running: the child wrapped in a FirstMessagePaint; otherwise the child
// itself, unchanged.
QWidget *traceFirstMessagePaint(QWidget *child);

} // namespace doz
