#pragma once

// The running voice chat with the assistant over every page: the panel covering the window, the
// panel docked in a side column on a wide window, or the minimised bar on top. The pages under it
// are moved between the layouts, never made again, so they keep their state. The host owns the
// voice chat's keys (Escape minimises, Space interrupts the reading), the Escape handlers pages
// register, and while the panel covers the window a back request to the top page minimises.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include "widgets/controls/swipe_route.h"

#include <QDateTime>
#include <QList>
#include <QPointer>

#include <functional>
#include <memory>
#include <utility>

class QKeyEvent;

namespace doz {

class AppState;
class PlaybackMotion;
class TickerMode;
class VoiceChatBar;
class VoiceChatDriver;

// What is on top of the app: an in-app dialog, else an open menu or modal, else the top page of
// the page stack it was handed (the home's). The hosts read it; it tells every change of it.
class VoiceChatRoutes : public QObject {
    Q_OBJECT
public:
    VoiceChatRoutes();

    // The page stack whose top counts; a page stack hands itself over when it is made.
    void setNavigator(RouteNavigator *navigator);
    RouteNavigator *navigator() const { return _navigator; }

    // The dialog, menu or modal on top, or null.
    static QWidget *popup();
    // The top page of the stack, whatever popup is above it.
    Route *topRoute() const;
    // The top is a popup, or a page that takes Escape itself (full-screen media).
    bool escapeLeftToTop() const;

signals:
    void topChanged();

private:
    QPointer<RouteNavigator> _navigator;
    QMetaObject::Connection _follow;
};

// The one observer of the app's page stack.
VoiceChatRoutes &voiceChatRoutes();

class VoiceChatHost : public QWidget, public EscapeKeyHost {
    Q_OBJECT
public:
    static constexpr int kWideWidth = 1000;
    static constexpr int kColumnWidth = 380;

    // child: the back navigation around the app's page stack (none: placed later with setChild).
    // routes: none is voiceChatRoutes.
    VoiceChatHost(AppState &state, QWidget *child, VoiceChatRoutes *routes = nullptr, QWidget *parent = nullptr);
    ~VoiceChatHost() override;

    // Places the child under the voice chat, once.
    void setChild(QWidget *child);

    // Registers an Escape handler with the host above context, asked newest first before the host
    // minimises; none above: an empty remover. The same key twice keeps its first place.
    static std::function<void()> registerEscape(const QWidget *context, const void *key, EscapeHandler handler);
    // The clock the panel and the bar read.
    static QDateTime _now();

    // The layer over view's part of the host (the app stack or the docked panel) that menus and
    // popups opened inside it go into; null outside a host.
    static QWidget *overlayOf(const QWidget *view);

    VoiceChatDriver *driver() const;
    // A voice chat is bound and has not finished.
    bool active() const;
    // Active and shown as the panel, covering or docked.
    bool shownInFull() const;
    // The back action's minimise: the bound voice chat folds into its bar.
    void minimize();

    // The key host's part.
    bool add(DesktopBackNavigation *navigation) override;
    void remove(DesktopBackNavigation *navigation) override;
    bool busy() const override { return shownInFull(); }
    std::function<void()> addEscape(const void *key, EscapeHandler handler) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _bind();
    void _rebuild();
    void _backSync();
    bool _escape(QKeyEvent *event);
    bool _space(QKeyEvent *event);
    void _removeEscape(const void *key);

    AppState &_state;
    VoiceChatRoutes *_routes;
    QPointer<VoiceChatDriver> _driver;
    QMetaObject::Connection _driverLink;
    QMetaObject::Connection _driverGone;
    bool _cover = false;
    std::unique_ptr<InsteadOfPop> _back;
    // Insertion order; asked from the back.
    QList<std::pair<const void *, std::shared_ptr<EscapeHandler>>> _escapes;
    const QKeyEvent *_seenKey = nullptr; // the key-down already looked at on its way up

    QWidget *_app;
    QWidget *_row;
    QWidget *_stack;
    QWidget *_childBox;
    QWidget *_appOverlay;
    QWidget *_column;
    QWidget *_columnOverlay;
    QPointer<QWidget> _coverPanel;
    QPointer<QWidget> _dockedPanel;
    QPointer<VoiceChatBar> _bar;
    TickerMode *_tickers;
    PlaybackMotion *_motion;
};

} // namespace doz
