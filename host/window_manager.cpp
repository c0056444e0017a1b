/*
 * Drives one window on request and reports what happens to it. The commands act straight on the
 * widget, and an event filter on that same widget turns its Qt events into named events for the
 * listeners. A command can therefore come back as an event: hiding a shown window leads to "hide".
 * Closing is the one event that a listener or the setPreventClose flag can stop.
 */
#include "host/window_manager.h"

#include "host/main_window.h"

#include "desktop/ui/window_size.h"

#include <QEvent>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace doz::host {

WindowManager::WindowManager(QWidget *window) : _window(window)
{
    if (window)
        window->installEventFilter(this);
}

void WindowManager::addWindowListener(WindowListener *listener)
{
    // A listener added twice is kept once, so it hears each event once.
    if (!_listeners.contains(listener))
        _listeners.append(listener);
}

bool WindowManager::isFocused() const
{
    return _window && _window->isActiveWindow();
}

// Takes the same signal as Ctrl+Q and sends no close event, so neither the listeners' close
// answers nor the prevent-close flag is asked here. A window of another class is left alone.
void WindowManager::requestTerminate()
{
    if (auto *main = qobject_cast<MainWindow *>(_window.data()))
        emit main->quitRequested();
}

void WindowManager::showWindow()
{
    if (_window)
        _window->show();
}

void WindowManager::hideWindow()
{
    if (_window)
        _window->hide();
}

void WindowManager::focusWindow()
{
    if (!_window)
        return;
    _window->raise();
    _window->activateWindow();
}

void WindowManager::restoreWindow()
{
    // Clears only the minimised bit, so a window that was maximised before comes back maximised.
    if (_window && _window->isMinimized())
        _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
}

void WindowManager::setPreventClose(bool on)
{
    _preventClose = on;
}

void WindowManager::readyToShow(const WindowOptions &options)
{
    if (!_window)
        return;
    // A window left in full screen, maximised or minimised comes back normal before it is sized.
    const Qt::WindowStates state = _window->windowState();
    const Qt::WindowStates special = Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized;
    if (state & special)
        _window->setWindowState(state & ~special);
    // Read after the state is reset and before the resize, so that the check below can tell
    // whether the options changed the size.
    const QSize before = _window->size();
    // A size with a negative side, such as a default QSize, is not valid and leaves the current
    // size alone.
    if (options.size.isValid())
        _window->resize(options.size);
    // A window the launcher shows at this size was placed there already: moving it again would
    // move it by half its frame once the desktop has framed it.
    const bool placed = _window->isVisible() && !(state & special) && _window->size() == before;
    // A visible normal window of 1100x720 asked for 1100x720 stays where it is; one that is
    // hidden, was maximised or gets another size is centred.
    if (options.centred && !placed)
        centreOnScreen(*_window);
    if (options.minimumSize.isValid())
        _window->setMinimumSize(options.minimumSize);
    if (!options.title.isEmpty())
        _window->setWindowTitle(options.title);
}

void WindowManager::setTitle(const QString &title)
{
    if (_window)
        _window->setWindowTitle(title);
}

bool WindowManager::isMinimised() const
{
    return _window && _window->isMinimized();
}

bool WindowManager::isFullScreen() const
{
    return _window && _window->isFullScreen();
}

void WindowManager::setFullScreen(bool on)
{
    if (!_window || isFullScreen() == on)
        return;
    const Qt::WindowStates state = _window->windowState();
    // Only the full-screen bit changes: a maximised window that leaves full screen is still
    // maximised.
    _window->setWindowState(on ? state | Qt::WindowFullScreen : state & ~Qt::WindowFullScreen);
}

void WindowManager::setAppearance(WindowAppearance appearance)
{
    // Kept even when there is no window or the platform is not xcb and nothing more can be done.
    _appearance = appearance;
    if (!_window || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    // Asks the X server for the number of a name, creating it if needed, and waits for the answer.
    // The reply belongs to the caller and is freed here; a failed request gives XCB_ATOM_NONE.
    const auto atom = [connection](const char *name) -> xcb_atom_t {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return found;
    };
    const xcb_atom_t variant = atom("_GTK_THEME_VARIANT");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE)
        return;
    const QByteArray value = appearance == WindowAppearance::dark ? "dark" : "light";
    // The native window is made here when it does not exist yet, so the frame is right at its first show.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(_window->winId()), variant, utf8, 8,
                        uint32_t(value.size()), value.constData());
    // Requests are buffered by xcb; without the flush the change could wait there.
    xcb_flush(connection);
}

// Each listener gets the named event first and then its own handler, if one is given, before the
// next listener's turn.
void WindowManager::emitEvent(const QString &name, void (WindowListener::*handler)())
{
    // The loop runs over a copy, so a listener that adds another meanwhile does not disturb it;
    // the new one hears the next event.
    const auto listeners = _listeners;
    for (WindowListener *listener : listeners) {
        listener->onWindowEvent(name);
        if (handler)
            (listener->*handler)();
    }
}

bool WindowManager::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _window)
        return false;
    switch (event->type()) {
    case QEvent::WindowActivate:
        emitEvent(QStringLiteral("focus"), &WindowListener::onWindowFocus);
        break;
    case QEvent::WindowDeactivate:
        emitEvent(QStringLiteral("blur"), &WindowListener::onWindowBlur);
        break;
    case QEvent::WindowStateChange: {
        const auto before = static_cast<QWindowStateChangeEvent *>(event)->oldState();
        const auto now = _window->windowState();
        // At most one event per change, with minimising looked at first: a maximised window going
        // down gives "minimize" and coming back gives "restore", never "maximize" again. A change
        // of full screen alone reports nothing.
        if ((now & Qt::WindowMinimized) && !(before & Qt::WindowMinimized))
            emitEvent(QStringLiteral("minimize"), &WindowListener::onWindowMinimize);
        else if ((before & Qt::WindowMinimized) && !(now & Qt::WindowMinimized))
            emitEvent(QStringLiteral("restore"), &WindowListener::onWindowRestore);
        else if ((now & Qt::WindowMaximized) && !(before & Qt::WindowMaximized))
            emitEvent(QStringLiteral("maximize"), &WindowListener::onWindowMaximize);
        else if ((before & Qt::WindowMaximized) && !(now & Qt::WindowMaximized))
            emitEvent(QStringLiteral("unmaximize"), &WindowListener::onWindowUnmaximize);
        break;
    }
    // Only the program's own show and hide count: the desktop also hides a window
    // it minimises.
    case QEvent::Show:
        if (!event->spontaneous())
            emitEvent(QStringLiteral("show"));
        break;
    case QEvent::Hide:
        if (!event->spontaneous())
            emitEvent(QStringLiteral("hide"));
        break;
    case QEvent::Close: {
        bool takenOver = false;
        const auto listeners = _listeners;
        for (WindowListener *listener : listeners) {
            listener->onWindowEvent(QStringLiteral("close"));
            // The call stands left of the || so that every listener is asked, even after an
            // earlier one has taken the close over. Answers of true, false, true still reach all
            // three and give true.
            takenOver = listener->onWindowClose() || takenOver;
        }
        if (takenOver || _preventClose) {
            // Ignoring the event keeps the window open; returning true keeps it from the widget's
            // own close handler, which by default would accept it again.
            event->ignore();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return false;
}

} // namespace doz::host
