#include "widgets/controls/swipe_route.h"

#include "engine/clock.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/motion.h"

#include <QApplication>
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
constexpr int kShadowRoom = 30; // room left of a page for its edge shadow
constexpr double kSlop = 8.0;   // pixels a touch moves before it counts as a drag
} // namespace

// Holds one route's page, its left-edge shadow and the darkening layer, and turns touch and
// stylus drags into the swipe of a SwipeBackRoute.
class RouteFrame : public QWidget {
public:
    RouteFrame(Route *route, QWidget *parent) : QWidget(parent), m_route(route)
    {
        setObjectName("route-frame");
        setAttribute(Qt::WA_AcceptTouchEvents);
        m_route->page()->setParent(this);
        m_route->page()->show();
        m_dim = new Dim(this);
    }

    Route *route() const { return m_route; }

    void place(double x, double dim)
    {
        auto *nav = parentWidget();
        setGeometry(int(std::lround(x)) - kShadowRoom, 0, nav->width() + kShadowRoom, nav->height());
        m_route->page()->setGeometry(kShadowRoom, 0, nav->width(), nav->height());
        m_dim->setGeometry(m_route->page()->geometry());
        m_dim->alpha = dim;
        m_dim->setVisible(dim > 0.0);
        if (dim > 0.0) {
            m_dim->raise();
            m_dim->update();
        }
        m_showShadow = x > 0.5;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!m_showShadow)
            return;
        // Box shadow 0x59000000, offset (−6, 0), blur radius 24: a soft strip left of the page.
        QPainter p(this);
        QLinearGradient shade(kShadowRoom, 0, 0, 0);
        shade.setColorAt(0.0, QColor::fromRgba(0x59000000));
        shade.setColorAt(1.0, QColor::fromRgba(0x00000000));
        p.fillRect(QRect(0, 0, kShadowRoom, height()), shade);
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
            QPainter(this).fillRect(rect(), QColor(0, 0, 0, int(std::lround(255 * 0.35 * alpha))));
        }
        double alpha = 0.0;
    };

    SwipeBackRoute *swipe() const
    {
        // Only exactly swipe-back routes take the drag; other routes share the transition only.
        return qobject_cast<SwipeBackRoute *>(m_route);
    }

    double width() const { return std::max(1.0, double(m_route->page()->width() > 0 ? m_route->page()->width() : window()->width())); }

    void down(const QPointF &pos)
    {
        m_tracking = true;
        m_dragging = false;
        m_rejected = false;
        m_start = pos;
        m_last = pos;
        m_samples.clear();
        sample(pos);
    }

    void sample(const QPointF &pos)
    {
        const qint64 now = Clock::current().nowMs();
        m_samples.push_back({now, pos.x()});
        while (m_samples.size() > 2 && now - m_samples.front().first > 100)
            m_samples.pop_front();
    }

    double velocity() const
    {
        if (m_samples.size() < 2)
            return 0.0;
        const auto &first = m_samples.front();
        const auto &last = m_samples.back();
        const qint64 dt = last.first - first.first;
        return dt <= 0 ? 0.0 : (last.second - first.second) * 1000.0 / double(dt);
    }

    // Answers whether the drag has taken the pointer.
    bool move(const QPointF &pos)
    {
        if (!m_tracking)
            return false;
        sample(pos);
        if (!m_dragging && !m_rejected) {
            const QPointF moved = pos - m_start;
            if (std::abs(moved.x()) < kSlop || std::abs(moved.x()) < std::abs(moved.y()))
                return false;
            auto *route = swipe();
            m_dragging = route && route->dragStart();
            m_rejected = !m_dragging; // ignored to its end
            if (!m_dragging)
                return false;
            m_last = m_start; // measured from the pointer-down position
        }
        if (!m_dragging)
            return false;
        const double delta = (pos.x() - m_last.x()) / width();
        m_last = pos;
        if (auto *route = swipe())
            route->dragUpdate(delta);
        return true;
    }

    bool up(bool cancelled)
    {
        const bool wasDragging = m_dragging;
        m_tracking = false;
        m_dragging = false;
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
            const bool moved = (pos - m_start).manhattanLength() >= kSlop;
            if (!up(false) && !moved && !m_rejected)
                tap(pos);
            break;
        }
        default:
            up(true);
            break;
        }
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

    Route *m_route;
    Dim *m_dim;
    bool m_showShadow = false;
    bool m_tracking = false;
    bool m_dragging = false;
    bool m_rejected = false;
    QPointF m_start;
    QPointF m_last;
    std::deque<std::pair<qint64, double>> m_samples;
};

