/*
 * Keeps a stack of route widgets and shows the last one pushed; popping asks the route's own
 * canPop first, and the first route is never popped.
 */
#include "ui/navigator.h"

#include <QApplication>

namespace doz {

Navigator::Navigator(QWidget *parent) : QStackedWidget(parent)
{
    setObjectName(QStringLiteral("navigator"));
}

void Navigator::push(QWidget *route, std::function<bool()> canPop)
{
    _routes.push_back({route, std::move(canPop)});
    addWidget(route);
    setCurrentWidget(route);
}

bool Navigator::maybePop()
{
    if (_routes.size() < 2)
        return false;
    Route &topRoute = _routes.back();
    if (topRoute.canPop && !topRoute.canPop())
        return false;
    // Copied out first: topRoute refers into _routes and dangles after pop_back().
    QWidget *widget = topRoute.widget;
    _routes.pop_back();
    removeWidget(widget);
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
