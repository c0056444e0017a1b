/*
 * Keeps a stack of pages, slides or fades them in and out, and lets a sideways touch or stylus
 * drag pull the top page away. Each route has its own motion, 1 when fully in and 0 when fully
 * out, and its changes reach relayout, which places the frames from those values. A pop takes the
 * route off the stack at once but keeps it in a leaving list until its motion lands and dispose
 * lets it go. The remaining classes turn Escape and the mouse back button into back requests, and
 * let a page use up or refuse a back step.
 */
#include "widgets/controls/swipe_route.h"

#include "engine/clock.h"
#include "widgets/back_claim.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/motion.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QTabletEvent>
#include <QTouchEvent>

#include <algorithm>
#include <cmath>
#include <deque>

namespace doz {

PopGuard::~PopGuard() = default;

// ----------------------------------------------------------------------------------- frame

namespace {
constexpr int kRouteShadowRoom = 30; // room left of a page for its edge shadow
constexpr double kSlop = 8.0;        // pixels a touch moves before it counts as a drag
} // namespace

// Holds one route's page, its left-edge shadow and the darkening layer, and turns touch and
// stylus drags into the swipe of a SwipeBackRoute.
class RouteFrame : public QWidget {
public:
    RouteFrame(Route *route, QWidget *parent) : QWidget(parent), _route(route)
    {
        setObjectName("route-frame");
        setAttribute(Qt::WA_AcceptTouchEvents);
        // The frame becomes the page's parent, so the page is deleted with it. setParent hides a
        // widget, hence the show.
        _route->page()->setParent(this);
        _route->page()->show();
        _dim = new Dim(this);
    }

    Route *route() const { return _route; }

    // x is the page's left edge in the navigator. The frame starts 30 pixels further left to leave
    // room for the shadow, so at x = 0 it begins at -30 and the page, 30 pixels inside it, fills
    // the navigator exactly.
    void place(double x, double dim)
    {
        auto *nav = parentWidget();
        setGeometry(int(std::lround(x)) - kRouteShadowRoom, 0, nav->width() + kRouteShadowRoom, nav->height());
        _route->page()->setGeometry(kRouteShadowRoom, 0, nav->width(), nav->height());
        _dim->setGeometry(_route->page()->geometry());
        _dim->alpha = dim;
        _dim->setVisible(dim > 0.0);
        if (dim > 0.0) {
            // The dark layer and the page are siblings, so it must be raised to lie over the page.
            _dim->raise();
            _dim->update();
        }
        _showShadow = x > 0.5;
        update();
    }

    // A fading route's frame; the effect exists only while the frame is partly transparent.
    void setOpacity(double opacity)
    {
        if (opacity >= 1.0) {
            if (graphicsEffect())
                setGraphicsEffect(nullptr);
            return;
        }
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(this);
            // The widget owns an installed effect, so setting null above also deletes the old one.
            setGraphicsEffect(effect);
        }
        effect->setOpacity(std::max(0.0, opacity));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!_showShadow)
            return;
        // Box shadow 0x59000000, offset (−6, 0), blur radius 24: a soft strip left of the page.
        QPainter p(this);
        QLinearGradient shade(kRouteShadowRoom, 0, 0, 0);
        shade.setColorAt(0.0, QColor::fromRgba(0x59000000));
        shade.setColorAt(1.0, QColor::fromRgba(0x00000000));
        p.fillRect(QRect(0, 0, kRouteShadowRoom, height()), shade);
    }

    bool event(QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
            return touch(static_cast<QTouchEvent *>(event));
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
            return tablet(static_cast<QTabletEvent *>(event));
        default:
            return QWidget::event(event);
        }
    }

