#pragma once

// Back in a home section with a search typed: the search empties and the home stays. Only the
// section on screen takes Back this way; the shell marks each section's container visible or not
// with TabVisible, and a guard outside any marked container counts as visible.
//
//   TabVisible::set(peopleContainer, tab == HomeTab::people);          // the shell, on each switch
//   _clearOnBack = new ClearOnBack(listView, false, [this] { clearSearch(); });
//   _clearOnBack->setActive(!query.isEmpty());                          // the list, on each edit

#include "widgets/controls/swipe_route.h"

#include <QObject>
#include <QPointer>

#include <functional>

namespace doz {

// Whether the section around a widget is the one on screen.
class TabVisible : public QObject {
    Q_OBJECT
public:
    // Marks container's section visible or hidden; guards inside it follow at once.
    static void set(QWidget *container, bool visible);
    // The mark of the nearest marked ancestor (the widget included); true when none is marked.
    static bool of(const QWidget *widget);
    static TabVisible *nearest(const QWidget *widget);

    bool visible() const { return _visible; }

signals:
    void changed();

private:
    explicit TabVisible(QWidget *container) : QObject(container) {}
    bool _visible = true;
};

// A pop guard on the route of its widget, registered exactly while it is active, its section is
// visible and the widget sits in a route. While registered the route refuses to pop, and a
// refused pop asks for the clearing (clearRequested).
class ClearOnBack : public QObject, public PopGuard {
    Q_OBJECT
public:
    ClearOnBack(QWidget *widget, bool active);
    ~ClearOnBack() override;

    void setActive(bool active);
    bool active() const { return _active; }
    bool registered() const { return _registered; }
    // Looks at the section's visibility and the enclosing route again (also run on the widget's
    // show and reparenting, and when the section's mark changes).
    void sync();

    bool canPop() const override { return false; }
    void popInvoked(bool didPop) override;

signals:
    // A pop was refused: the search is to be emptied (the receiver may rebuild the view that owns
    // this guard).
    void clearRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> _widget;
    bool _active;
    bool _registered = false;
    QPointer<Route> _route;
    QPointer<TabVisible> _mark;
};

} // namespace doz
