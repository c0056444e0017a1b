#pragma once

#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>

class QKeyEvent;

namespace doz {

class Motion;
class Route;
class RouteNavigator;

// ---------------------------------------------------------------------------------------------
// Pages and the page stack. Every full page of the application is a Route on the one
// RouteNavigator; SwipeBackRoute adds the touch swipe that pops it.
//
//   auto *route = new SwipeBackRoute(new ProfilePage(state));
//   connect(route, &Route::finished, this, [](const QVariant &result) { ... });
//   navigator->push(route);            // slides in from the right
//   ...
//   navigator->maybePop();             // Back: guards and history entries decide
//
// A pushed page slides in from the right with a shadow on its left edge while the page below
// drifts 30 % of the width to the left and darkens to 35 % black; a pop reverses both.
// ---------------------------------------------------------------------------------------------

// Something that may forbid popping its route (a screen with a menu open, for one).
class PopGuard {
public:
    virtual ~PopGuard();
    virtual bool canPop() const = 0;
    // Told after a pop of the route was attempted, and whether it went through.
    virtual void popInvoked(bool didPop) = 0;
};

// Refuses the route's pop and runs instead (a call or voice chat over the page minimises on Back).
class InsteadOfPop final : public PopGuard {
public:
    explicit InsteadOfPop(std::function<void()> instead) : _instead(std::move(instead)) {}
    ~InsteadOfPop() override;
    // Guards one route at a time (none: no route); moving takes it off the last one.
    void standOn(Route *route);
    bool canPop() const override { return false; }
    void popInvoked(bool didPop) override
    {
        if (!didPop && _instead)
            _instead();
    }

private:
    std::function<void()> _instead;
    QPointer<Route> _route;
};

// A thing a route closes on Back before the route itself pops (an open pane of the page).
class LocalHistoryEntry {
public:
    explicit LocalHistoryEntry(std::function<void()> onRemove) : _onRemove(std::move(onRemove)) {}
    // Runs the callback from a copy: the callback may delete this entry.
    void removed()
    {
        auto onRemove = _onRemove;
        if (onRemove)
            onRemove();
    }

private:
    std::function<void()> _onRemove;
};

class Route : public QObject {
    Q_OBJECT
public:
    // Default duration of a page's arrival and leaving.
    static constexpr qint64 kTransitionMs = 300;

    explicit Route(QWidget *page, bool fullscreenDialog = false);
    ~Route() override;

    QWidget *page() const { return _page; }
    bool fullscreenDialog() const { return _fullscreenDialog; }
    // Media shown over the whole window (a full-screen video, the avatar cropper): overlays that
    // take Escape themselves leave it to such a route above them.
    bool mediaEscape() const { return _mediaEscape; }
    void setMediaEscape(bool media) { _mediaEscape = media; }
    // A route that fades in and out in place instead of sliding, and leaves the page below it
    // where it is, undimmed and painted (it is not opaque). Set before the push.
    void setFade(qint64 inMs, qint64 outMs)
    {
        _fadeInMs = inMs;
        _fadeOutMs = outMs;
    }
    bool fades() const { return _fadeInMs > 0; }
    RouteNavigator *navigator() const { return _navigator; }
    bool isActive() const { return _navigator && !_leaving; }
    bool isFirst() const;
    bool isCurrent() const;

    // 1 when the page is fully in, 0 fully out to the right.
    Motion *animation() const { return _animation; }
    // The animation of the route right above this one (0 when none).
    double secondaryValue() const;
    bool secondaryDismissed() const;

    void addPopGuard(PopGuard *guard);
    void removePopGuard(PopGuard *guard);
    // False when a pop guard refuses.
    bool popAllowed() const;

    void addLocalHistoryEntry(LocalHistoryEntry *entry);
    // Removes without running the entry's callback.
    void removeLocalHistoryEntry(LocalHistoryEntry *entry);
    bool hasLocalHistory() const { return !_history.isEmpty(); }

    // The route whose page holds widget, or null.
    static Route *of(const QWidget *widget);

signals:
    // The page has left the stack and its leaving slide has ended; the page is deleted next.
    void finished(const QVariant &result);

protected:
    friend class RouteNavigator;
    RouteNavigator *_navigator = nullptr;
    QWidget *_page;
    class RouteFrame *_frame = nullptr;
    Motion *_animation;
    bool _fullscreenDialog;
    bool _mediaEscape = false;
    qint64 _fadeInMs = 0;
    qint64 _fadeOutMs = 0;
    bool _leaving = false;
    QVariant _result;
    QList<PopGuard *> _guards;
    QList<LocalHistoryEntry *> _history;
};

// A full page that a touch or stylus drag to the right pops. Mouse and trackpad drags never
// move it. The drag works only while canSwipe() holds.
class SwipeBackRoute : public Route {
    Q_OBJECT
public:
    static constexpr qint64 kSettleMsPerWidth = 320;
    static constexpr qint64 kMinSettleMs = 60;

    using Route::Route;

    // Not the first page, no history entries, no guard refusing, fully in with nothing above
    // it, and no other gesture under way.
    bool canSwipe() const;

    // The drag, in page widths (right positive) and page widths per second. Used by the page's
    // touch handling; public so that other gesture sources can drive it as well.
    bool dragStart();
    void dragUpdate(double delta);
    void dragEnd(double velocity);

    // How long a release from value settles: max(60, round(travel × 320)) ms.
    static qint64 settleMs(double travel);
};

// The page stack. Owns its routes; a popped route's page is deleted after its leaving slide.
class RouteNavigator : public QWidget {
    Q_OBJECT
public:
    explicit RouteNavigator(QWidget *parent = nullptr);
    ~RouteNavigator() override;