private:
    struct Dim : QWidget {
        explicit Dim(QWidget *parent) : QWidget(parent)
        {
            setAttribute(Qt::WA_TransparentForMouseEvents);
            hide();
        }
        void paintEvent(QPaintEvent *) override
        {
            // Full dimming gives 255 * 0.35 = 89.25, rounded to an alpha of 89.
            QPainter(this).fillRect(rect(), QColor(0, 0, 0, int(std::lround(255 * 0.35 * alpha))));
        }
        double alpha = 0.0;
    };

    SwipeBackRoute *swipe() const
    {
        // Only exactly swipe-back routes take the drag; other routes share the transition only.
        return qobject_cast<SwipeBackRoute *>(_route);
    }

    double width() const
    {
        // Drag distances are divided by this, so it falls back to the window while the page has no
        // width and never goes below 1.
        return std::max(1.0, double(_route->page()->width() > 0 ? _route->page()->width() : window()->width()));
    }

    void down(const QPointF &pos)
    {
        _tracking = true;
        _dragging = false;
        _rejected = false;
        _start = pos;
        _last = pos;
        _samples.clear();
        sample(pos);
    }

    void sample(const QPointF &pos)
    {
        const qint64 now = Clock::current().nowMs();
        _samples.push_back({now, pos.x()});
        // Keeps about the last 100 ms, so the speed reflects the end of the drag, but at least two
        // samples however old they are. With samples at 0, 50, 90 and 160 ms, the first two are
        // dropped at 160.
        while (_samples.size() > 2 && now - _samples.front().first > 100)
            _samples.pop_front();
    }

    // Pixels per second between the oldest and newest kept samples: 60 pixels in 80 ms is 750.
    // Fewer than two samples, or two at the same time, give 0 rather than a division by zero.
    double velocity() const
    {
        if (_samples.size() < 2)
            return 0.0;
        const auto &first = _samples.front();
        const auto &last = _samples.back();
        const qint64 dt = last.first - first.first;
        return dt <= 0 ? 0.0 : (last.second - first.second) * 1000.0 / double(dt);
    }

    // Answers whether the drag has taken the pointer.
    bool move(const QPointF &pos)
    {
        if (!_tracking)
            return false;
        sample(pos);
        if (!_dragging && !_rejected) {
            const QPointF moved = pos - _start;
            // The pointer must go 8 pixels sideways and at least as far sideways as up or down. A
            // move of (10, 6) goes on to ask the route; (10, 12) keeps waiting and may still
            // qualify later.
            if (std::abs(moved.x()) < kSlop || std::abs(moved.x()) < std::abs(moved.y()))
                return false;
            auto *route = swipe();
            // Asked once per press: a route of another type, or one that cannot be swiped now,
            // refuses the rest of this drag.
            _dragging = route && route->dragStart();
            _rejected = !_dragging; // ignored to its end
            if (!_dragging)
                return false;
            _last = _start; // measured from the pointer-down position
        }
        if (!_dragging)
            return false;
        const double delta = (pos.x() - _last.x()) / width();
        _last = pos;
        if (auto *route = swipe())
            route->dragUpdate(delta);
        return true;
    }

    bool up(bool cancelled)
    {
        const bool wasDragging = _dragging;
        _tracking = false;
        _dragging = false;
        if (!wasDragging)
            return false;
        if (auto *route = swipe())
            route->dragEnd(cancelled ? 0.0 : velocity() / width());
        return true;
    }

    bool touch(QTouchEvent *event)
    {
        if (event->points().isEmpty()) {
            event->accept();
            return true;
        }
        const QPointF pos = event->points().first().position();
        switch (event->type()) {
        case QEvent::TouchBegin:
            down(pos);
            break;
        case QEvent::TouchUpdate:
            move(pos);
            break;
        case QEvent::TouchEnd: {
            // The length adds both axes, so 5 pixels across and 4 down make 9 and are no tap. A
            // refused drag that returns to its start is ruled out by _rejected.
            const bool moved = (pos - _start).manhattanLength() >= kSlop;
            if (!up(false) && !moved && !_rejected)
                tap(pos);
            break;
        }
        default:
            up(true);
            break;
        }
        // Accepting the begin event is what makes Qt send the later ones here. It also means no
        // mouse events are made from the touch, which is why tap sends them itself.
        event->accept();
        return true;
    }

    bool tablet(QTabletEvent *event)
    {
        const auto type = event->pointerType();
        if (type != QPointingDevice::PointerType::Pen && type != QPointingDevice::PointerType::Eraser) {
            event->ignore();
            return false;
        }
        bool taken = false;
        if (event->type() == QEvent::TabletPress)
            down(event->position());
        else if (event->type() == QEvent::TabletMove)
            taken = move(event->position());
        else
            taken = up(false);
        // Unclaimed stylus events go on to the page's controls as mouse events.
        event->setAccepted(taken);
        return taken;
    }

    // A touch that did not drag is a tap on the control under it.
    void tap(const QPointF &pos)
    {
        QWidget *target = childAt(pos.toPoint());
        if (!target)
            target = this;
        const QPointF local = target->mapFrom(this, pos);
        const QPointF global = mapToGlobal(pos);
        // The press may delete its target, in which case the release must not be sent.
        QPointer<QWidget> guard(target);
        QMouseEvent press(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier, Qt::MouseEventSynthesizedByApplication);
        QApplication::sendEvent(target, &press);
        if (!guard)
            return;
        QMouseEvent release(QEvent::MouseButtonRelease, local, local, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier, Qt::MouseEventSynthesizedByApplication);
        QApplication::sendEvent(target, &release);
    }

    Route *_route;
    Dim *_dim;
    bool _showShadow = false;
    // Set from press to release. Of the next two flags at most one is true: the drag was claimed,
    // or it was refused.
    bool _tracking = false;
    bool _dragging = false;
    bool _rejected = false;
    QPointF _start;
    QPointF _last;
    // Clock time in ms and x position, oldest first.
    std::deque<std::pair<qint64, double>> _samples;
};

