#include "desktop/desktop_presence.h"

#include "desktop/mac_bridge.h"

namespace doz {

WindowListener::~WindowListener() = default;
WindowManagerPort::~WindowManagerPort() = default;

DesktopPresence &DesktopPresence::shared()
{
    static DesktopPresence *presence = new DesktopPresence; // lives as long as the process
    return *presence;
}

DesktopPresence::DesktopPresence() = default;

void bringWindowForward(WindowManagerPort *manager, DesktopPresence &presence)
{
    // Each step on its own: a window that cannot be restored may still be shown and focused.
    if (manager) {
        try {
            manager->restoreWindow(); // brings back only a minimised window
        } catch (...) {
        }
        try {
            manager->showWindow();
        } catch (...) {
        }
    }
    presence.shown();
    if (manager) {
        try {
            manager->focusWindow();
        } catch (...) {
        }
    }
}

bool pageActive()
{
    return DesktopPresence::shared().active();
}

void DesktopPresence::_set(bool focused, bool minimised, std::optional<bool> hidden)
{
    const bool hid = hidden.value_or(_hidden);
    if (focused == _focused && minimised == _minimised && hid == _hidden)
        return;
    _focused = focused;
    _minimised = minimised;
    _hidden = hid;
    tellPaced();
    if (_pageWatched)
        emit activityChanged();
    emit changed();
}

void DesktopPresence::tellPaced()
{
    emit visibilityTold(visible());
}

void DesktopPresence::shown()
{
    _set(_focused, false, false);
}

void DesktopPresence::hiddenByProgram()
{
    _set(false, _minimised, true);
}

void DesktopPresence::listenToWindow()
{
    if (_registered)
        return;
    if (!_manager)
        return;
    try {
        _manager->addWindowListener(this);
        _registered = true;
    } catch (...) {
        // Not registered: a later call tries again.
    }
}

void DesktopPresence::watch()
{
    if (_watching)
        return;
    _watching = true;
    listenToWindow();
    connect(_bridge ? _bridge : &MacBridge::shared(), &MacBridge::reopenRequested, this, &DesktopPresence::shown,
            Qt::UniqueConnection);
    tellPaced();
}

void DesktopPresence::watchPageActivity()
{
    _pageWatched = true;
    listenToWindow();
    watch();
    if (_manager) {
        try {
            _set(_manager->isFocused(), _minimised);
        } catch (...) {
        }
    }
}

void DesktopPresence::closeWindowThrough(CloseHandler handler)
{
    _closeHandler = std::move(handler);
    listenToWindow();
}

void DesktopPresence::onWindowFocus()
{
    _set(true, _minimised, false);
}

void DesktopPresence::onWindowBlur()
{
    _set(false, _minimised);
}

void DesktopPresence::onWindowMinimize()
{
    _set(_focused, true);
}

void DesktopPresence::onWindowRestore()
{
    shown();
}

void DesktopPresence::onWindowMaximize()
{
    shown();
}

void DesktopPresence::onWindowUnmaximize()
{
    shown();
}

void DesktopPresence::onWindowEvent(const QString &name)
{
    if (name == QLatin1String("show"))
        shown();
    else if (name == QLatin1String("hide"))
        hiddenByProgram();
}

bool DesktopPresence::onWindowClose()
{
    if (!_closeHandler)
        return false;
    // Fire and forget: the handler decides between hiding to the tray and
    // quitting.
    [](CloseHandler handler) -> QCoro::Task<> {
        try {
            auto pending = handler();
            co_await pending;
        } catch (...) {
        }
    }(_closeHandler);
    return true;
}

} // namespace doz
