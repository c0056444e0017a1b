/*
 * Keeps a pop guard on the route around a widget in step with three inputs: the active flag, the
 * nearest visibility mark and the enclosing route. Marks are child objects of a container, found
 * by walking up the parents. A change of flag or mark, a show or a reparenting leads to sync(),
 * which reads the inputs again and adds or removes the guard. A refused pop comes out as
 * clearRequested.
 */
#include "home/ui/clear_on_back.h"

#include <QEvent>
#include <QWidget>

namespace doz {

void TabVisible::set(QWidget *container, bool visible)
{
    if (!container)
        return;
    // Direct children only, so that a mark on a nested container is not taken for this container's
    // own.
    auto *mark = container->findChild<TabVisible *>(QString(), Qt::FindDirectChildrenOnly);
    if (!mark)
        mark = new TabVisible(container);
    if (mark->_visible == visible)
        return;
    mark->_visible = visible;
    emit mark->changed();
}

TabVisible *TabVisible::nearest(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *mark = w->findChild<TabVisible *>(QString(), Qt::FindDirectChildrenOnly))
            return mark;
    }
    return nullptr;
}

bool TabVisible::of(const QWidget *widget)
{
    const TabVisible *mark = nearest(widget);
    return !mark || mark->visible();
}

ClearOnBack::ClearOnBack(QWidget *widget, bool active) : QObject(widget), _widget(widget), _active(active)
{
    widget->installEventFilter(this);
    sync();
}

ClearOnBack::~ClearOnBack()
{
    if (_registered && _route)
        _route->removePopGuard(this);
}

void ClearOnBack::setActive(bool active)
{
    if (_active == active)
        return;
    _active = active;
    sync();
}

void ClearOnBack::sync()
{
    TabVisible *mark = TabVisible::nearest(_widget);
    if (mark != _mark) {
        if (_mark)
            disconnect(_mark, nullptr, this, nullptr);
        _mark = mark;
        if (_mark)
            connect(_mark, &TabVisible::changed, this, &ClearOnBack::sync);
    }
    const bool wanted = _active && _widget && TabVisible::of(_widget);
    Route *route = _widget ? Route::of(_widget) : nullptr;
    // The guard must leave the old route before _route is overwritten below, as that pointer is
    // the only way back to it.
    if (_registered && (route != _route || !wanted)) {
        if (_route)
            _route->removePopGuard(this);
        _registered = false;
    }
    _route = route;
    if (!_registered && wanted && route) {
        route->addPopGuard(this);
        _registered = true;
    }
}

void ClearOnBack::popInvoked(bool didPop)
{
    // A completed pop runs nothing; a refused one empties the search.
    if (didPop)
        return;
    emit clearRequested();
}

bool ClearOnBack::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _widget && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show))
        sync();
    return false;
}

} // namespace doz