// ------------------------------------------------------------------------------------ route

Route::Route(QWidget *page, bool fullscreenDialog)
    : _page(page), _animation(new Motion(kTransitionMs, this)), _fullscreenDialog(fullscreenDialog)
{
}

Route::~Route()
{
    // dispose clears _frame, so this covers routes deleted while still shown, as when the
    // navigator is destroyed. The page goes with the frame.
    if (_frame)
        delete _frame;
}

bool Route::isFirst() const
{
    return _navigator && !_leaving && !_navigator->_routes.isEmpty() && _navigator->_routes.first() == this;
}

bool Route::isCurrent() const
{
    return _navigator && !_leaving && _navigator->top() == this;
}

// How far the page above covers this one, from 0 to 1. A popped page is no longer in the stack, so
// leaving routes are matched by their "below" property. If one is still at 0.4 while a newly
// pushed page has reached 0.2, the larger 0.4 counts and this page does not jump.
double Route::secondaryValue() const
{
    if (!_navigator)
        return 0.0;
    // The page right above this one, arriving, in place or leaving.
    const auto &all = _navigator->_routes;
    int index = int(all.indexOf(const_cast<Route *>(this)));
    double value = 0.0;
    // A fading route above leaves this page where it is.
    if (index >= 0 && index + 1 < all.size() && !all[index + 1]->fades())
        value = all[index + 1]->_animation->value();
    for (Route *leaving : _navigator->_leaving) {
        if (leaving->property("below").value<QObject *>() == this && !leaving->fades())
            value = std::max(value, leaving->_animation->value());
    }
    return value;
}

bool Route::secondaryDismissed() const
{
    return secondaryValue() == 0.0;
}

// Guards are not owned, so each must be removed before it is destroyed. Adding one twice keeps a
// single entry.
void Route::addPopGuard(PopGuard *guard)
{
    if (!_guards.contains(guard))
        _guards.append(guard);
}

void Route::removePopGuard(PopGuard *guard)
{
    _guards.removeAll(guard);
}

bool Route::popAllowed() const
{
    // True when there are no guards; otherwise one refusal is enough to block the pop.
    return std::all_of(_guards.begin(), _guards.end(), [](PopGuard *guard) { return guard->canPop(); });
}

// Entries are not owned either. Their order matters, since maybePop takes the newest first.
void Route::addLocalHistoryEntry(LocalHistoryEntry *entry)
{
    if (!_history.contains(entry))
        _history.append(entry);
}

void Route::removeLocalHistoryEntry(LocalHistoryEntry *entry)
{
    _history.removeAll(entry);
}

// Walks up from the widget itself to the nearest frame. Gives null for a null widget or one
// outside any route.
Route *Route::of(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *frame = dynamic_cast<const RouteFrame *>(w))
            return frame->route();
    }
    return nullptr;
}

// ------------------------------------------------------------------------------ swipe route

qint64 SwipeBackRoute::settleMs(double travel)
{
    // Time in proportion to the distance left: half a page takes half of kSettleMsPerWidth, but
    // not less than kMinSettleMs.
    return std::max<qint64>(kMinSettleMs, std::lround(travel * double(kSettleMsPerWidth)));
}

bool SwipeBackRoute::canSwipe() const
{
    // dragEnd pops without going through maybePop, so a page with local history or a refusing
    // guard has to be ruled out before the drag starts.
    if (!_navigator || _leaving || isFirst() || hasLocalHistory() || !popAllowed())
        return false;
    // Comparing with exactly 1.0 works because a finished motion is set to its target rather than
    // left near it.
    if (_animation->isRunning() || _animation->value() != 1.0 || !secondaryDismissed())
        return false;
    return !_navigator->userGestureInProgress();
}