// ------------------------------------------------------------------------------------ route

Route::Route(QWidget *page, bool fullscreenDialog)
    : m_page(page), m_animation(new Motion(kTransitionMs, this)), m_fullscreenDialog(fullscreenDialog)
{
}

Route::~Route()
{
    if (m_frame)
        delete m_frame;
}

bool Route::isFirst() const
{
    return m_navigator && !m_leaving && !m_navigator->m_routes.isEmpty() && m_navigator->m_routes.first() == this;
}

bool Route::isCurrent() const { return m_navigator && !m_leaving && m_navigator->top() == this; }

double Route::secondaryValue() const
{
    if (!m_navigator)
        return 0.0;
    // The page right above this one, arriving, in place or leaving.
    const auto &all = m_navigator->m_routes;
    int index = int(all.indexOf(const_cast<Route *>(this)));
    double value = 0.0;
    if (index >= 0 && index + 1 < all.size())
        value = all[index + 1]->m_animation->value();
    for (Route *leaving : m_navigator->m_leaving) {
        if (leaving->property("below").value<QObject *>() == this)
            value = std::max(value, leaving->m_animation->value());
    }
    return value;
}

bool Route::secondaryDismissed() const { return secondaryValue() == 0.0; }

void Route::addPopGuard(PopGuard *guard)
{
    if (!m_guards.contains(guard))
        m_guards.append(guard);
}

void Route::removePopGuard(PopGuard *guard) { m_guards.removeAll(guard); }

bool Route::popAllowed() const
{
    return std::all_of(m_guards.begin(), m_guards.end(), [](PopGuard *guard) { return guard->canPop(); });
}

void Route::addLocalHistoryEntry(LocalHistoryEntry *entry)
{
    if (!m_history.contains(entry))
        m_history.append(entry);
}

void Route::removeLocalHistoryEntry(LocalHistoryEntry *entry) { m_history.removeAll(entry); }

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
    return std::max<qint64>(kMinSettleMs, std::lround(travel * double(kSettleMsPerWidth)));
}

bool SwipeBackRoute::canSwipe() const
{
    if (!m_navigator || m_leaving || isFirst() || hasLocalHistory() || !popAllowed())
        return false;
    if (m_animation->isRunning() || m_animation->value() != 1.0 || !secondaryDismissed())
        return false;
    return !m_navigator->userGestureInProgress();
}

bool SwipeBackRoute::dragStart()
{
    if (!canSwipe())
        return false;
    m_navigator->didStartUserGesture();
    return true;
}

void SwipeBackRoute::dragUpdate(double delta)
{
    m_animation->setValue(std::clamp(m_animation->value() - delta, 0.0, 1.0));
}

void SwipeBackRoute::dragEnd(double velocity)
{
    RouteNavigator *navigator = m_navigator;
    if (!navigator)
        return;
    const double value = m_animation->value();
    const bool popIt = std::abs(velocity) >= 1.0 ? velocity > 0 : value <= 0.5;
    if (popIt) {
        for (PopGuard *guard : QList<PopGuard *>(m_guards))
            guard->popInvoked(true);
        navigator->popRoute(this, {}, settleMs(value), true);
        return;
    }
    QPointer<RouteNavigator> nav(navigator);
    m_animation->animateTo(1.0, settleMs(1.0 - value), easeOutCubic, [nav] {
        if (nav)
            nav->didStopUserGesture();
    });
}

// -------------------------------------------------------------------------------- navigator

RouteNavigator::RouteNavigator(QWidget *parent) : QWidget(parent) { setObjectName("route-navigator"); }

RouteNavigator::~RouteNavigator()
{
    for (Route *route : m_leaving + m_routes) {
        route->m_navigator = nullptr;
        delete route;
    }
}

Route *RouteNavigator::top() const { return m_routes.isEmpty() ? nullptr : m_routes.last(); }

