/*
 * Widens the press area of small buttons by rerouting mouse events. Targets register with the
 * nearest region above them while shown, and one application-wide filter watches presses. For a
 * press inside a region, the filter asks targetAt() for a winner, remembers the widget that was
 * really pressed and the offset to the target, and sends the rest of the gesture there through
 * forward(). Regions count themselves in and out of the filter, so it is installed with the first
 * and removed after the last.
 */
#include "widgets/compact_tap.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace doz {

namespace {

// Names of dynamic properties, so a widget of another class can carry a clip shape or a follower
// mark without knowing about regions.
constexpr char kClipShape[] = "dozClipShape";
constexpr char kFollower[] = "dozFollower";

QHBoxLayout *wrap(QWidget *host, QWidget *child)
{
    auto *layout = new QHBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(child);
    // The wrapper takes over the child's size policy so that an outer layout stretches it as it
    // would the child. The policy is copied once, here.
    host->setSizePolicy(child->sizePolicy());
    return layout;
}

CompactTapTargets *regionAbove(const QWidget *widget)
{
    // The nearest region wins when regions are nested. A window is tested before the walk stops at
    // it, so a region that is itself a window is still found.
    for (QWidget *w = widget->parentWidget(); w; w = w->parentWidget()) {
        if (auto *region = qobject_cast<CompactTapTargets *>(w))
            return region;
        if (w->isWindow())
            break;
    }
    return nullptr;
}

} // namespace

// One filter on the application for every region: it sees a press before the widget under the
// pointer does and, when a target's square takes it, hands the press and the rest of that gesture
// to the target, moved by the same offset as the press so that a release where the press was
// lands inside the target and a drag away leaves it.
class CompactTapFilter : public QObject {
public:
    static void retain()
    {
        // Counts living regions; each constructor call is paired with release() in the destructor.
        if (count()++ == 0) {
            instance() = new CompactTapFilter;
            qApp->installEventFilter(instance());
        }
    }
    static void release()
    {
        if (--count() == 0) {
            // Later: the last region may go away from inside a press this filter delivers.
            instance()->deleteLater();
            instance() = nullptr;
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
            break;
        default:
            return false;
        }
        // What this filter sends itself is not spontaneous and goes its way.
        if (!event->spontaneous())
            return false;
        // The cast holds because the switch lets only mouse event types through.
        auto *mouse = static_cast<QMouseEvent *>(event);
        // During a rerouted gesture the window keeps sending to the widget first pressed, so its
        // events are passed on here. If the receiver has been deleted, a new press drops the old
        // gesture and is judged afresh below; with a living receiver, a press of a second button
        // belongs to the same gesture.
        if (_gesture.grabber && watched == _gesture.grabber.data()) {
            if (event->type() == QEvent::MouseButtonPress && !_gesture.receiver)
                _gesture = {};
            else
                return forward(mouse);
        }
        // The window hands the press on to the widget under the pointer: that one is looked at.
        auto *widget = qobject_cast<QWidget *>(watched);
        if (event->type() != QEvent::MouseButtonPress || !widget)
            return false;
        return press(widget, mouse);
    }

private:
    static int &count()
    {
        static int n = 0;
        return n;
    }
    static CompactTapFilter *&instance()
    {
        static CompactTapFilter *filter = nullptr;
        return filter;
    }

    bool press(QWidget *widget, QMouseEvent *mouse)
    {
        // Each widget on the way up gets its own copy of one press; only the first is looked at.
        const PressKey key{mouse->timestamp(), mouse->globalPosition(), mouse->button()};
        // An ignored press travels up the parents with the same timestamp, global position and
        // button. Without this check a parent's copy could be rerouted after the first widget had
        // been left to the ordinary delivery.
        if (key == _lastPress)
            return false;
        _lastPress = key;
        // A new press clears whatever gesture was left, for instance one whose release never
        // arrived.
        _gesture = {};
        if (mouse->button() == Qt::BackButton || mouse->button() == Qt::ForwardButton)
            return false;
        // regionAbove() starts at the parent, so the pressed widget itself has to be tested first.
        CompactTapTargets *region = qobject_cast<CompactTapTargets *>(widget);
        if (!region)
            region = regionAbove(widget);
        if (!region)
            return false;
        // The event's own position is relative to the pressed widget; the global one can be mapped
        // into the region.
        const QPointF at = region->mapFromGlobal(mouse->globalPosition());
        if (!QRectF(region->rect()).contains(at))
            return false;
        if (region->followersFirst() && region->onFollower(widget))
            return false;
        CompactTapTarget *target = region->targetAt(at);
        if (!target || target == widget || target->isAncestorOf(widget))
            return false; // the ordinary delivery reaches it already
        const QPointF local = target->mapFrom(region, at);
        // Moves the press to the nearest point inside the target. For a 24 × 24 target and a press
        // at local (-8, 10), inner is (0, 10) and the shift (8, 0). The upper bound is the last
        // pixel, 23, and cannot fall below 0 because targetAt() skips targets without an area.
        const QPointF inner(std::clamp(local.x(), 0.0, double(target->width() - 1)),
                            std::clamp(local.y(), 0.0, double(target->height() - 1)));
        // The press goes to the innermost child at that point, as an ordinary press would; the
        // target itself takes it only if no child is there.
        QWidget *receiver = target->childAt(inner.toPoint());
        _gesture.grabber = widget;
        _gesture.receiver = receiver ? receiver : target;
        _gesture.shift = inner - local;
        return forward(mouse);
    }