bool SwipeBackRoute::dragStart()
{
    if (!canSwipe())
        return false;
    // Raises the gesture count, which makes relayout follow the values directly. The callback of
    // the settling run or of the pop lowers it again.
    _navigator->didStartUserGesture();
    return true;
}

void SwipeBackRoute::dragUpdate(double delta)
{
    // A positive delta moves the page out: from 1.0, a delta of 0.25 gives 0.75, a page shifted
    // right by a quarter of its width.
    _animation->setValue(std::clamp(_animation->value() - delta, 0.0, 1.0));
}

void SwipeBackRoute::dragEnd(double velocity)
{
    RouteNavigator *navigator = _navigator;
    if (!navigator)
        return;
    const double value = _animation->value();
    // Velocity is in page widths per second. From 1 upwards its direction decides, below that the
    // position does: at 0.7 a speed of 1.5 pops and 0.3 returns, while at 0.4 even -0.3 pops.
    const bool popIt = std::abs(velocity) >= 1.0 ? velocity > 0 : value <= 0.5;
    if (popIt) {
        // Loops over a copy, because a guard may take itself off the route while being told.
        for (PopGuard *guard : QList<PopGuard *>(_guards))
            guard->popInvoked(true);
        navigator->popRoute(this, {}, settleMs(value), true);
        return;
    }
    QPointer<RouteNavigator> nav(navigator);
    // The easing is given to the motion here because relayout applies none until the gesture is
    // over.
    _animation->animateTo(1.0, settleMs(1.0 - value), easeOutCubic, [nav] {
        if (nav)
            nav->didStopUserGesture();
    });
}

// -------------------------------------------------------------------------------- navigator

RouteNavigator::RouteNavigator(QWidget *parent) : QWidget(parent)
{
    setObjectName("route-navigator");
}

RouteNavigator::~RouteNavigator()
{
    // Routes are children of the navigator, but they are deleted here while its lists still exist.
    // With _navigator cleared first, their queries answer as detached routes instead of reaching
    // back into it.
    for (Route *route : _leaving + _routes) {
        route->_navigator = nullptr;
        delete route;
    }
}

Route *RouteNavigator::top() const
{
    return _routes.isEmpty() ? nullptr : _routes.last();
}

// Takes ownership of the route and, through the frame, of its page. Null, or a route that already
// belongs to a navigator, is ignored.
void RouteNavigator::push(Route *route)
{
    if (!route || route->_navigator)
        return;
    route->_navigator = this;
    route->setParent(this);
    route->_frame = new RouteFrame(route, this);
    route->_frame->show();
    _routes.append(route);
    // Connected before the value is first set, so that setting it already places the frame.
    connect(route->_animation, &Motion::changed, this, &RouteNavigator::relayout);
    // The first page has nothing to slide over and is put in place at once; later ones start fully
    // out and run in.
    if (_routes.size() == 1) {
        route->_animation->setValue(1.0);
    } else {
        route->_animation->setValue(0.0);
        route->_animation->animateTo(1.0, route->fades() ? route->_fadeInMs : Route::kTransitionMs);
    }
    relayout();
    // A focus proxy chosen by the page wins. Failing that the frame takes the focus, unless it is
    // already inside the page, so unhandled keys climb from the new page and not from the one it
    // covers.
    if (QWidget *focus = route->page()->focusProxy() ? route->page()->focusProxy() : nullptr)
        focus->setFocus(Qt::OtherFocusReason);
    else if (!route->page()->isAncestorOf(QApplication::focusWidget()))
        route->_frame->setFocus(Qt::OtherFocusReason);
    emit topChanged();
}

// Tells the guards but does not ask them; maybePop is the way in that respects a refusal. The last
// remaining page is not popped.
bool RouteNavigator::pop(const QVariant &result)
{
    Route *route = top();
    if (!route || _routes.size() < 2)
        return false;
    for (PopGuard *guard : QList<PopGuard *>(route->_guards))
        guard->popInvoked(true);
    popRoute(route, result, route->fades() ? route->_fadeOutMs : Route::kTransitionMs, false);
    return true;
}

