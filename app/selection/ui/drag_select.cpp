/*
 * Watches mouse events through a filter on the application and turns a press, moves and a release
 * into a drag selection. _onDown remembers the pressed row, _onMove fixes it as the anchor once
 * another row is reached, and _follow reports each new row under the pointer. Near an edge _edgeAt
 * sets a speed and starts the ticker, whose steps scroll the list and call _follow again. _onEnd
 * clears the state of the drag, while begin starts one from a given row without waiting for a
 * second row. The widget itself only paints the count badge.
 */
#include "selection/ui/drag_select.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "state/state.h"
#include "widgets/jump_list.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <algorithm>

namespace doz {

namespace {

constexpr int kBadgeRight = 12;
constexpr int kBadgeBelow = 18;
constexpr int kBadgePadX = 8;
constexpr int kBadgePadY = 3;
constexpr double kBadgeRadius = 6;

int pointerOf(const QMouseEvent &event)
{
    return event.points().isEmpty() ? 0 : event.points().first().id();
}

// Mouse events that were synthesised, from touch for example, do not count, nor do those of
// another pointing device. An event without a device is taken as a mouse.
bool realMouse(const QMouseEvent &event)
{
    const QPointingDevice *device = event.pointingDevice();
    return event.source() == Qt::MouseEventNotSynthesized
           && (!device || device->type() == QInputDevice::DeviceType::Mouse);
}

} // namespace

DragSelect::DragSelect(Inputs inputs, QWidget *area) : QWidget(area), _inputs(std::move(inputs)), _area(area)
{
    setObjectName(QStringLiteral("drag-select"));
    // The overlay lies over the rows, so without this it would take their presses and hovering.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(area->rect());
    area->installEventFilter(this);
    // The rows are separate child widgets whose events do not pass through a filter on the area
    // alone, hence the filter on the application.
    qApp->installEventFilter(this);
    if (_inputs.selected)
        connect(_inputs.selected, &ValueSignal::changed, this, [this] {
            if (_badgePos)
                update();
        });
    hide();
}

DragSelect::~DragSelect()
{
    qApp->removeEventFilter(this);
}

bool DragSelect::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _area && event->type() == QEvent::Resize) {
        setGeometry(_area->rect());
        return false;
    }
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (type == QEvent::MouseButtonRelease && watched->isWindowType() && watched == _area->window()->windowHandle()) {
        // The window sees every release, also one that reaches no widget because the row that
        // took the press was rebuilt meanwhile.
        if (realMouse(*mouse))
            _onRelease(pointerOf(*mouse), mouse->buttons());
        return false;
    }
    // Widgets outside the area share the application filter and are dropped here, so a drag
    // follows only events delivered to the area or its descendants.
    if (!widget || (widget != _area && !_area->isAncestorOf(widget)))
        return false;
    if (!realMouse(*mouse))
        return false;
    const int pointer = pointerOf(*mouse);
    const QPointF global = mouse->globalPosition();
    if (type == QEvent::MouseButtonPress) {
        _onDown(pointer, mouse->buttons(), global);
    } else if (type == QEvent::MouseMove && mouse->buttons() != Qt::NoButton) {
        _onMove(pointer, global);
    } else if (type == QEvent::MouseMove) {
        // No button is held any more: its release went elsewhere (a menu over the list, say).
        _down.remove(pointer);
        _downOrder.removeAll(pointer);
        _onEnd(pointer);
    } else {
        _onRelease(pointer, mouse->buttons());
    }
    return false; // the rows keep every event
}

void DragSelect::_onRelease(int pointer, Qt::MouseButtons stillDown)
{
    // The pointer leaves the list of held ones only with its last button, but the release of any
    // button ends the drag it was tracked for.
    if (stillDown == Qt::NoButton) {
        _down.remove(pointer);
        _downOrder.removeAll(pointer);
    }
    if (_tracked == pointer)
        _onEnd(pointer);
}

void DragSelect::_onDown(int pointer, Qt::MouseButtons buttons, QPointF global)
{
    // Recorded before the buttons are checked, so begin can find the pointer even when the press
    // starts no tracking. The set keeps a pointer from entering the order twice.
    if (!_down.contains(pointer)) {
        _down.insert(pointer);
        _downOrder.append(pointer);
    }
    if (buttons != Qt::LeftButton) {
        // A second button joined, or another button alone: no drag.
        if (_tracked == pointer)
            _onEnd(pointer);
        return;
    }
    if (_tracked == pointer && _lastPos == global)
        return; // the same press, passed on to a parent
    _tracked = pointer;
    _badgeOn = true;
    _lastRow.reset();
    _anchorRow.reset();
    _lastPos = global;
    // Found at the press, because the row may have scrolled away by the first move. A press over a
    // gap leaves it empty, and _onMove then starts no drag.
    _startRow = _inputs.rows ? _inputs.rows->rowAt(global) : std::nullopt;
}

void DragSelect::_onMove(int pointer, QPointF global)
{
    if (_tracked != pointer)
        return;
    _lastPos = global;
    // Until the pointer reaches a different row nothing is selected, which leaves small movements
    // within one row to its click. The started signal goes out before the first rangeChosen.
    if (!_anchorRow) {
        if (!_startRow)
            return;
        const std::optional<int> row = _inputs.rows ? _inputs.rows->rowAt(global) : std::nullopt;
        if (!row || row == _startRow)
            return;
        _anchorRow = _startRow;
        emit started();
    }
    _follow();
    if (_badgeOn)
        _setBadge(_local(global));
    _edgeAt(global);
}

