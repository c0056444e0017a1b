#pragma once

// Counts the paint events that reach a widget while it is watched: what a change repaints.
//
//   PaintCount painted(list->view()->viewport());
//   ... change the state, let the frame run ...
//   EXPECT_EQ(painted.paints, 0);

#include <QEvent>
#include <QObject>
#include <QPaintEvent>
#include <QPointer>
#include <QRegion>

namespace doz::test {

class PaintCount : public QObject {
public:
    explicit PaintCount(QObject *watched) : _watched(watched) { watched->installEventFilter(this); }
    ~PaintCount() override
    {
        if (_watched)
            _watched->removeEventFilter(this);
    }
    int paints = 0;
    QRegion region; // everything the paints covered

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
            region += static_cast<QPaintEvent *>(event)->region();
        }
        return false;
    }

private:
    QPointer<QObject> _watched;
};

} // namespace doz::test