// One back step, tried in order: the newest local history entry, a refusing guard, then a real
// pop. True means the step was used up, even if no page left; false means there is no page, or
// only the first one, and the caller may act on it.
bool RouteNavigator::maybePop()
{
    Route *route = top();
    if (!route)
        return false;
    if (route->hasLocalHistory()) {
        // Off the list before it is told, so an owner that drops the entry in response leaves no
        // stale pointer here.
        LocalHistoryEntry *entry = route->_history.takeLast();
        entry->removed();
        return true;
    }
    if (!route->popAllowed()) {
        for (PopGuard *guard : QList<PopGuard *>(route->_guards))
            guard->popInvoked(false);
        return true;
    }
    if (route->isFirst())
        return false;
    return pop();
}

// Drops a page without a transition, wherever it is in the stack. An index below 1 means either
// not found or the first page, and both are refused.
bool RouteNavigator::remove(Route *route)
{
    const int index = int(_routes.indexOf(route));
    if (index < 1)
        return false;
    _routes.removeAt(index);
    route->_leaving = true;
    // Stopping the motion also discards its end callback, which for a settling swipe or a
    // transition would otherwise come after the route is disposed of.
    route->_animation->stop();
    dispose(route);
    if (Route *below = top()) {
        if (!below->page()->isAncestorOf(QApplication::focusWidget()))
            below->_frame->setFocus(Qt::OtherFocusReason);
    }
    // After the removal the size equals the old index only if the route was on top: taking index 2
    // out of three leaves two.
    if (index == int(_routes.size()))
        emit topChanged();
    return true;
}

void RouteNavigator::popRoute(Route *route, const QVariant &result, qint64 durationMs, bool fromGesture)
{
    const int index = int(_routes.indexOf(route));
    if (index < 0)
        return;
    _routes.removeAt(index);
    // Remembers the neighbour while the index is still known. secondaryValue and relayout need it
    // once the route is out of the stack.
    route->setProperty("below", QVariant::fromValue<QObject *>(index > 0 ? _routes[index - 1] : nullptr));
    _leaving.append(route);
    route->_leaving = true;
    route->_result = result;
    // The callback runs when the motion lands, and by then the navigator or the route may be gone.
    QPointer<RouteNavigator> self(this);
    QPointer<Route> leaving(route);
    // Starts from the current value, so a page popped halfway in turns back from there. A swiped
    // page gets its easing here, since relayout stays linear during a gesture; the others run
    // linear here and are eased there.
    route->_animation->animateTo(0.0, durationMs, fromGesture ? std::function<double(double)>(easeOutCubic) : nullptr,
                                 [self, leaving, fromGesture] {
                                     if (!self)
                                         return;
                                     if (fromGesture)
                                         self->didStopUserGesture();
                                     if (leaving)
                                         self->dispose(leaving);
                                 });
    relayout();
    if (Route *below = top()) {
        if (!below->page()->isAncestorOf(QApplication::focusWidget()))
            below->_frame->setFocus(Qt::OtherFocusReason);
    }
    if (index == int(_routes.size()))
        emit topChanged();
}

// Can run inside the end callback of the route's own motion, so route and frame are deleted later,
// not now. The route leaves the lists and loses its navigator before finished goes out, so
// listeners see it already detached.
void RouteNavigator::dispose(Route *route)
{
    _leaving.removeAll(route);
    const QVariant result = route->_result;
    if (route->_frame) {
        route->_frame->hide();
        route->_frame->deleteLater();
        route->_frame = nullptr;
    }
    route->_navigator = nullptr;
    relayout();
    emit route->finished(result);
    route->deleteLater();
}

void RouteNavigator::didStartUserGesture()
{
    ++_gestures;
    relayout();
}

void RouteNavigator::didStopUserGesture()
{
    // A stop without a matching start leaves the count at 0.
    _gestures = std::max(0, _gestures - 1);
    relayout();
}