    bool forward(QMouseEvent *mouse)
    {
        QWidget *receiver = _gesture.receiver;
        // With several buttons held, the gesture lasts until the last one is released.
        const bool ends = mouse->type() == QEvent::MouseButtonRelease && mouse->buttons() == Qt::NoButton;
        // Cleared before the event is sent, so that a handler which opens its own event loop on
        // release finds the gesture already over.
        if (ends)
            _gesture.grabber = nullptr;
        if (!receiver)
            return true; // the target went away during the gesture: the rest goes nowhere
        // The fixed shift keeps movement true to the pointer. If the press was moved to x = 0,
        // dragging 20 px to the left arrives at x = -20, outside the target, and a button can
        // cancel its click.
        const QPointF global = mouse->globalPosition() + _gesture.shift;
        QMouseEvent moved(mouse->type(), receiver->mapFromGlobal(global), receiver->window()->mapFromGlobal(global),
                          global, mouse->button(), mouse->buttons(), mouse->modifiers(), mouse->pointingDevice());
        moved.setTimestamp(mouse->timestamp());
        QApplication::sendEvent(receiver, &moved);
        // Consumed even if the receiver ignores it; otherwise the widget under the pointer would
        // act on the same event.
        return true;
    }

    struct PressKey {
        quint64 timestamp = 0;
        QPointF global;
        Qt::MouseButton button = Qt::NoButton;
        bool operator==(const PressKey &) const = default;
    };
    // Guarded pointers, since either widget may be deleted between press and release.
    struct Gesture {
        QPointer<QWidget> grabber;  // where the window sends the gesture
        QPointer<QWidget> receiver; // where it goes instead
        QPointF shift;
    };
    PressKey _lastPress;
    Gesture _gesture;
};

// ------------------------------------------------------------------------------------ region

CompactTapTargets::CompactTapTargets(QWidget *child, bool followersFirst, QWidget *parent)
    : QWidget(parent), _child(child), _followersFirst(followersFirst)
{
    CompactTapFilter::retain();
    if (child) {
        wrap(this, child);
        // Targets already shown under the child join now, in the order they appear.
        for (CompactTapTarget *target : child->findChildren<CompactTapTarget *>())
            if (target->isVisible())
                target->attach();
    }
}

CompactTapTargets::~CompactTapTargets()
{
    // Targets below this widget are destroyed after this body has run, by the base destructor.
    // With their region cleared, their own detach() no longer calls into a region that is going
    // away.
    for (const QPointer<CompactTapTarget> &target : std::as_const(_targets))
        if (target)
            target->_region = nullptr;
    CompactTapFilter::release();
}

QList<CompactTapTarget *> CompactTapTargets::targets() const
{
    QList<CompactTapTarget *> list;
    for (const QPointer<CompactTapTarget> &target : _targets)
        if (target)
            list.append(target);
    return list;
}

void CompactTapTargets::add(CompactTapTarget *target)
{
    // Keeps registration order and ignores duplicates; the order decides ties in targetAt().
    if (!_targets.contains(target))
        _targets.append(target);
}

void CompactTapTargets::remove(CompactTapTarget *target)
{
    _targets.removeAll(target);
}

