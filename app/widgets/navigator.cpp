/*
 * Keeps a vector of routes in step with the pages of the stacked widget, so the page shown is the
 * vector's last entry. A refused pop tells the guard and changes neither.
 */
#include "widgets/navigator.h"

#include "widgets/controls/swipe_route.h"

#include <QApplication>

namespace doz {

Navigator::Navigator(QWidget *parent) : QStackedWidget(parent)
{
    setObjectName(QStringLiteral("navigator"));
}

void Navigator::push(QWidget *route, PopGuard *guard)
{
    _routes.push_back({route, guard});
    addWidget(route);
    setCurrentWidget(route);
}

bool Navigator::maybePop()
{
    if (_routes.size() < 2)
        return false;
    Route &topRoute = _routes.back();
    if (topRoute.guard && !topRoute.guard->canPop()) {
        topRoute.guard->popInvoked(false);
        return false;
    }
    if (topRoute.guard)
        topRoute.guard->popInvoked(true);
    // Copied out because pop_back ends the entry topRoute refers to.
    QWidget *widget = topRoute.widget;
    _routes.pop_back();
    removeWidget(widget);
    // Deletion waits for the event loop, so a route may ask for its own pop from a handler.
    widget->deleteLater();
    setCurrentWidget(_routes.back().widget);
    return true;
}

QWidget *Navigator::top() const
{
    return _routes.empty() ? nullptr : _routes.back().widget;
}

QWidget *Navigator::popupRoute()
{
    if (QWidget *popup = QApplication::activePopupWidget())
        return popup;
    return QApplication::activeModalWidget();
}

} // namespace doz
