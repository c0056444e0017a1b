#include "widgets/controls/menu_guard.h"

#include "widgets/controls/swipe_route.h"

#include <QAccessible>
#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

#include <algorithm>

namespace doz {

// ------------------------------------------------------------------------------- controller

MenuController::MenuController(QObject *parent) : QObject(parent), m_menu(new QMenu)
{
    // The click that closes a menu must not reach what lies below it.
    m_menu->setAttribute(Qt::WA_NoMouseReplay);
    connect(m_menu, &QMenu::aboutToShow, this, [this] {
        m_open = true;
        emit opened();
    });
    connect(m_menu, &QMenu::aboutToHide, this, [this] {
        if (!m_open)
            return;
        m_open = false;
        emit closed();
    });
    connect(m_menu, &QObject::destroyed, this, [this] {
        if (!m_open)
            return;
        m_open = false;
        emit closed();
    });
}

MenuController::~MenuController()
{
    if (m_menu && !m_menu->parent())
        delete m_menu;
}

void MenuController::attach(QWidget *anchor, QPoint offset)
{
    m_anchor = anchor;
    m_offset = offset;
    if (m_menu && anchor) {
        // The menu lives with its anchor (a popup window of the anchor's window).
        m_menu->setParent(anchor, m_menu->windowFlags());
    }
}

void MenuController::open()
{
    if (!m_menu || !m_anchor || m_open)
        return;
    m_menu->popup(m_anchor->mapToGlobal(QPoint(0, m_anchor->height()) + m_offset));
}

void MenuController::close()
{
    if (m_menu && m_open)
        m_menu->close();
}

// ------------------------------------------------------------------------------------ guard

namespace {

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
    EscapeCloses(MenuGuard *guard, QWidget *body) : QObject(body), m_guard(guard)
    {
        body->installEventFilter(this);
        escapeGuards().removeAll(guard);
        escapeGuards().append(guard);
        guard->m_hasEscape = true;
    }
    ~EscapeCloses() override
    {
        if (m_guard) {
            escapeGuards().removeAll(m_guard.data());
            m_guard->m_hasEscape = false;
        }
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (!m_guard || (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride))
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        const auto mods = key->modifiers() & ~Qt::KeypadModifier;
        if (key->key() != Qt::Key_Escape || mods != Qt::NoModifier)
            return false;
        const bool open = m_guard->menuOpen();
        if (!open && !m_guard->m_clearText)
            return false; // disabled: the key goes on to the enclosing handlers
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept(); // keep the key from becoming a shortcut elsewhere
            return false;
        }
        if (open)
            m_guard->closeAll();
        else
            m_guard->m_clearText();
        return true;
    }

private:
    QPointer<MenuGuard> m_guard;
};

// The route's pop guard: refuses while the guard is not settled and closes the menus then.
class KeepRoute : public QObject, public PopGuard {
public:
    KeepRoute(MenuGuard *guard, QWidget *page) : QObject(page), m_guard(guard), m_page(page)
    {
        page->installEventFilter(this);
        attach();
    }
    ~KeepRoute() override
    {
        if (m_route)
            m_route->removePopGuard(this);
    }
    bool canPop() const override { return !m_guard || m_guard->settled(); }
    void popInvoked(bool didPop) override
    {
        if (!didPop && m_guard)
            m_guard->closeAll();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_page && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show))
            attach();
        return false;
    }

private:
    void attach()
    {
        Route *route = Route::of(m_page);
        if (route == m_route)
            return;
        if (m_route)
            m_route->removePopGuard(this);
        m_route = route;
        if (m_route)
            m_route->addPopGuard(this);
    }

    QPointer<MenuGuard> m_guard;
    QWidget *m_page;
    QPointer<Route> m_route;
};

namespace {

class Barrier : public QWidget {
public:
    Barrier(QWidget *parent, std::function<void()> onTap) : QWidget(parent), m_onTap(std::move(onTap))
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
        event->accept();
        if (m_onTap)
            m_onTap();
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        return false;
    }

private:
    std::function<void()> m_onTap;
};

} // namespace

MenuGuard::MenuGuard(QObject *parent) : QObject(parent) {}

MenuGuard::~MenuGuard() { escapeGuards().removeAll(this); }

MenuController *MenuGuard::watch(MenuController *controller)
{
    if (controller && !m_watched.contains(controller))
        m_watched.append(controller);
    return controller;
}

void MenuGuard::forget(MenuController *controller) { m_watched.removeAll(controller); }

bool MenuGuard::menuOpen() const
{
    return std::any_of(m_watched.begin(), m_watched.end(), [](const QPointer<MenuController> &c) {
        return c && c->isOpen();
    });
}

bool MenuGuard::settled() const { return !menuOpen() && !m_settling; }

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
    const auto watched = m_watched;
    for (const auto &controller : watched) {
        if (controller && controller->anchorWidget() && controller->isOpen())
            controller->close();
    }
}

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

void MenuGuard::opened() { emit changed(); }

void MenuGuard::closed()
{
    if (m_settling)
        return;
    m_settling = true;
    QPointer<MenuGuard> self(this);
    QMetaObject::invokeMethod(this, [self] {
        if (!self)
            return;
        self->m_settling = false;
        emit self->changed();
    }, Qt::QueuedConnection);
}

void MenuGuard::dismiss()
{
    if (menuOpen())
        closeAll();
    else
        emit changed();
}

void MenuGuard::gone()
{
    QMetaObject::invokeMethod(this, [this] { emit changed(); }, Qt::QueuedConnection);
}

QWidget *MenuGuard::covers(QWidget *child)
{
    auto *barrier = new Barrier(child, [this] { dismiss(); });
    QPointer<QWidget> b(barrier);
    auto sync = [this, b] {
        if (!b)
            return;
        b->setVisible(menuOpen());
        if (b->isVisible())
            b->raise();
    };
    connect(this, &MenuGuard::changed, barrier, sync);
    sync();
    return barrier;
}

std::function<void()> MenuGuard::unlessOpen(std::function<void()> callback) const
{
    QPointer<const MenuGuard> self(this);
    return [self, callback] {
        if (self && self->menuOpen())
            return;
        if (callback)
            callback();
    };
}

void MenuGuard::keepsRoute(QWidget *page) { new KeepRoute(this, page); }

void MenuGuard::escapeCloses(QWidget *body, std::function<void()> clearText)
{
    m_clearText = std::move(clearText);
    new EscapeCloses(this, body);
}

void MenuGuard::setClearText(std::function<void()> clearText) { m_clearText = std::move(clearText); }

bool MenuGuard::closeOpenMenus()
{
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
