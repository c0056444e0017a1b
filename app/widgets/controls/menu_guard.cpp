/*
 * Coordinates popup menus with the Escape key, route pops and clicks on the content around them.
 * Each controller turns its QMenu's show and hide signals into opened() and closed(); the guard
 * relays them as changed(), but holds back the one after a close until a queued call runs, and
 * counts as unsettled until then. Helper objects owned by the widgets they serve consult that
 * state and close the menus. A menu needs both steps: watch() makes its open state count, anchor()
 * connects its signals to the guard.
 */
#include "widgets/controls/menu_guard.h"

#include "widgets/controls/swipe_route.h"

#include <QAccessible>
#include <QEvent>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QMenu>
#include <QMouseEvent>

#include <algorithm>

namespace doz {

// ------------------------------------------------------------------------------- controller

MenuController::MenuController(QObject *parent) : QObject(parent), _menu(new QMenu)
{
    // The click that closes a menu must not reach what lies below it.
    _menu->setAttribute(Qt::WA_NoMouseReplay);
    connect(_menu, &QMenu::aboutToShow, this, [this] {
        _open = true;
        emit opened();
    });
    // This handler and the one for destroyed() both test _open, so one opening yields one closed()
    // whichever of them comes first.
    connect(_menu, &QMenu::aboutToHide, this, [this] {
        if (!_open)
            return;
        _open = false;
        emit closed();
    });
    // attach() makes the menu a child of its anchor, so it can be deleted while open; listeners
    // still get their closed().
    connect(_menu, &QObject::destroyed, this, [this] {
        if (!_open)
            return;
        _open = false;
        emit closed();
    });
}

MenuController::~MenuController()
{
    // A menu with a parent belongs to its anchor and is deleted with it; only a menu that was
    // never attached is deleted here.
    if (_menu && !_menu->parent())
        delete _menu;
}

// Passing the current window flags keeps the menu a popup; QWidget's one-argument setParent()
// would clear them and embed the menu in the anchor. A null anchor leaves the menu's parent as it
// is, and open() then does nothing.
void MenuController::attach(QWidget *anchor, QPoint offset)
{
    _anchor = anchor;
    _offset = offset;
    if (_menu && anchor) {
        // The menu lives with its anchor (a popup window of the anchor's window).
        _menu->setParent(anchor, _menu->windowFlags());
    }
}

void MenuController::open()
{
    if (!_menu || !_anchor || _open)
        return;
    // popup() returns at once, unlike exec(). An anchor 32 px high with offset (0, 4) puts the
    // menu 36 px below the anchor's top edge.
    _menu->popup(_anchor->mapToGlobal(QPoint(0, _anchor->height()) + _offset));
}

void MenuController::close()
{
    // _open is not cleared here but in the aboutToHide handler, which also covers menus the user
    // closes.
    if (_menu && _open)
        _menu->close();
}

// ------------------------------------------------------------------------------------ guard

namespace {

// Drops entries of deleted guards on each access. The reference is to the live list, so copy it
// before running code that might change it.
QList<QPointer<MenuGuard>> &escapeGuards()
{
    static QList<QPointer<MenuGuard>> guards;
    guards.removeAll(nullptr);
    return guards;
}

} // namespace

// Escape inside a guard's body: close its menus, or clear its text, else pass the key on.
class EscapeCloses : public QObject {
public:
    EscapeCloses(MenuGuard *guard, QWidget *body) : QObject(body), _guard(guard)
    {
        body->installEventFilter(this);
        // Removing before appending keeps a guard listed once even when it serves several bodies.
        escapeGuards().removeAll(guard);
        escapeGuards().append(guard);
        guard->_hasEscape = true;
    }
    ~EscapeCloses() override
    {
        if (_guard) {
            escapeGuards().removeAll(_guard.data());
            _guard->_hasEscape = false;
        }
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // The filter sits on the body alone, so a key event from a child widget arrives here only
        // if that child ignored it.
        if (!_guard || (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride))
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        const auto mods = key->modifiers() & ~Qt::KeypadModifier;
        if (key->key() != Qt::Key_Escape || mods != Qt::NoModifier)
            return false;
        const bool open = _guard->menuOpen();
        if (!open && !_guard->clearsText())
            return false; // disabled: the key goes on to the enclosing handlers
        // Qt sends ShortcutOverride before the key press. Accepting it makes the key arrive as an
        // ordinary KeyPress, and that second event does the closing.
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept(); // keep the key from becoming a shortcut elsewhere
            return false;
        }
        if (open)
            _guard->closeAll();
        else
            emit _guard->clearTextRequested();
        return true;
    }

private:
    QPointer<MenuGuard> _guard;
};

// The route's pop guard: refuses while the guard is not settled and closes the menus then.
class KeepRoute : public QObject, public PopGuard {
public:
    KeepRoute(MenuGuard *guard, QWidget *page) : QObject(page), _guard(guard), _page(page)
    {
        page->installEventFilter(this);
        attach();
    }
    ~KeepRoute() override
    {
        if (_route)
            _route->removePopGuard(this);
    }
    // Once the guard is gone nothing holds the route back.
    bool canPop() const override { return !_guard || _guard->settled(); }
    void popInvoked(bool didPop) override
    {
        if (!didPop && _guard)
            _guard->closeAll();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The page may join a route after this object is created, or move to another, so the
        // lookup is repeated when its parent changes or it is shown.
        if (watched == _page && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show))
            attach();
        return false;
    }

