#pragma once

// The desktop side of the program's start: the window record, the host channel with its held
// launch click and replies, the main window's size, title and frame, the tray, and the hidden
// start ("--hidden") that keeps the window in the tray. Later in the start the host's open-chat,
// settings and reply events are bound to the state, and after the first frame the tray takes over
// the earlier choices.

#include "desktop/ui/window_size.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace doz {

class DesktopPresence;
class MacBridge;
class OrderedQuit;
class ThemeController;
class TrayController;
class TrayService;
class TrayStore;
class WindowManagerPort;

// Follows the main window: its record (marked hidden first for a start in the tray) reaches the
// animation clock, and until a tray runs its close button quits.
void watchWindow(DesktopPresence &presence, WindowManagerPort *manager, bool hidden, OrderedQuit *quit = nullptr);

// What the desktop start works through; the process-wide bridge and record unless a test gives
// its own.
struct DesktopParts {
    WindowManagerPort *manager = nullptr;
    TrayService *tray = nullptr;
    MacBridge *bridge = nullptr;
    DesktopPresence *presence = nullptr;
    std::unique_ptr<TrayStore> trayStore;             // the choices file when none
    std::function<std::optional<QSize>()> screenSize; // _screen when none
    OrderedQuit *quit = nullptr;                      // the process's own when none
};

// Runs once, before the state exists. Never fails: the host calls fall back, the window steps
// end silently at their first failure and a tray that cannot start leaves none.
QCoro::Task<> initDesktop(QStringList arguments, ThemeController *themes, DesktopParts parts);

// Keeps the window's frame light or dark with the palette in force; completes after the first.
QCoro::Task<> syncWindowChrome(ThemeController *themes, WindowManagerPort *manager);

// What the host's events ask of the app.
class DesktopRequests {
public:
    virtual ~DesktopRequests() = default;
    // A notification was clicked.
    virtual void openChat(qint64 chatId) = 0;
    virtual void openSettings() = 0;
    // A reply was typed into a notification.
    virtual void reply(qint64 chatId, const QString &text) = 0;
};

// Binds the host's events to the requests (context: the state object, which they go with): the
// settings request, then a notification click (one held from before the start comes at once),
// then replies typed into notifications (the held ones at once, oldest first).
void listenDesktop(QObject *context, std::shared_ptr<DesktopRequests> requests, MacBridge *bridge = nullptr);

// After the next frame, and once the desktop start has tried the tray, the running tray takes
// over the earlier choices.
void afterFirstFrame();

// Runs with the tray once it runs (at once when it already does); nothing when it never starts.
void whenTrayRuns(std::function<void(TrayController &tray)> then);

// Restores, shows, records as shown and focuses the main window. Never fails.
void bringToFront();

} // namespace doz