void RouteNavigator::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void RouteNavigator::relayout()
{
    const double w = width();
    // During a swipe the page follows the finger; otherwise both motions are eased.
    auto curved = [this](double t) { return userGestureInProgress() ? t : easeOutCubic(t); };
    // Rebuilds the drawing order, bottom first, with each leaving route right above the page it
    // lay on. If B is popped off A and D is then pushed, the routes are A and D and the order
    // becomes A, B, D. A route with no page below it goes on top.
    QList<Route *> stack = _routes;
    for (Route *leaving : _leaving) {
        auto *below = qobject_cast<Route *>(leaving->property("below").value<QObject *>());
        const int at = below ? int(stack.indexOf(below)) + 1 : int(stack.size());
        stack.insert(std::clamp(at, 0, int(stack.size())), leaving);
    }
    for (int i = 0; i < stack.size(); ++i) {
        Route *route = stack[i];
        if (!route->_frame)
            continue;
        const double secondary = curved(route->secondaryValue());
        if (route->fades()) {
            route->_frame->place(0.0, secondary);
            route->_frame->setOpacity(route->_animation->value());
        } else {
            const double own = curved(route->_animation->value());
            // At width 400, a page arriving at an eased 0.75 sits at 100, while the page under it
            // has drifted left by 0.3 * 0.75 * 400 = 90.
            route->_frame->place((1.0 - own) * w - 0.3 * secondary * w, secondary);
        }
        // Raising each frame in turn, from the bottom up, leaves them stacked in list order.
        route->_frame->raise();
        // A page fully covered by an opaque page at rest needs no painting.
        bool covered = false;
        // Fading, moving and leaving pages do not count as cover. During a gesture nothing does,
        // because the top value is still 1.0 just after the drag starts and the page below must
        // already be showing.
        for (int j = i + 1; j < stack.size(); ++j) {
            if (!stack[j]->fades() && stack[j]->_animation->value() == 1.0 && !stack[j]->_animation->isRunning()
                && !stack[j]->_leaving && !userGestureInProgress())
                covered = true;
        }
        route->_frame->setVisible(!covered);
    }
}

// ------------------------------------------------------------------------- desktop back

DesktopBackNavigation::DesktopBackNavigation(QWidget *child, Options options, QWidget *parent)
    : QWidget(parent), _options(options)
{
    setObjectName("desktop-back");
    setFocusPolicy(Qt::NoFocus); // takes the focus itself; traversal skips it
    // keyPressEvent calls this without a check, so an empty one gets a default.
    if (!_options.escapeBusy)
        _options.escapeBusy = [] { return popupOnTop(); };
    if (child) {
        child->setParent(this);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(child);
    }
    attach();
}

DesktopBackNavigation::~DesktopBackNavigation()
{
    if (_registered && _options.host)
        _options.host->remove(this);
}

void DesktopBackNavigation::attach()
{
    // Called at construction and at every show, so a registration that did not succeed is tried
    // again.
    if (_registered || !_options.host)
        return;
    _registered = _options.host->add(this);
}

void DesktopBackNavigation::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    attach();
    // Takes the focus only when nothing in this window has it, so key presses have somewhere to
    // arrive.
    if (!QApplication::focusWidget() || !window()->isAncestorOf(QApplication::focusWidget()))
        setFocus(Qt::OtherFocusReason);
}

// Only notes the event and lets it travel on; keyPressEvent acts if that same event gets there
// unused. While the host is busy nothing is noted.
bool DesktopBackNavigation::offerEscape(QKeyEvent *event)
{
    const bool busy = _options.host && _options.host->busy();
    _offered = busy ? nullptr : event;
    _offeredStamp = busy ? 0 : event->timestamp();
    return false;
}

void DesktopBackNavigation::keyPressEvent(QKeyEvent *event)
{
    // Skipping repeats makes a held key go back once.
    if (event->key() != Qt::Key_Escape || event->isAutoRepeat()) {
        event->ignore();
        return;
    }
    if (_options.escapeBusy()) {
        event->ignore();
        return;
    }
    event->accept();
    // Both pointer and timestamp must match, since a later event can reuse the address of an
    // earlier one. When registered, a press that was not offered is accepted but requests nothing.
    const bool offered = _offered == event && _offeredStamp == event->timestamp();
    if (!_registered || offered) {
        _offered = nullptr;
        emit backRequested();
    }
}

void DesktopBackNavigation::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::BackButton) {
        event->ignore();
        return;
    }
    event->accept();
    // An overlay under the pointer may have taken this press already.
    if (claimOverlayMouseBack(*event))
        emit backRequested();
}