private:
    void attach()
    {
        Route *route = Route::of(_page);
        if (route == _route)
            return;
        // Leaves the old route before joining the new one, so this guard is registered with one
        // route at a time.
        if (_route)
            _route->removePopGuard(this);
        _route = route;
        if (_route)
            _route->addPopGuard(this);
    }

    QPointer<MenuGuard> _guard;
    QWidget *_page;
    QPointer<Route> _route;
};

namespace {

class Barrier : public QWidget {
public:
    Barrier(QWidget *parent, std::function<void()> onTap) : QWidget(parent), _onTap(std::move(onTap))
    {
        setObjectName("menu-guard-barrier");
        setAccessibleName(QStringLiteral("Dismiss"));
        setAttribute(Qt::WA_NoSystemBackground);
        parent->installEventFilter(this);
        setGeometry(parent->rect());
        hide();
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // Accepting the press stops it from travelling on to the covered widget, which is the
        // barrier's parent.
        event->accept();
        if (_onTap)
            _onTap();
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        return false;
    }

private:
    std::function<void()> _onTap;
};

} // namespace

MenuGuard::MenuGuard(QObject *parent) : QObject(parent) {}

MenuGuard::~MenuGuard()
{
    escapeGuards().removeAll(this);
}

MenuController *MenuGuard::watch(MenuController *controller)
{
    // Null and already watched controllers are not added, so closeAll() visits each one once.
    if (controller && !_watched.contains(controller))
        _watched.append(controller);
    return controller;
}

void MenuGuard::forget(MenuController *controller)
{
    _watched.removeAll(controller);
}

bool MenuGuard::menuOpen() const
{
    return std::any_of(_watched.begin(), _watched.end(),
                       [](const QPointer<MenuController> &c) { return c && c->isOpen(); });
}

bool MenuGuard::settled() const
{
    return !menuOpen() && !_settling;
}

void MenuGuard::toggle(MenuController *controller)
{
    if (!controller)
        return;
    if (controller->isOpen())
        controller->close();
    else if (!menuOpen())
        controller->open();
}

void MenuGuard::closeAll()
{
    // Works on a copy because closing emits signals at once, and a listener may call watch() or
    // forget() during the loop.
    const auto watched = _watched;
    for (const auto &controller : watched) {
        if (controller && controller->anchorWidget() && controller->isOpen())
            controller->close();
    }
}

// Neither pointer may be null. Unique connections keep a second call for the same controller from
// reporting each opening twice.
void MenuGuard::anchor(MenuController *controller, QWidget *anchorWidget, QPoint offset)
{
    controller->attach(anchorWidget, offset);
    connect(controller, &MenuController::opened, this, &MenuGuard::opened, Qt::UniqueConnection);
    connect(controller, &MenuController::closed, this, &MenuGuard::closed, Qt::UniqueConnection);
    QPointer<MenuController> c(controller);
    connect(anchorWidget, &QObject::destroyed, this, [this, c] {
        // The anchor left with its menu open: let listeners rebuild after this turn.
        if (c && c->isOpen())
            gone();
    });
}

void MenuGuard::opened()
{
    emit changed();
}

void MenuGuard::closed()
{
    // Menus that close while a settling is pending share its single changed(). If Escape closes a
    // menu and a pop is tried in the same turn, settled() is still false and the pop is refused.
    if (_settling)
        return;
    _settling = true;
    QPointer<MenuGuard> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            self->_settling = false;
            emit self->changed();
        },
        Qt::QueuedConnection);
}

// With no menu open, the signal makes a barrier that is still showing recheck the state and hide.
void MenuGuard::dismiss()
{
    if (menuOpen())
        closeAll();
    else
        emit changed();
}

void MenuGuard::gone()
{
    // Queued so that listeners run after the anchor's destruction has finished, not in the middle
    // of it.
    QMetaObject::invokeMethod(
        this, [this] { emit changed(); }, Qt::QueuedConnection);
}

// The barrier is a child of the covered widget and is deleted with it. It follows changed(), so
// after a close it stays up until the settling ends and still catches clicks until then.
QWidget *MenuGuard::covers(QWidget *child)
{
    auto *barrier = new Barrier(child, [this] { dismiss(); });
    QPointer<QWidget> b(barrier);
    auto sync = [this, b] {
        if (!b)
            return;
        b->setVisible(menuOpen());
        // Raised at each showing, because siblings added since the last time would lie above it.
        if (b->isVisible())
            b->raise();
    };
    connect(this, &MenuGuard::changed, barrier, sync);
    sync();
    return barrier;
}

std::function<void()> MenuGuard::unlessOpen(std::function<void()> callback) const
{
    // The state is read when the returned function is called, not when it is made. If the guard
    // has been deleted by then, the callback still runs.
    QPointer<const MenuGuard> self(this);
    return [self, callback] {
        if (self && self->menuOpen())
            return;
        if (callback)
            callback();
    };
}

void MenuGuard::keepsRoute(QWidget *page)
{
    new KeepRoute(this, page);
}

void MenuGuard::escapeCloses(QWidget *body)
{
    new EscapeCloses(this, body);
}

bool MenuGuard::clearsText() const
{
    // Connecting to the signal is what turns the feature on: with no listener and no open menu,
    // Escape passes through the filter.
    return isSignalConnected(QMetaMethod::fromSignal(&MenuGuard::clearTextRequested));
}

bool MenuGuard::closeOpenMenus()
{
    // Copied because closing a menu runs listeners, and those may add or remove registered guards.
    const auto guards = escapeGuards();
    bool any = false;
    for (const auto &guard : guards) {
        if (guard && guard->menuOpen()) {
            guard->closeAll();
            any = true;
        }
    }
    return any;
}

} // namespace doz