CompactTapTarget *CompactTapTargets::targetAt(QPointF point) const
{
    CompactTapTarget *best = nullptr;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const QPointer<CompactTapTarget> &target : _targets) {
        if (!target || !target->isVisible() || target->width() <= 0 || target->height() <= 0)
            continue;
        if (!allowed(target, point))
            continue;
        const QRectF box(target->mapTo(this, QPointF(0, 0)), QSizeF(target->size()));
        const QPointF centre = box.center();
        // Each side grows to the minimum separately. A 24 × 24 button at (0, 0) has its centre at
        // (12, 12), so its square starts at (-12, -12) and is then moved to (0, 0); a 100 × 24 one
        // becomes 100 × 48.
        const double w = std::max<double>(box.width(), target->minSide());
        const double h = std::max<double>(box.height(), target->minSide());
        QRectF square(centre.x() - w / 2, centre.y() - h / 2, w, h);
        // Shifted, not cut: a button at the region's edge keeps a full square inside it.
        if (square.left() < 0)
            square.moveLeft(0);
        else if (square.right() > width())
            square.moveRight(width());
        if (square.top() < 0)
            square.moveTop(0);
        else if (square.bottom() > height())
            square.moveBottom(height());
        // The right and bottom edges are excluded, so squares that merely touch never both claim a
        // point.
        const bool inside = point.x() >= square.left() && point.x() < square.right() && point.y() >= square.top()
                            && point.y() < square.bottom();
        if (!inside)
            continue;
        // Measured from the button's centre, not that of the shifted square. Squared distances
        // suffice for comparing: with centres at x = 20 and x = 50, a press at 38 on their line
        // gives 324 against 144 and the second wins.
        const QPointF d = point - centre;
        const double distance = d.x() * d.x() + d.y() * d.y();
        if (distance < bestDistance) {
            best = target;
            bestDistance = distance;
        }
    }
    return best;
}

bool CompactTapTargets::allowed(const CompactTapTarget *target, QPointF point) const
{
    if (!target->isEnabled() || target->testAttribute(Qt::WA_TransparentForMouseEvents))
        return false;
    // Checks the pressed point, not the button, against each ancestor below the region, so the
    // widened area cannot reach past what an ancestor shows.
    for (QWidget *above = target->parentWidget(); above && above != this; above = above->parentWidget()) {
        if (!above->isVisible() || !above->isEnabled() || above->testAttribute(Qt::WA_TransparentForMouseEvents))
            return false;
        const QPointF at = above->mapFrom(this, point);
        // A scroll area shows its content only through its viewport.
        auto *area = qobject_cast<QAbstractScrollArea *>(above->parentWidget());
        if (area && area->viewport() == above && !QRectF(above->rect()).contains(at))
            return false;
        const QRegion mask = above->mask();
        // An empty mask means that none is set, so it must not refuse the point.
        if (!mask.isEmpty() && !mask.contains(at.toPoint()))
            return false;
        const QVariant shape = above->property(kClipShape);
        if (shape.isValid() && !shape.value<QPainterPath>().contains(at))
            return false;
    }
    return true;
}

bool CompactTapTargets::onFollower(QWidget *receiver) const
{
    // A mark on any ancestor below the region counts, so the parts of a popup need no marks of
    // their own.
    for (QWidget *w = receiver; w && w != this; w = w->parentWidget())
        if (w->property(kFollower).toBool())
            return true;
    return false;
}

void CompactTapTargets::setClipShape(QWidget *widget, const QPainterPath &shape)
{
    // Setting an invalid QVariant removes a dynamic property, which allowed() then reads as no
    // shape.
    widget->setProperty(kClipShape, shape.isEmpty() ? QVariant() : QVariant::fromValue(shape));
}

void CompactTapTargets::setFollower(QWidget *widget, bool follower)
{
    widget->setProperty(kFollower, follower ? QVariant(true) : QVariant());
}

// ------------------------------------------------------------------------------------ target

CompactTapTarget::CompactTapTarget(QWidget *child, QWidget *parent) : QWidget(parent), _child(child)
{
    wrap(this, child);
}

CompactTapTarget::~CompactTapTarget()
{
    detach();
}

void CompactTapTarget::attach()
{
    CompactTapTargets *region = regionAbove(this);
    // Repeated calls for the same region end here. Otherwise the old region is left first, so a
    // target is listed in one region at a time.
    if (region == _region)
        return;
    detach();
    _region = region;
    if (region)
        region->add(this);
}

void CompactTapTarget::detach()
{
    if (_region)
        _region->remove(this);
    _region = nullptr;
}

void CompactTapTarget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    attach();
}

void CompactTapTarget::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    detach();
}

bool CompactTapTarget::event(QEvent *event)
{
    // A new parent may mean another region. A target that is not visible yet is only detached, and
    // showEvent() registers it later.
    if (event->type() == QEvent::ParentChange) {
        detach();
        if (isVisible())
            attach();
    }
    return QWidget::event(event);
}

} // namespace doz