void RouteNavigator::push(Route *route)
{
    if (!route || route->m_navigator)
        return;
    route->m_navigator = this;
    route->setParent(this);
    route->m_frame = new RouteFrame(route, this);
    route->m_frame->show();
    m_routes.append(route);
    connect(route->m_animation, &Motion::changed, this, &RouteNavigator::relayout);
    if (m_routes.size() == 1) {
        route->m_animation->setValue(1.0);
    } else {
        route->m_animation->setValue(0.0);
        route->m_animation->animateTo(1.0, Route::kTransitionMs);
    }
    relayout();
    if (QWidget *focus = route->page()->focusProxy() ? route->page()->focusProxy() : nullptr)
        focus->setFocus(Qt::OtherFocusReason);
    else if (!route->page()->isAncestorOf(QApplication::focusWidget()))
        route->m_frame->setFocus(Qt::OtherFocusReason);
}

bool RouteNavigator::pop(const QVariant &result)
{
    Route *route = top();
    if (!route || m_routes.size() < 2)
        return false;
    for (PopGuard *guard : QList<PopGuard *>(route->m_guards))
        guard->popInvoked(true);
    popRoute(route, result, Route::kTransitionMs, false);
    return true;
}

bool RouteNavigator::maybePop()
{
    Route *route = top();
    if (!route)
        return false;
    if (route->hasLocalHistory()) {
        LocalHistoryEntry *entry = route->m_history.takeLast();
        entry->removed();
        return true;
    }
    if (!route->popAllowed()) {
        for (PopGuard *guard : QList<PopGuard *>(route->m_guards))
            guard->popInvoked(false);
        return true;
    }
    if (route->isFirst())
        return false;
    return pop();
}

void RouteNavigator::popRoute(Route *route, const QVariant &result, qint64 durationMs, bool fromGesture)
{
    const int index = int(m_routes.indexOf(route));
    if (index < 0)
        return;
    m_routes.removeAt(index);
    route->setProperty("below", QVariant::fromValue<QObject *>(index > 0 ? m_routes[index - 1] : nullptr));
    m_leaving.append(route);
    route->m_leaving = true;
    route->m_result = result;
    QPointer<RouteNavigator> self(this);
    QPointer<Route> leaving(route);
    route->m_animation->animateTo(0.0, durationMs, fromGesture ? std::function<double(double)>(easeOutCubic) : nullptr,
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
            below->m_frame->setFocus(Qt::OtherFocusReason);
    }
}

void RouteNavigator::dispose(Route *route)
{
    m_leaving.removeAll(route);
    const QVariant result = route->m_result;
    if (route->m_frame) {
        route->m_frame->hide();
        route->m_frame->deleteLater();
        route->m_frame = nullptr;
    }
    route->m_navigator = nullptr;
    relayout();
    emit route->finished(result);
    route->deleteLater();
}

void RouteNavigator::didStartUserGesture()
{
    ++m_gestures;
    relayout();
}

void RouteNavigator::didStopUserGesture()
{
    m_gestures = std::max(0, m_gestures - 1);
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
    QList<Route *> stack = m_routes;
    for (Route *leaving : m_leaving) {
        auto *below = qobject_cast<Route *>(leaving->property("below").value<QObject *>());
        const int at = below ? int(stack.indexOf(below)) + 1 : int(stack.size());
        stack.insert(std::clamp(at, 0, int(stack.size())), leaving);
    }
    for (int i = 0; i < stack.size(); ++i) {
        Route *route = stack[i];
        if (!route->m_frame)
            continue;
        const double own = curved(route->m_animation->value());
        const double secondary = curved(route->secondaryValue());
        const double x = (1.0 - own) * w - 0.3 * secondary * w;
        route->m_frame->place(x, secondary);
        route->m_frame->raise();
        // A page fully covered by a page at rest needs no painting.
        bool covered = false;
        for (int j = i + 1; j < stack.size(); ++j) {
            if (stack[j]->m_animation->value() == 1.0 && !stack[j]->m_animation->isRunning() && !stack[j]->m_leaving &&
                !userGestureInProgress())
                covered = true;
        }
        route->m_frame->setVisible(!covered);
    }
}