// Hands the handler to the nearest host, starting at the context itself, and gives back what the
// host returns for taking it out again. The result is empty when no host is found, so check it
// before calling.
std::function<void()> registerEscape(const QWidget *context, const void *key, EscapeHandler handler)
{
    if (!context)
        return {};
    for (const QWidget *at = context; at; at = at->parentWidget()) {
        if (auto *host = dynamic_cast<EscapeKeyHost *>(const_cast<QWidget *>(at)))
            return host->addEscape(key, std::move(handler));
    }
    // An overlay laid straight on the window sits beside the host, not under it.
    for (QWidget *at : context->window()->findChildren<QWidget *>()) {
        if (auto *host = dynamic_cast<EscapeKeyHost *>(at))
            return host->addEscape(key, std::move(handler));
    }
    return {};
}

FocusedEscape::FocusedEscape(QWidget *view, std::function<bool()> act)
    : QObject(view), _view(view), _act(std::move(act))
{
    view->installEventFilter(this);
}

FocusedEscape::~FocusedEscape()
{
    if (_remover)
        _remover();
}

bool FocusedEscape::eventFilter(QObject *watched, QEvent *event)
{
    // Waits for a show, when the view has its place in a window and a host can be found. If none
    // was, _remover stays empty and the next show tries again.
    if (watched == _view && event->type() == QEvent::Show && !_remover) {
        _remover = registerEscape(_view, this, [this](QKeyEvent *) {
            QWidget *focus = QApplication::focusWidget();
            // Declines unless the focus is on the view or inside it; otherwise the answer of _act
            // decides.
            return focus && (focus == _view || _view->isAncestorOf(focus)) && _act();
        });
    }
    return false;
}

// Closes one layer per call: the top popup, else open menus, else one back step in the navigator.
void desktopBack(RouteNavigator *navigator)
{
    if (QWidget *popup = topPopup()) {
        // Called by name, so the popup has to offer dismiss as a slot or invokable method.
        QMetaObject::invokeMethod(popup, "dismiss");
        return;
    }
    if (MenuGuard::closeOpenMenus())
        return;
    if (navigator)
        navigator->maybePop();
}

// ---------------------------------------------------------------------------- history scope

BackHistoryScope::BackHistoryScope(QWidget *scoped, bool enabled) : QObject(scoped), _scoped(scoped), _enabled(enabled)
{
    scoped->installEventFilter(this);
    routeChanged();
}

BackHistoryScope::~BackHistoryScope()
{
    remove();
}

void BackHistoryScope::setEnabled(bool enabled)
{
    if (_enabled == enabled)
        return;
    _enabled = enabled;
    scheduleSync();
}

bool BackHistoryScope::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _scoped && event->type() == QEvent::ParentChange)
        routeChanged();
    return QObject::eventFilter(watched, event);
}

void BackHistoryScope::routeChanged()
{
    Route *route = _scoped ? Route::of(_scoped) : nullptr;
    if (route != _route) {
        // Must come before _route changes, because remove takes the entry off the route stored
        // there.
        remove();
        _route = route;
    }
    scheduleSync();
}

void BackHistoryScope::scheduleSync()
{
    // After the current frame, like every other rebuild-driven change.
    if (_syncQueued)
        return;
    // Several changes in one turn of the event loop lead to a single sync, which acts on the state
    // as it is by then. Switching on and off again in between adds no entry.
    _syncQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _syncQueued = false;
            sync();
        },
        Qt::QueuedConnection);
}

void BackHistoryScope::sync()
{
    if (!_enabled) {
        remove();
        return;
    }
    // Already registered, or not inside a route yet; routeChanged schedules another sync when the
    // widget gets a new parent.
    if (_entry || !_route)
        return;
    QPointer<BackHistoryScope> self(this);
    _entry = std::make_unique<LocalHistoryEntry>([self] {
        if (!self)
            return;
        // Removed by the route (Back): forget it, then close what the scope covers.
        self->_entry.reset();
        emit self->backTaken();
    });
    _route->addLocalHistoryEntry(_entry.get());
}

void BackHistoryScope::remove()
{
    // The local keeps the entry alive until the route has dropped its pointer, and frees it on
    // return.
    auto entry = std::move(_entry);
    if (entry && _route)
        _route->removeLocalHistoryEntry(entry.get());
}

InsteadOfPop::~InsteadOfPop()
{
    standOn(nullptr);
}

// Moves this guard from one route to another, so it stands on one at most. Null takes it off,
// which the destructor relies on to leave no dangling pointer in the route.
void InsteadOfPop::standOn(Route *route)
{
    if (route == _route)
        return;
    if (_route)
        _route->removePopGuard(this);
    _route = route;
    if (route)
        route->addPopGuard(this);
}

} // namespace doz
