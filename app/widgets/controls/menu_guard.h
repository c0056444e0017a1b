#pragma once

#include <QList>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>

#include <functional>

class QWidget;

namespace doz {

// One anchored popup menu: fill menu() with its entries, attach it to the widget it drops from,
// then open and close it (normally through MenuGuard::toggle).
class MenuController : public QObject {
    Q_OBJECT
public:
    explicit MenuController(QObject *parent = nullptr);
    ~MenuController() override;

    QMenu *menu() const { return _menu; }
    void attach(QWidget *anchor, QPoint offset = {});
    QWidget *anchorWidget() const { return _anchor; }
    bool isOpen() const { return _open; }
    // Opens below its anchor (plus the offset); nothing without an attached anchor.
    void open();
    void close();

signals:
    void opened();
    void closed();

private:
    QPointer<QMenu> _menu;
    QPointer<QWidget> _anchor;
    QPoint _offset;
    bool _open = false;
};

// ---------------------------------------------------------------------------------------------
// Makes the popup menus of one screen behave alike: one open at a time, Escape closes them
// before anything else, and the screen's page never pops while a menu is open nor in the same
// turn of the event loop in which one closed.
//
// A screen keeps one guard for its lifetime:
//   _guard = new MenuGuard(this);
//   auto *more = _guard->watch(new MenuController(this));
//   more->menu()->addAction(...);
//   _guard->anchor(more, moreButton);
//   connect(moreButton, &QToolButton::clicked, this, [=] { _guard->toggle(more); });
//   _guard->escapeCloses(body);   // Escape: close the menus (or clearText), else pass on
//   _guard->keepsRoute(body);     // the page refuses Back while a menu is open or settling
//   connect(_guard, &MenuGuard::changed, this, &Screen::rebuild);
// ---------------------------------------------------------------------------------------------
class MenuGuard : public QObject {
    Q_OBJECT
public:
    explicit MenuGuard(QObject *parent = nullptr);
    ~MenuGuard() override;

    // Adds a controller to the watched menus (watch order is kept); answers it.
    MenuController *watch(MenuController *controller);
    void forget(MenuController *controller);

    // A watched menu is open.
    bool menuOpen() const;
    // No watched menu open and not settling (a menu closed in this turn of the event loop).
    bool settled() const;

    // Open menu: close it. No watched menu open: open it. Another one open: nothing.
    void toggle(MenuController *controller);
    // Asks every open watched menu with an anchor to close, in watch order.
    void closeAll();

    // Attaches a controller to its anchor widget and reports its opening and closing to this
    // guard. Does not watch it.
    void anchor(MenuController *controller, QWidget *anchorWidget, QPoint offset = {});

    // Lays a barrier over child (object name "menu-guard-barrier", accessible name "Dismiss")
    // that exists while a watched menu is open; a click on it only closes the menus. Answers it.
    QWidget *covers(QWidget *child);

    // The callback runs only when no watched menu is open at the moment it is called.
    std::function<void()> unlessOpen(std::function<void()> callback) const;

    // Makes the route of page refuse pops while the guard is not settled; a refused pop closes
    // the menus. Follows the page into whatever route it is pushed on.
    void keepsRoute(QWidget *page);

    // Escape (no modifiers, repeats included) inside body closes the open menus, else asks for
    // clearTextRequested when something listens to it; otherwise the key passes on. The guard
    // joins the set that closeOpenMenus reaches while body lives.
    void escapeCloses(QWidget *body);

    // Closes the open menus of every guard with a live escapeCloses; true when any was open.
    static bool closeOpenMenus();

    // Handed to every anchored menu; public for menus that are not QMenus.
    void opened();
    void closed();

signals:
    // The guard's listenable: a menu opened, or the settling after a close ended.
    void changed();
    // Escape with no menu open (see escapeCloses).
    void clearTextRequested();

private:
    friend class EscapeCloses;
    friend class KeepRoute;
    void dismiss();
    void gone();

    QList<QPointer<MenuController>> _watched;
    bool _settling = false;
    bool clearsText() const;
    bool _hasEscape = false;
};

} // namespace doz