// ------------------------------------------------------------------------- desktop back

DesktopBackNavigation::DesktopBackNavigation(QWidget *child, Hooks hooks, QWidget *parent)
    : QWidget(parent), m_hooks(std::move(hooks))
{
    setObjectName("desktop-back");
    setFocusPolicy(Qt::NoFocus); // takes the focus itself; traversal skips it
    if (!m_hooks.escapeBusy)
        m_hooks.escapeBusy = [] { return popupOnTop(); };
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
    if (m_remover)
        m_remover();
}

void DesktopBackNavigation::attach()
{
    if (m_registered || !m_hooks.attachToHost)
        return;
    QPointer<DesktopBackNavigation> self(this);
    m_remover = m_hooks.attachToHost(this, [self](QKeyEvent *event) { return self ? self->escape(event) : false; });
    m_registered = bool(m_remover);
}

void DesktopBackNavigation::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    attach();
    if (!QApplication::focusWidget() || !window()->isAncestorOf(QApplication::focusWidget()))
        setFocus(Qt::OtherFocusReason);
}

bool DesktopBackNavigation::escape(QKeyEvent *event)
{
    const bool busy = m_hooks.hostBusy && m_hooks.hostBusy();
    m_offered = busy ? nullptr : event;
    m_offeredStamp = busy ? 0 : event->timestamp();
    return false;
}

void DesktopBackNavigation::keyPressEvent(QKeyEvent *event)
{
    if (event->key() != Qt::Key_Escape || event->isAutoRepeat()) {
        event->ignore();
        return;
    }
    if (m_hooks.escapeBusy && m_hooks.escapeBusy()) {
        event->ignore();
        return;
    }
    event->accept();
    const bool offered = m_offered == event && m_offeredStamp == event->timestamp();
    if (!m_registered || offered) {
        m_offered = nullptr;
        if (m_hooks.onBack)
            m_hooks.onBack();
    }
}

void DesktopBackNavigation::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::BackButton) {
        event->ignore();
        return;
    }
    event->accept();
    if (m_hooks.onBack)
        m_hooks.onBack();
}

void desktopBack(RouteNavigator *navigator)
{
    if (QWidget *popup = topPopup()) {
        QMetaObject::invokeMethod(popup, "dismiss");
        return;
    }
    if (MenuGuard::closeOpenMenus())
        return;
    if (navigator)
        navigator->maybePop();
}

// ---------------------------------------------------------------------------- history scope

BackHistoryScope::BackHistoryScope(QWidget *scoped, bool enabled, std::function<void()> onBack)
    : QObject(scoped), m_scoped(scoped), m_enabled(enabled), m_onBack(std::move(onBack))
{
    scoped->installEventFilter(this);
    routeChanged();
}

BackHistoryScope::~BackHistoryScope() { remove(); }

void BackHistoryScope::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    scheduleSync();
}

bool BackHistoryScope::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scoped && event->type() == QEvent::ParentChange)
        routeChanged();
    return QObject::eventFilter(watched, event);
}

void BackHistoryScope::routeChanged()
{
    Route *route = m_scoped ? Route::of(m_scoped) : nullptr;
    if (route != m_route) {
        remove();
        m_route = route;
    }
    scheduleSync();
}

void BackHistoryScope::scheduleSync()
{
    // After the current frame, like every other rebuild-driven change.
    if (m_syncQueued)
        return;
    m_syncQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        m_syncQueued = false;
        sync();
    }, Qt::QueuedConnection);
}

void BackHistoryScope::sync()
{
    if (!m_enabled) {
        remove();
        return;
    }
    if (m_entry || !m_route)
        return;
    QPointer<BackHistoryScope> self(this);
    m_entry = std::make_unique<LocalHistoryEntry>([self] {
        if (!self)
            return;
        // Removed by the route (Back): forget it, then close what the scope covers.
        self->m_entry.reset();
        if (self->m_onBack)
            self->m_onBack();
    });
    m_route->addLocalHistoryEntry(m_entry.get());
}

void BackHistoryScope::remove()
{
    auto entry = std::move(m_entry);
    if (entry && m_route)
        m_route->removeLocalHistoryEntry(entry.get());
}

} // namespace doz
