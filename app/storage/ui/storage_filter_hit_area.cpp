/*
 * Widens the area in which a press reaches the filter pills. An event filter sits on the column
 * and every widget below it; a press or double click is mapped to column coordinates and given to
 * the routing, which leaves it alone over something clickable and otherwise looks for a pill whose
 * enlarged rectangle holds the point. A redirected press is replaced by a copy sent to the pill,
 * and the receiver is remembered until the release, which then follows it. The keys must be set
 * first; with none, presses pass untouched.
 */
#include "storage/ui/storage_filter_hit_area.h"

#include "appearance/app_theme_data.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QChildEvent>
#include <QMouseEvent>

#include <algorithm>

namespace doz {

StorageFilterHitArea::StorageFilterHitArea(QWidget *column) : QObject(column), _column(column)
{
    _watch(column);
}

void StorageFilterHitArea::setKeys(const QList<QWidget *> &keys)
{
    _keys.clear();
    for (QWidget *key : keys)
        _keys.append(QPointer<QWidget>(key));
}

void StorageFilterHitArea::_watch(QWidget *widget)
{
    // Watching a widget twice is harmless: Qt moves an already installed filter instead of adding
    // a second one.
    widget->installEventFilter(this);
    for (QObject *child : widget->children()) {
        if (child->isWidgetType())
            _watch(static_cast<QWidget *>(child));
    }
}

bool StorageFilterHitArea::clickable(QWidget *widget, const QPoint &columnPoint) const
{
    for (QWidget *w = widget; w && w != _column; w = w->parentWidget()) {
        // A disabled widget does not end the search; an enabled ancestor can still make the point
        // clickable.
        if (!w->isEnabled())
            continue;
        if (DozStyle::isClickable(w))
            return true;
        // A list's rows react to presses; its empty space does not.
        if (auto *view = qobject_cast<QAbstractItemView *>(w->parentWidget()); view && view->viewport() == w)
            return view->indexAt(w->mapFrom(_column, columnPoint)).isValid();
    }
    return false;
}

StorageFilterHitArea::Target StorageFilterHitArea::route(const QPoint &p) const
{
    QWidget *under = _column->childAt(p);
    if (!under)
        under = _column;
    // Real targets come first, so a control lying inside a pill's enlarged area keeps its own
    // presses.
    if (clickable(under, p))
        return {under, under->mapFrom(_column, p)};
    for (const QPointer<QWidget> &key : _keys) {
        // A key whose widget was deleted reads as null here and is skipped.
        if (!key || !key->isVisibleTo(_column) || !key->isVisible())
            continue;
        const QRect r(key->mapTo(_column, QPoint(0, 0)), key->size());
        const int w = std::max(r.width(), minSize);
        const int h = std::max(r.height(), minSize);
        // A pill scrolled out of its row's sight takes no presses.
        bool outOfSight = false;
        // Only the nearest scroll area decides, and only horizontally, so a press above or below
        // the row can still reach a pill.
        for (QWidget *up = key->parentWidget(); up && up != _column; up = up->parentWidget()) {
            if (auto *area = qobject_cast<QAbstractScrollArea *>(up)) {
                const QWidget *port = area->viewport();
                const int left = port->mapTo(_column, QPoint(0, 0)).x();
                outOfSight = p.x() < left || p.x() >= left + port->width();
                break;
            }
        }
        if (outOfSight)
            continue;
        const double cx = r.x() + r.width() / 2.0;
        const double cy = r.y() + r.height() / 2.0;
        // The far edges are excluded, so areas that merely touch share no point; where areas
        // overlap, the earlier key wins.
        if (!(cx - w / 2.0 <= p.x() && p.x() < cx + w / 2.0 && cy - h / 2.0 <= p.y() && p.y() < cy + h / 2.0))
            continue;
        // Onto the pill's middle line, at least 12 px inside its ends, where the dropdown itself is.
        const QPoint to(std::clamp(p.x(), r.left() + kEndInset, r.left() + r.width() - 1 - kEndInset), int(cy));
        if (QWidget *target = _column->childAt(to))
            return {target, target->mapFrom(_column, to)};
    }
    return {under, under->mapFrom(_column, p)};
}

bool StorageFilterHitArea::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ChildAdded) {
        QObject *child = static_cast<QChildEvent *>(event)->child();
        if (child->isWidgetType())
            _watch(static_cast<QWidget *>(child));
        return false;
    }
    if (!watched->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        // Widgets in another window, such as a dropdown's popup, are not the column's descendants
        // here and keep their presses.
        if (_keys.isEmpty() || !_column->isAncestorOf(widget))
            return false;
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QPoint p = widget->mapTo(_column, mouse->position().toPoint());
        const Target target = route(p);
        if (!target.widget || target.widget == widget)
            return false;
        _forwardedTo = target.widget;
        QMouseEvent moved(event->type(), QPointF(target.at), target.widget->mapToGlobal(QPointF(target.at)),
                          mouse->button(), mouse->buttons(), mouse->modifiers());
        QApplication::sendEvent(target.widget, &moved);
        return true;
    }
    if (event->type() == QEvent::MouseButtonRelease && _forwardedTo) {
        QPointer<QWidget> to = _forwardedTo;
        // Cleared before sending, so the copied release passes this filter without being
        // redirected again.
        _forwardedTo = nullptr;
        if (to == widget || !_column->isAncestorOf(widget))
            return false;
        auto *mouse = static_cast<QMouseEvent *>(event);
        // Unlike the press, the release keeps its true screen position, so it may fall outside the
        // target.
        const QPoint at = to->mapFromGlobal(mouse->globalPosition().toPoint());
        QMouseEvent moved(QEvent::MouseButtonRelease, QPointF(at), mouse->globalPosition(), mouse->button(),
                          mouse->buttons(), mouse->modifiers());
        QApplication::sendEvent(to, &moved);
        return true;
    }
    return false;
}

} // namespace doz
