#pragma once

#include <QStackedWidget>

#include <vector>

namespace doz {

class PopGuard;

// The window's stack of full-window routes; the first route (the gate) never pops. Dialogs,
// menus and sheets are popup routes: they are their own windows above this stack.
class Navigator : public QStackedWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget *parent = nullptr);

    // Pushes a route; its guard, when given, may refuse a pop (an open menu, unsaved input) and
    // lives as long as the route.
    void push(QWidget *route, PopGuard *guard = nullptr);
    // Pops the top route when it is not the first and allows it; true when it popped.
    bool maybePop();
    QWidget *top() const;
    int depth() const { return int(_routes.size()); }

    // The dialog, menu or sheet open above the window, or null.
    static QWidget *popupRoute();

private:
    struct Route {
        QWidget *widget;
        PopGuard *guard;
    };
    std::vector<Route> _routes;
};

} // namespace doz
