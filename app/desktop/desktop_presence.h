#pragma once

#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class DesktopPresence;
class MacBridge;

// Receives the main window's events from the window manager.
class WindowListener {
public:
    virtual ~WindowListener();
    virtual void onWindowFocus() = 0;
    virtual void onWindowBlur() = 0;
    virtual void onWindowMinimize() = 0;
    virtual void onWindowRestore() = 0;
    virtual void onWindowMaximize() = 0;
    virtual void onWindowUnmaximize() = 0;
    // Every event by its name first ("focus", "blur", "minimize", "restore",
    // "maximize", "unmaximize", "show", "hide", "close"), then through its own
    // handler when it has one.
    virtual void onWindowEvent(const QString &name) = 0;
    // The user asked to close the window. True when the listener takes over (the
    // window stays).
    virtual bool onWindowClose() = 0;
};

// How the main window is set out before it is first shown.
struct WindowOptions {
    QSize size;
    QSize minimumSize;
    QString title;
    bool centred = true;
};

// The title bar and frame the desktop draws around the window.
enum class WindowAppearance { light, dark };

// The window manager as the App sees it: the host registers it as a plug-in. Every operation may
// fail by throwing; callers swallow what they must.
class WindowManagerPort {
public:
    virtual ~WindowManagerPort();
    virtual void addWindowListener(WindowListener *listener) = 0;
    virtual bool isFocused() const = 0;
    // Asks the application to terminate; the host runs its quit handshake first.
    virtual void requestTerminate() {}
    virtual void showWindow() {}
    virtual void hideWindow() {}
    virtual void focusWindow() {}
    // Brings a minimised window back.
    virtual void restoreWindow() {}
    // While on, the close button only reports the request and the window stays.
    virtual void setPreventClose(bool on) { (void)on; }
    // Readies the window to be shown: out of full screen, maximised and minimised states, then the
    // size, the place, the minimum size and the title of the options. It does not show it.
    virtual void readyToShow(const WindowOptions &options) { (void)options; }
    virtual void setTitle(const QString &title) { (void)title; }
    virtual bool isMinimised() const { return false; }
    virtual bool isFullScreen() const { return false; }
    // Enters or leaves full screen; nothing when the window is already so.
    virtual void setFullScreen(bool on) { (void)on; }
    // A light or dark title bar and frame, where the desktop draws them.
    virtual void setAppearance(WindowAppearance appearance) { (void)appearance; }
};

// Restores the window when minimised, shows it, records it as shown and gives it focus. Any
// failure of these steps is swallowed.
void bringWindowForward(WindowManagerPort *manager, DesktopPresence &presence);

// The one record of how the main window stands: focus, minimised, hidden by the
// program. Active (focused, not hidden, not minimised) decides notifications
// and marking read; visible (not hidden, not minimised) decides whether the
// paced animation clock runs. Every change goes to the state's activity
// callback.
class DesktopPresence : public QObject, public WindowListener {
    Q_OBJECT
public:
    using CloseHandler = std::function<QCoro::Task<bool>()>;

    static DesktopPresence &shared();

    DesktopPresence();

    bool focused() const { return _focused; }
    bool minimised() const { return _minimised; }
    bool hidden() const { return _hidden; }
    bool active() const { return _focused && !_hidden && !_minimised; }
    bool visible() const { return !_hidden && !_minimised; }
    bool watching() const { return _watching; }
    bool registered() const { return _registered; }

    void shown();
    void hiddenByProgram();
    void watch();
    // Starts watching the window; every change is told on activityChanged from then on.
    void watchPageActivity();
    void listenToWindow();
    void closeWindowThrough(CloseHandler handler);
    void clearCloseHandler() { _closeHandler = {}; }

    // The bridge whose "reopen" shows the window (the shared one unless a test
    // gives another).
    void setBridge(MacBridge *bridge) { _bridge = bridge; }
    // The window manager this registers with. Without one, or when it throws, the instance
    // stays unregistered and a later call tries again.
    void setWindowManager(WindowManagerPort *manager) { _manager = manager; }
    WindowManagerPort *windowManager() const { return _manager; }

    void onWindowFocus() override;
    void onWindowBlur() override;
    void onWindowMinimize() override;
    void onWindowRestore() override;
    void onWindowMaximize() override;
    void onWindowUnmaximize() override;
    void onWindowEvent(const QString &name) override;
    bool onWindowClose() override;

signals:
    // Whether the window can be seen, for the shared animation scheduler (appearance follows it);
    // sent on every change and when watching starts.
    void visibilityTold(bool visible);
    // Every change once the page's activity is watched, before changed.
    void activityChanged();
    // Every change, after activityChanged; the lifecycle feed follows it.
    void changed();

private:
    void _set(bool focused, bool minimised, std::optional<bool> hidden = std::nullopt);
    void tellPaced();

    bool _focused = true;
    bool _minimised = false;
    bool _hidden = false;
    bool _watching = false;
    bool _registered = false;
    bool _pageWatched = false;
    CloseHandler _closeHandler;
    WindowManagerPort *_manager = nullptr;
    MacBridge *_bridge = nullptr;
};

// Whether the main window is active right now.
bool pageActive();

} // namespace doz
