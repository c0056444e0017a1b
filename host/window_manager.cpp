#include "host/window_manager.h"

#include "host/main_window.h"

#include <QEvent>
#include <QWidget>
#include <QWindowStateChangeEvent>

namespace doz::host {

WindowManager::WindowManager(QWidget *window) : _window(window)
{
    if (window)
        window->installEventFilter(this);
}

void WindowManager::addWindowListener(WindowListener *listener)
{
    if (!_listeners.contains(listener))
        _listeners.append(listener);
}

bool WindowManager::isFocused() const
{
    return _window && _window->isActiveWindow();
}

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
    if (_window && _window->isMinimized())
        _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
}

void WindowManager::setPreventClose(bool on)
{
    _preventClose = on;
}

void WindowManager::emitEvent(const QString &name, void (WindowListener::*handler)())
{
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
            takenOver = listener->onWindowClose() || takenOver;
        }
        if (takenOver || _preventClose) {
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