void DragSelect::_follow()
{
    if (!_anchorRow || !_lastPos)
        return;
    // Over a gap the last row stands in, which the next test sees as no change, so the range stays
    // as it was. Moving from row 4 across a gap to row 5 reports 5 once.
    std::optional<int> row = _inputs.rows ? _inputs.rows->rowAt(*_lastPos) : std::nullopt;
    if (!row)
        row = _lastRow;
    if (!row || row == _lastRow)
        return;
    _lastRow = row;
    emit rangeChosen(*_anchorRow, *row);
}

void DragSelect::_edgeAt(QPointF global)
{
    if (_area->width() <= 0 || _area->height() <= 0)
        return;
    // Depth is positive near the top and negative near the bottom, growing to full speed at the
    // edge itself. In an area 600 high, y 24 gives 24 / 48 of 1200, so 600 px/s towards older
    // rows; y 590 gives -38 / 48, so -950 px/s. Beyond the edges the clamp holds it at 1200 either
    // way.
    const double y = _local(global).y();
    const double h = _area->height();
    double depth = 0;
    if (y < kEdge)
        depth = kEdge - y;
    else if (y > h - kEdge)
        depth = -(y - (h - kEdge));
    const double speed = std::clamp(depth / kEdge, -1.0, 1.0) * kMaxSpeed;
    if (speed == 0) {
        _stopEdge();
        return;
    }
    _speed = speed;
    // A running ticker only takes the new speed; restarting it on each move would reset the time
    // base and delay the next step.
    if (!_ticker.isActive()) {
        _tickStartMs = Clock::current().nowMs();
        _lastElapsedUs = 0;
        _ticker.startRepeating(kFrameMs, [this] { _tick(); });
    }
}

void DragSelect::_tick()
{
    // The step follows the time really passed since the last tick, not the nominal frame: 16 ms at
    // 600 px/s moves 9.6 px, and a late tick of 32 ms moves 19.2 px. The time is marked as used
    // even when the list cannot scroll, so no jump builds up.
    const qint64 elapsedUs = (Clock::current().nowMs() - _tickStartMs) * 1000;
    const double seconds = double(elapsedUs - _lastElapsedUs) / 1'000'000.0;
    _lastElapsedUs = elapsedUs;
    // The rows move under a still pointer.
    _follow();
    JumpListView *list = _inputs.list;
    if (!list || !list->hasPosition() || seconds <= 0)
        return;
    const double current = list->pixels();
    const double target = std::clamp(current + _speed * seconds, list->minExtent(), list->maxExtent());
    if (target != current) {
        list->jumpTo(target);
        _olderEndTold = false;
    } else if (_speed > 0 && !_olderEndTold) {
        _olderEndTold = true;
        emit olderEndReached();
    }
}

void DragSelect::_stopEdge()
{
    _speed = 0;
    _olderEndTold = false;
    _ticker.cancel();
}

void DragSelect::_onEnd(int pointer)
{
    // The end of another pointer must not break the drag in progress. Repeated calls do nothing,
    // since the first one resets _tracked.
    if (_tracked != pointer)
        return;
    _lastRow.reset();
    _anchorRow.reset();
    _startRow.reset();
    _tracked.reset();
    _lastPos.reset();
    _setBadge(std::nullopt);
    _stopEdge();
}

void DragSelect::begin(int row)
{
    if (_downOrder.isEmpty())
        return;
    // Takes the pointer pressed most recently among those still held. With the anchor already set,
    // _onMove skips its wait for a second row, and with _lastRow equal to it the first rangeChosen
    // comes only at a different row. This drag shows no badge.
    _tracked = _downOrder.last();
    _badgeOn = false;
    _setBadge(std::nullopt);
    _lastRow = row;
    _anchorRow = row;
    emit started();
}

QPointF DragSelect::_local(QPointF global) const
{
    if (_area->width() <= 0 && _area->height() <= 0)
        return global;
    return _area->mapFromGlobal(global);
}

void DragSelect::_setBadge(std::optional<QPointF> position)
{
    // A new count at the same position does not pass here; the constructor's connection repaints
    // for that.
    if (_badgePos == position)
        return;
    _badgePos = position;
    setVisible(position.has_value());
    if (position)
        raise();
    update();
}

QString DragSelect::badgeText() const
{
    const qsizetype n = _inputs.selected ? _inputs.selected->value().size() : 0;
    return n == 1 ? doz::tr("1 tin") : doz::trf("{n} tin", {{QStringLiteral("n"), QString::number(n)}});
}

void DragSelect::paintEvent(QPaintEvent *)
{
    if (!_badgePos)
        return;
    const DozPalette &palette = DozPalette::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = this->font();
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    const QString text = badgeText();
    const QFontMetricsF metrics(font);
    const QSizeF size(metrics.horizontalAdvance(text) + 2 * kBadgePadX, metrics.height() + 2 * kBadgePadY);
    // The offset keeps the badge clear of the cursor: a pointer at (100, 50) puts its top left
    // corner at (112, 68).
    const QRectF box(*_badgePos + QPointF(kBadgeRight, kBadgeBelow), size);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(palette.text));
    painter.drawRoundedRect(box, kBadgeRadius, kBadgeRadius);
    painter.setPen(QColor::fromRgba(palette.ink));
    painter.drawText(box, Qt::AlignCenter, text);
}

} // namespace doz
