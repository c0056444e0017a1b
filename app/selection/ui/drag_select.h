#pragma once

// Selecting a stretch of messages by dragging with the primary mouse button from one row onto
// others. It watches the pointer over the message list's viewport without taking any event from
// the rows (a press and release on one row stays that row's click), scrolls the list while the
// pointer is held within 48 px of the top or bottom edge (one step per frame on the engine clock,
// jumps without animation) and shows the selected count beside the pointer.
//
// The screen supplies the row hit test, the range callback (anchor row, current row), the list
// (a reversed list: larger offsets show older rows), the older-end callback, the start callback
// and the selected ids for the badge.

#include "engine/clock.h"

#include <QPointF>
#include <QSet>
#include <QWidget>

#include <memory>
#include <optional>

namespace doz {

class JumpListView;
template<typename T>
class ValueNotifier;

// Finds the row under a point of the screen, none over a gap or outside the list.
class RowLocator {
public:
    virtual ~RowLocator() = default;
    virtual std::optional<int> rowAt(QPointF global) const = 0;
};

class DragSelect : public QWidget {
    Q_OBJECT
public:
    static constexpr int kEdge = 48;
    static constexpr double kMaxSpeed = 1200.0; // px/s
    static constexpr qint64 kFrameMs = 16;

    struct Inputs {
        const RowLocator *rows = nullptr; // outlives the drag
        JumpListView *list = nullptr;
        const ValueNotifier<QSet<qint64>> *selected = nullptr;
    };

    // Covers the list's viewport (the area) and follows its size.
    DragSelect(Inputs inputs, QWidget *area);
    ~DragSelect() override;

    // Continues a drag from the row with the pointer that is still down; nothing when none is.
    void begin(int row);

    // For tests and the review: where the badge stands (area coordinates), the edge speed.
    std::optional<QPointF> badgePosition() const { return _badgePos; }
    double speed() const { return _speed; }
    bool ticking() const { return _ticker.isActive(); }
    bool dragging() const { return _anchorRow.has_value(); }
    QString badgeText() const;

    // One edge-scroll step, as the ticker runs it (tests drive it with the manual clock).
    void _tick();

signals:
    // The rows from the anchor to the row under the pointer are chosen.
    void rangeChosen(int anchor, int row);
    // The drag scrolled to the older end of the list.
    void olderEndReached();
    // A drag selection begins.
    void started();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _onDown(int pointer, Qt::MouseButtons buttons, QPointF global);
    void _onMove(int pointer, QPointF global);
    void _onEnd(int pointer);
    void _onRelease(int pointer, Qt::MouseButtons stillDown);
    void _follow();
    void _edgeAt(QPointF global);
    void _stopEdge();
    QPointF _local(QPointF global) const;
    void _setBadge(std::optional<QPointF> position);

    Inputs _inputs;
    QWidget *_area;
    QSet<int> _down;
    QList<int> _downOrder;
    std::optional<int> _tracked;
    std::optional<int> _startRow;
    std::optional<int> _anchorRow;
    std::optional<int> _lastRow;
    bool _badgeOn = false;
    std::optional<QPointF> _lastPos;
    double _speed = 0;
    qint64 _tickStartMs = 0;
    qint64 _lastElapsedUs = 0;
    bool _olderEndTold = false;
    Timer _ticker;
    std::optional<QPointF> _badgePos;
};

} // namespace doz