    // Adds a route on top; the first route shows at once, the others slide in.
    void push(Route *route);
    // Pops the top route unconditionally (the first route never pops). Answers whether it did.
    bool pop(const QVariant &result = {});
    // Back: the top route's history entries and pop guards decide; answers whether the request
    // was handled (an entry closed, or the page popped).
    bool maybePop();
    // Takes a route out of the stack at once, wherever it stands and without a leaving slide;
    // its page is deleted next. The first route stays. Answers whether it was taken out.
    bool remove(Route *route);

    Route *top() const;
    QList<Route *> routes() const { return _routes; }
    int depth() const { return int(_routes.size()); }

    bool userGestureInProgress() const { return _gestures > 0; }
    void didStartUserGesture();
    void didStopUserGesture();

    // Lays out every page for the current animation values.
    void relayout();

signals:
    // A push, a pop or a removal changed the route on top.
    void topChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    friend class Route;
    friend class SwipeBackRoute;
    void popRoute(Route *route, const QVariant &result, qint64 durationMs, bool curved);
    void dispose(Route *route);

    QList<Route *> _routes;  // active routes, bottom first
    QList<Route *> _leaving; // popped, still sliding out
    int _gestures = 0;
};

// ---------------------------------------------------------------------------------------------
// Back from the keyboard. Wraps the navigator once at the root. An Escape key-down that reached
// it (no focused control, menu guard or dialog used it) asks for back (backRequested), unless
// escapeBusy says a popup is on top (then the key goes on to the popup's own dismissal). With a
// key host attached, only the Escape the host last offered (and did not claim) asks for back.
// ---------------------------------------------------------------------------------------------
class DesktopBackNavigation;

// Answers an Escape key-down; true when it took the key.
using EscapeHandler = std::function<bool(QKeyEvent *event)>;

// An application-wide key host that sees Escape before the focused widget and offers it to the
// navigation (offerEscape) and to the handlers that pages register, newest first.
class EscapeKeyHost {
public:
    virtual ~EscapeKeyHost() = default;
    // Registers the navigation; false when there is nothing to register with yet.
    virtual bool add(DesktopBackNavigation *navigation) = 0;
    virtual void remove(DesktopBackNavigation *navigation) = 0;
    // While busy, an offered Escape is not the navigation's to take.
    virtual bool busy() const = 0;
    // Adds a handler under its key (a key already there keeps its place); answers its remover.
    virtual std::function<void()> addEscape(const void *key, EscapeHandler handler) = 0;
};

// Registers handler with the nearest key host above context (or, for an overlay laid on the
// window beside it, the window's); none: an empty remover and nothing registered. Callers keep the
// remover and call it when they go.
std::function<void()> registerEscape(const QWidget *context, const void *key, EscapeHandler handler);

// A view's own Escape (close a pane, leave a selection) for while the focus is inside it: with a
// key host above, which sees Escape before the focus does, it is asked there, else the view's key
// handling keeps it. Registers once the view is shown; lives as long as the view.
class FocusedEscape : public QObject {
public:
    // act: true when it used the key.
    FocusedEscape(QWidget *view, std::function<bool()> act);
    ~FocusedEscape() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *_view;
    std::function<bool()> _act;
    std::function<void()> _remover;
};

struct DesktopBackOptions {
    // Whether a popup is on top that Escape belongs to; none: an in-app dialog is on top.
    bool (*escapeBusy)() = nullptr;
    EscapeKeyHost *host = nullptr;
};

class DesktopBackNavigation : public QWidget {
    Q_OBJECT
public:
    using Options = DesktopBackOptions;

    DesktopBackNavigation(QWidget *child, Options options = {}, QWidget *parent = nullptr);
    ~DesktopBackNavigation() override;

    // Tries the host registration again (the host may appear later).
    void attach();
    // The key host offers an Escape before the focused widget sees it; never claims it.
    bool offerEscape(QKeyEvent *event);

signals:
    void backRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // The mouse's back button asks for back once per press that nothing below claimed.
    void mousePressEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    Options _options;
    bool _registered = false;
    const QKeyEvent *_offered = nullptr;
    quint64 _offeredStamp = 0;
};

// The application's back action: a dialog on top is dismissed; else open menus close (and that
// is all); else the navigator is asked to pop if it may.
void desktopBack(RouteNavigator *navigator);

// ---------------------------------------------------------------------------------------------
// While enabled, Back first closes what it scopes (backTaken) instead of popping the page, and
// the page cannot be swiped. Attach it to a widget inside the page; it follows the widget's route.
// Disabling it removes its entry without a backTaken.
// ---------------------------------------------------------------------------------------------
class BackHistoryScope : public QObject {
    Q_OBJECT
public:
    BackHistoryScope(QWidget *scoped, bool enabled);
    ~BackHistoryScope() override;

    void setEnabled(bool enabled);
    bool isEnabled() const { return _enabled; }
    // Whether the scope's entry is on its route right now.
    bool hasEntry() const { return _entry != nullptr; }

signals:
    // Back took the scope's entry: close what it scopes.
    void backTaken();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void routeChanged();
    void scheduleSync();
    void sync();
    void remove();

    QPointer<QWidget> _scoped;
    bool _enabled;
    QPointer<Route> _route;
    std::unique_ptr<LocalHistoryEntry> _entry;
    bool _syncQueued = false;
};

} // namespace doz
